// The line split and the whole log path written plainly from the rules, and
// the path through the product's classes, for tests and fuzzers that hold
// one against the other. Both rewrites give every other row (0, 2, 4, ...)
// the name "name<row>.example" and leave the rest as their last spelling.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tvk::test {

// The tool's line rule written the plain way: CR LF, LF and a lone CR each
// end a line; a break at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);

// Split, table, rewrite and written text, through the product's classes,
// in the given number of pieces (0: as the text's size calls for).
std::string RewriteNamingEveryOtherRow(const std::string& text, std::size_t pieces = 0);

// The same from plain strings and maps.
std::string ReferenceRewrite(const std::string& text);

}  // namespace tvk::test
