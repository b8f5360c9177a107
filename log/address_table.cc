#include "log/address_table.h"

#include <cstring>

namespace tvk {
namespace {

// Short keys are kept in blocks of this size, which never move.
constexpr std::size_t KeyBlockBytes = std::size_t{64} << 10;
// What an address's row costs beyond the table once it is looked up: its
// name, and its share of the lookups' own tables (measured: a million
// addresses with --dns took about 120 bytes each, table included).
constexpr std::size_t LookupBytesPerAddress = 128;

}  // namespace

TAddressTable::TAddressTable() = default;
TAddressTable::~TAddressTable() = default;
TAddressTable::TAddressTable(TAddressTable&&) noexcept = default;
TAddressTable& TAddressTable::operator=(TAddressTable&&) noexcept = default;

std::int32_t TAddressTable::FindShort(std::string_view key) const {
  if (key.empty() || key.size() > MaxAddressText) return -1;
  return rowOfShortKey_.Find(key, KeyHash(key), [this](std::int32_t row) { return Key(row); });
}

std::size_t TAddressTable::MemoryBytes() const {
  // A vector's or the index's doubling holds the old and the new storage at
  // once: counted here as half as much again as they hold.
  const std::size_t growing = rows_.capacity() * sizeof(TRow) + rowOfShortKey_.MemoryBytes();
  return growing + growing / 2 + keyBytes_.size() * KeyBlockBytes +
         longKeys_.capacity() * sizeof(TLongKey) +
         longKeyOf_.size() * (sizeof(TLongId) + 4 * sizeof(void*)) +
         pieceFields_.capacity() * sizeof(TPieceField) + addressRows_ * LookupBytesPerAddress;
}

std::string_view TAddressTable::Keep(std::string_view key) {
  if (key.size() > keyBytesFree_) {
    keyBytes_.emplace_back(KeyBlockBytes, '\0');
    keyBytesFree_ = KeyBlockBytes;
  }
  char* into = keyBytes_.back().data() + (KeyBlockBytes - keyBytesFree_);
  std::memcpy(into, key.data(), key.size());
  keyBytesFree_ -= key.size();
  return {into, key.size()};
}

// The copy is overwritten in place: every spelling of a key has its length
// and its folded hash.
std::int32_t TAddressTable::AddShort(std::string_view key) {
  const std::int32_t next = RowCount();
  const auto [row, added] = rowOfShortKey_.FindOrAdd(
      key, KeyHash(key), next,
      [this, &key, next](std::int32_t row) { return row == next ? key : Key(row); });
  if (added) {
    rows_.push_back({Keep(key), {}, false, -1});
  } else {
    std::memcpy(const_cast<char*>(rows_[Index(row)].key.data()), key.data(), key.size());
  }
  return row;
}

std::int32_t TAddressTable::AddLong(std::uint64_t at, std::uint64_t length, const TDigest& folded,
                                    const TDigest& exact) {
  const std::int32_t row = RowCount();
  const std::int32_t index = static_cast<std::int32_t>(longKeys_.size());
  rows_.push_back({{}, {}, false, index});
  longKeys_.push_back({row, length, at, at, exact, false});
  longKeyOf_.emplace(TLongId{length, folded}, index);
  return row;
}

std::int32_t TAddressTable::LongIndex(std::uint64_t length, const TDigest& folded) const {
  const auto found = longKeyOf_.find({length, folded});
  return found == longKeyOf_.end() ? -1 : found->second;
}

TAddressTable::TLongKey* TAddressTable::FindLong(std::uint64_t length, const TDigest& folded) {
  const std::int32_t index = LongIndex(length, folded);
  return index < 0 ? nullptr : &longKeys_[static_cast<std::size_t>(index)];
}

const TAddressTable::TLongKey* TAddressTable::FindLong(std::uint64_t length,
                                                       const TDigest& folded) const {
  const std::int32_t index = LongIndex(length, folded);
  return index < 0 ? nullptr : &longKeys_[static_cast<std::size_t>(index)];
}

}  // namespace tvk
