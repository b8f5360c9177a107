// The table of distinct first fields of a log, in order of first appearance,
// each with the text that will stand in its place, and the rewriting of the
// lines from it. Built and used on the main thread (a large log is worked
// through on helper threads inside those calls); while lookups run, each
// lookup worker reads and writes only its own row's value (see resolve/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address_limits.h"
#include "base/mapped_buffer.h"
#include "log/key_fold.h"
#include "log/log_lines.h"

namespace tvk {

// The bytes of the line before its first space (0x20); empty when the line
// has no space or begins with one. Only the space byte separates fields.
std::string_view FirstField(std::string_view line);

// Keys are equal when they are equal ignoring ASCII letter case. Keys, and
// values that are still their key, are views into the text of the lines the
// table was built from, which must outlive the table.
class TAddressTable {
 public:
  std::int32_t RowCount() const { return static_cast<std::int32_t>(rows_.size()); }
  std::string_view Key(std::int32_t row) const { return rows_[Index(row)].key; }
  std::string_view Value(std::int32_t row) const {
    const TRow& r = rows_[Index(row)];
    return r.valueSet ? std::string_view(r.value) : r.key;
  }
  void SetValue(std::int32_t row, std::string value) {
    rows_[Index(row)].value = std::move(value);
    rows_[Index(row)].valueSet = true;
  }

  // The row of the key, or -1; the empty key has no row.
  std::int32_t FindRow(std::string_view key) const;
  // The value of the key's row, or an empty text when there is none.
  std::string_view ValueFor(std::string_view key) const;

 private:
  friend TAddressTable BuildAddressTable(const TLogLines& lines, std::size_t pieces);
  friend void RewriteLines(TLogLines& lines, TAddressTable& table);

  struct TRow {
    std::string_view key;  // the key's last occurrence, in the log
    std::string value;     // the value once set; until then the key is the value
    bool valueSet = false;
  };

  static std::size_t Index(std::int32_t row) { return static_cast<std::size_t>(row); }
  std::int32_t AddOccurrence(std::string_view key);
  // Adds the keys of lines [first, last) and sets those lines' entries of
  // rowOfLine, which may be shared with threads filling other lines.
  void CollectKeys(const TLogLines& lines, std::size_t first, std::size_t last,
                   TMappedArray<std::int32_t>& rowOfLine);

  std::vector<TRow> rows_;
  // The row of each key, by the first spelling met, which matches every
  // later one. Keys that can be addresses are copied and kept together:
  // comparing against views into a large log would miss the cache on almost
  // every line. Longer keys stay in the log, however long they are.
  std::unordered_map<std::string, std::int32_t, TFoldedKeyHash, TFoldedKeyEqual> rowOfShortKey_;
  std::unordered_map<std::string_view, std::int32_t, TFoldedKeyHash, TFoldedKeyEqual> rowOfLongKey_;
  // The row of each line of the log the table was built from, plus one (0:
  // no first field), so that rewriting need not look every key up again.
  TMappedArray<std::int32_t> rowOfLine_;
};

// One row per distinct non-empty first field, in order of first appearance;
// a key met again in another letter case takes that spelling. Each value
// starts equal to its key. A large log is worked through in pieces on
// threads at once (pieces 0: as many as its size calls for).
TAddressTable BuildAddressTable(const TLogLines& lines, std::size_t pieces = 0);
// The table keeps views into the lines, so they cannot be a temporary.
TAddressTable BuildAddressTable(const TLogLines&& lines, std::size_t pieces = 0) = delete;

// Gives each line with a first field its row's value in place of that
// field; lines with an empty first field are left exactly as they were. The
// table must have been built from these lines, and hands them its record of
// which line has which row, so it can rewrite them only once.
void RewriteLines(TLogLines& lines, TAddressTable& table);

}  // namespace tvk
