// The line split and the whole log path written plainly from the rules, and
// the path through the product's classes, for tests and fuzzers that hold
// one against the other. Both rewrites give every other row (0, 2, 4, ...)
// that can be an address the name "name<row>.example" and leave the rest as
// their last spelling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_lines.h"
#include "log/log_passes.h"

namespace tvk::test {

// The tool's line rule written the plain way: CR LF, LF and a lone CR each
// end a line; a break at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);

// Both passes and the written text through the product's classes, with
// blocks as the options say (tiny ones put lines and fields across block
// bounds).
std::string RewriteNamingEveryOtherRow(TLogLines& lines, const TRewriteOptions& rewrite = {});
std::string RewriteNamingEveryOtherRow(const std::string& text, const TBlockOptions& options = {},
                                       const TRewriteOptions& rewrite = {});

// The same from plain strings and maps, each line ended by lineBreak; with
// keepAddress every line as it was, and each one not empty with " " and its
// name or " -" after it. Rows whose key is too long to be an address are
// never named, as the product never looks them up.
std::string ReferenceRewrite(const std::string& text, std::string_view lineBreak = "\r\n",
                             bool keepAddress = false);

}  // namespace tvk::test
