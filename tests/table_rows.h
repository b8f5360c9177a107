// The address table's rows as tests compare them, and the rows pass 1
// makes of a text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "log/address_table.h"
#include "log/log_lines.h"
#include "log/log_passes.h"

namespace tvk::test {

// A row holds its own copies of both texts, so a whole table compares as one vector, order and
// duplicates included.
struct TKeyValue {
  std::string key;
  std::string value;
  bool operator==(const TKeyValue&) const = default;
  // PrintToString quotes and escapes the texts, which makes control characters visible in a failed
  // comparison.
  friend void PrintTo(const TKeyValue& row, std::ostream* out) {
    *out << testing::PrintToString(row.key) << " = " << testing::PrintToString(row.value);
  }
};

inline std::vector<TKeyValue> RowsOf(const TAddressTable& table) {
  std::vector<TKeyValue> rows;
  for (std::int32_t i = 0; i < table.RowCount(); ++i) {
    rows.push_back({std::string(table.Key(i)), std::string(table.Value(i))});
  }
  return rows;
}

// The lines and the table end with this call; the rows survive because RowsOf copied them.
inline std::vector<TKeyValue> RowsOf(const std::string& text, const TBlockOptions& options = {}) {
  TLogLines lines = TLogLines::FromText(text, options);
  return RowsOf(BuildAddressTable(lines));
}

}  // namespace tvk::test
