#include "log/address_table.h"

#include <bit>
#include <cstring>

#include "app/run_error.h"
#include "log/parallel.h"

namespace tvk {

namespace {

// Index of the first space in the word's bytes in memory order, or 8. The
// zero-byte test is exact for the lowest match, which is the one we want.
std::size_t FirstSpaceInWord(std::uint64_t word) {
  using key_detail::HighBits;
  using key_detail::Ones;
  const std::uint64_t x = word ^ (Ones * ' ');
  const std::uint64_t zero = (x - Ones) & ~x & HighBits;
  if (zero == 0) return 8;
  const int bit =
      std::endian::native == std::endian::little ? std::countr_zero(zero) : std::countl_zero(zero);
  return static_cast<std::size_t>(bit) / 8;
}

}  // namespace

// Eight bytes a step: the field is short and a library scan costs more to
// start than this takes to finish.
std::string_view FirstField(std::string_view line) {
  const char* p = line.data();
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof(word));
    const std::size_t at = FirstSpaceInWord(word);
    if (at < 8) return line.substr(0, i + at);
  }
  for (; i < line.size(); ++i) {
    if (p[i] == ' ') return line.substr(0, i);
  }
  return {};
}

std::int32_t TAddressTable::FindRow(std::string_view key) const {
  if (key.empty()) return -1;
  return Find(key, KeyHash(key)).row;
}

std::string_view TAddressTable::ValueFor(std::string_view key) const {
  const std::int32_t row = FindRow(key);
  return row < 0 ? std::string_view() : std::string_view(Value(row));
}

std::int32_t TAddressTable::AddOccurrence(std::string_view key) {
  const std::uint64_t hash = KeyHash(key);
  const TKeyIndex::TFound found = Find(key, hash);
  if (found.row >= 0) {
    if (found.match != TKeyMatch::SameBytes) rows_[Index(found.row)].key.assign(key);
    return found.row;
  }
  const std::int32_t row = RowCount();
  rows_.push_back({std::string(key), {}});
  index_.Insert(hash, row);
  return row;
}

void TAddressTable::FinishBuild() {
  for (TRow& row : rows_) row.value = row.key;
}

void TAddressTable::CollectKeys(const TLogLines& lines, std::size_t first, std::size_t last,
                                TMappedArray<std::int32_t>& rowOfLine) {
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view key = FirstField(lines.Tail(i));
    if (!key.empty()) rowOfLine[i] = AddOccurrence(key) + 1;
  }
}

namespace {

// Cuts count items into pieces: piece k is [Bound(k), Bound(k + 1)).
struct TPieces {
  std::size_t count;
  std::size_t items;
  std::size_t Bound(std::size_t k) const { return k * items / count; }
};

}  // namespace

// A large log is cut into pieces whose keys are collected at once on several
// threads, the first piece straight into the table. The other pieces' rows
// then join the table in piece order, which keeps the order of first
// appearance and lets a later spelling win, and their lines are renumbered.
TAddressTable BuildAddressTable(const TLogLines& lines) {
  TAddressTable table;
  table.rowOfLine_.ResizeZeroed(lines.Count());
  const TPieces pieces{PiecesFor(lines.TextSize()), lines.Count()};
  std::vector<TAddressTable> parts(pieces.count);
  RunPieces(pieces.count, [&](std::size_t k) {
    TAddressTable& into = k == 0 ? table : parts[k];
    into.CollectKeys(lines, pieces.Bound(k), pieces.Bound(k + 1), table.rowOfLine_);
  });
  std::vector<std::vector<std::int32_t>> tableRow(pieces.count);
  for (std::size_t k = 1; k < pieces.count; ++k) {
    for (std::int32_t row = 0; row < parts[k].RowCount(); ++row) {
      tableRow[k].push_back(table.AddOccurrence(parts[k].Key(row)));
    }
    parts[k] = TAddressTable();
  }
  RunPieces(pieces.count, [&](std::size_t k) {
    if (k == 0) return;
    for (std::size_t i = pieces.Bound(k); i < pieces.Bound(k + 1); ++i) {
      std::int32_t& row = table.rowOfLine_[i];
      if (row != 0) row = tableRow[k][static_cast<std::size_t>(row - 1)] + 1;
    }
  });
  table.FinishBuild();
  return table;
}

void RewriteLines(TLogLines& lines, const TAddressTable& table) {
  if (table.rowOfLine_.Size() != lines.Count()) {
    throw TRunError("Internal error: the address table was built from other lines");
  }
  std::vector<std::int32_t> headOfRow;
  headOfRow.reserve(static_cast<std::size_t>(table.RowCount()));
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    // Every spelling of a key has the same length, since only ASCII letters fold.
    headOfRow.push_back(lines.AddHead(table.Value(row), table.Key(row).size()));
  }
  const TPieces pieces{PiecesFor(lines.TextSize()), lines.Count()};
  RunPieces(pieces.count, [&](std::size_t k) {
    for (std::size_t i = pieces.Bound(k); i < pieces.Bound(k + 1); ++i) {
      const std::int32_t row = table.rowOfLine_[i] - 1;
      if (row >= 0) lines.ReplaceHead(i, headOfRow[static_cast<std::size_t>(row)]);
    }
  });
}

}  // namespace tvk
