/*
 * Rewrites a log in two ways under one naming rule, so that the results can be compared.
 * RewriteNamingEveryOtherRow goes through the address table and RewriteLines, while
 * ReferenceRewrite works its output out from plain strings and a map. Both give even rows the name
 * "name", row number, ".example", and leave odd rows and overlong addresses unnamed.
 */
#include "tests/reference_rewrite.h"

#include <map>
#include <vector>

#include "base/address_limits.h"
#include "log/address_table.h"
#include "log/log_lines.h"
#include "log/log_passes.h"

namespace tvk::test {

// CR, LF and CRLF each end one line, so "a\r\n\nb" gives "a", "" and "b". Text after the last
// break counts only if there is some: "a\n" is one line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::string RewriteNamingEveryOtherRow(TLogLines& lines, const TRewriteOptions& rewrite) {
  TAddressTable table = BuildAddressTable(lines);
  for (std::int32_t row = 0; row < table.RowCount(); row += 2) {
    if (!table.IsLong(row)) table.SetValue(row, "name" + std::to_string(row) + ".example");
  }
  std::string out;
  RewriteLines(
      lines, table, [&out](std::string_view chunk) { out.append(chunk); }, rewrite);
  return out;
}

std::string RewriteNamingEveryOtherRow(const std::string& text, const TBlockOptions& options,
                                       const TRewriteOptions& rewrite) {
  TLogLines lines = TLogLines::FromText(text, options);
  return RewriteNamingEveryOtherRow(lines, rewrite);
}

std::string ReferenceRewrite(const std::string& text, std::string_view lineBreak,
                             bool keepAddress) {
  const std::vector<std::string> lines = SplitLines(text);
  const auto fold = [](std::string key) {
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    return key;
  };
  // Rows in order of first appearance, each with its last spelling.
  std::vector<std::string> spellings;
  std::map<std::string, std::size_t> rowOf;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    const std::string key = line.substr(0, space);
    const auto [found, added] = rowOf.try_emplace(fold(key), spellings.size());
    if (added) spellings.push_back(key);
    // The last spelling holds for the whole row: after "Foo x" and "foo y", an unnamed row prints
    // foo on both lines. So every line must be seen before the first is written.
    spellings[found->second] = key;
  }
  std::string out;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) {
      // A line with no address has no row; an empty one does not even get the dash.
      out.append(line).append(keepAddress && !line.empty() ? " -" : "").append(lineBreak);
      continue;
    }
    // The key is always found, since the loop above added it under the same test.
    const std::size_t row = rowOf.at(fold(line.substr(0, space)));
    const bool named = row % 2 == 0 && spellings[row].size() <= MaxAddressText;
    const std::string name = "name" + std::to_string(row) + ".example";
    if (keepAddress) {
      out.append(line).append(" ").append(named ? name : "-").append(lineBreak);
      continue;
    }
    out.append(named ? name : spellings[row]).append(line.substr(space)).append(lineBreak);
  }
  return out;
}

}  // namespace tvk::test
