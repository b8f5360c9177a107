#include "log/address_table.h"

#include <cstring>

namespace tvk {
namespace {

constexpr unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

}  // namespace

std::string_view FirstField(std::string_view line) {
  const void* space = std::memchr(line.data(), ' ', line.size());
  if (space == nullptr) return {};
  return line.substr(0, static_cast<std::size_t>(static_cast<const char*>(space) - line.data()));
}

// FNV-1a over the case-folded bytes: keys are short, and this keeps equal
// keys in different cases in the same bucket.
std::size_t TKeyHash::operator()(std::string_view key) const noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash ^= FoldCase(static_cast<unsigned char>(c));
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

bool TKeyEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::int32_t TAddressTable::FindRow(std::string_view key) const {
  if (key.empty()) return -1;
  const auto found = rowOfKey_.find(key);
  return found == rowOfKey_.end() ? -1 : found->second;
}

std::string_view TAddressTable::ValueFor(std::string_view key) const {
  const std::int32_t row = FindRow(key);
  return row < 0 ? std::string_view() : std::string_view(Value(row));
}

void TAddressTable::AddOccurrence(std::string_view key) {
  const auto [found, added] = rowOfKey_.try_emplace(key, RowCount());
  if (added) {
    rows_.push_back({key, {}});
  } else {
    rows_[Index(found->second)].key = key;
  }
}

void TAddressTable::FinishBuild() {
  for (TRow& row : rows_) row.value = std::string(row.key);
}

TAddressTable BuildAddressTable(const TLogLines& lines) {
  TAddressTable table;
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view key = FirstField(lines.Tail(i));
    if (!key.empty()) table.AddOccurrence(key);
  }
  table.FinishBuild();
  return table;
}

void RewriteLines(TLogLines& lines, const TAddressTable& table) {
  std::vector<std::int32_t> headOfRow;
  headOfRow.reserve(static_cast<std::size_t>(table.RowCount()));
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    headOfRow.push_back(lines.AddHead(table.Value(row)));
  }
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view key = FirstField(lines.Tail(i));
    const std::int32_t row = table.FindRow(key);
    if (row >= 0) lines.ReplaceHead(i, key.size(), headOfRow[static_cast<std::size_t>(row)]);
  }
}

}  // namespace tvk
