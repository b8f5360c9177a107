#include "log/address_table.h"

#include <cstring>

#include "base/parallel.h"
#include "base/run_error.h"

namespace tvk {
namespace {

// Cuts count items into pieces: piece k is [Bound(k), Bound(k + 1)).
struct TPieces {
  std::size_t count;
  std::size_t items;
  std::size_t Bound(std::size_t k) const { return k * items / count; }
};

}  // namespace

std::string_view FirstField(std::string_view line) {
  if (line.empty()) return {};
  const void* space = std::memchr(line.data(), ' ', line.size());
  if (space == nullptr) return {};
  return line.substr(0, static_cast<std::size_t>(static_cast<const char*>(space) - line.data()));
}

std::int32_t TAddressTable::FindRow(std::string_view key) const {
  if (key.empty()) return -1;
  if (key.size() > MaxAddressText) {
    const auto found = rowOfLongKey_.find(key);
    return found == rowOfLongKey_.end() ? -1 : found->second;
  }
  const auto found = rowOfShortKey_.find(key);
  return found == rowOfShortKey_.end() ? -1 : found->second;
}

std::string_view TAddressTable::ValueFor(std::string_view key) const {
  const std::int32_t row = FindRow(key);
  return row < 0 ? std::string_view() : std::string_view(Value(row));
}

// The row of key in map, or newRow, recorded there, when it has none yet.
// Looks up by view, so that no string is built for a key already known.
template <class Map>
std::int32_t RowOrAdd(Map& map, std::string_view key, std::int32_t newRow) {
  const auto found = map.find(key);
  if (found != map.end()) return found->second;
  map.emplace(key, newRow);
  return newRow;
}

// The row's key becomes this occurrence, so the last spelling wins without
// reading the earlier one.
std::int32_t TAddressTable::AddOccurrence(std::string_view key) {
  const std::int32_t newRow = RowCount();
  const std::int32_t row = key.size() > MaxAddressText ? RowOrAdd(rowOfLongKey_, key, newRow)
                                                       : RowOrAdd(rowOfShortKey_, key, newRow);
  if (row == newRow) {
    rows_.push_back({key, {}, false});
  } else {
    rows_[Index(row)].key = key;
  }
  return row;
}

void TAddressTable::CollectKeys(const TLogLines& lines, std::size_t first, std::size_t last,
                                TMappedArray<std::int32_t>& rowOfLine) {
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view key = FirstField(lines.LineAsRead(i));
    if (!key.empty()) rowOfLine[i] = AddOccurrence(key) + 1;
  }
}

TAddressTable BuildAddressTable(const TLogLines& lines, std::size_t pieces) {
  if (pieces == 0) pieces = PiecesFor(lines.TextSize());
  TAddressTable table;
  table.rowOfLine_.ResizeZeroed(lines.Count());
  // The pieces' keys are collected at once on several threads, the first
  // piece straight into the table. The other pieces' rows then join the table
  // in piece order, which keeps the order of first appearance and lets a
  // later spelling win, and their lines are renumbered.
  const TPieces cut{pieces, lines.Count()};
  std::vector<TAddressTable> parts(pieces);
  RunPieces(pieces, [&](std::size_t k) {
    TAddressTable& into = k == 0 ? table : parts[k];
    into.CollectKeys(lines, cut.Bound(k), cut.Bound(k + 1), table.rowOfLine_);
  });
  std::vector<std::vector<std::int32_t>> tableRow(pieces);
  for (std::size_t k = 1; k < pieces; ++k) {
    for (const TAddressTable::TRow& row : parts[k].rows_) {
      tableRow[k].push_back(table.AddOccurrence(row.key));
    }
    parts[k] = TAddressTable();
  }
  RunPieces(pieces, [&](std::size_t k) {
    if (k == 0) return;
    for (std::size_t i = cut.Bound(k); i < cut.Bound(k + 1); ++i) {
      std::int32_t& row = table.rowOfLine_[i];
      if (row != 0) row = tableRow[k][static_cast<std::size_t>(row - 1)] + 1;
    }
  });
  return table;
}

void RewriteLines(TLogLines& lines, TAddressTable& table) {
  if (table.rowOfLine_.Size() != lines.Count()) {
    throw TRunError("Internal error: the address table was built from other lines");
  }
  // Head k is row k's value, so the table's row of each line plus one is
  // also the line's head plus one. A value that is still its key stays in
  // the log's text.
  std::vector<TLogLines::THead> heads;
  heads.reserve(table.rows_.size());
  for (const TAddressTable::TRow& row : table.rows_) {
    // Every spelling of a key has the same length, since only ASCII letters fold.
    if (row.valueSet) {
      heads.push_back({row.value, {}, row.key.size()});
    } else {
      heads.push_back({{}, row.key, row.key.size()});
    }
  }
  lines.SetHeads(std::move(heads), std::move(table.rowOfLine_));
}

}  // namespace tvk
