// Splitting and collecting keys in pieces on threads, as many as the first
// byte says, must give what one piece gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/address_table.h"
#include "log/log_lines.h"
#include "tests/reference_rewrite.h"

namespace {

std::vector<std::string> Rows(const tvk::TAddressTable& table) {
  std::vector<std::string> rows;
  for (std::int32_t row = 0; row < table.RowCount(); ++row) rows.emplace_back(table.Key(row));
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieces = 1 + data[0] % 16;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const tvk::TLogLines whole = tvk::TLogLines::FromText(text, 1);
  const tvk::TLogLines cut = tvk::TLogLines::FromText(text, pieces);
  if (cut.Count() != whole.Count()) __builtin_trap();
  for (std::size_t i = 0; i < cut.Count(); ++i) {
    if (cut.LineAsRead(i) != whole.LineAsRead(i)) __builtin_trap();
  }
  if (Rows(tvk::BuildAddressTable(cut, pieces)) != Rows(tvk::BuildAddressTable(whole, 1))) {
    __builtin_trap();
  }
  if (tvk::test::RewriteNamingEveryOtherRow(text, pieces) != tvk::test::ReferenceRewrite(text)) {
    __builtin_trap();
  }
  return 0;
}
