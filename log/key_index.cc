/*
 * Hashes keys with ASCII case folded and keeps row numbers in a linear-probed table whose size is
 * a power of two. Insert looks for no duplicates, so it must follow a Find that missed, with the
 * same KeyHash value.
 */
#include "log/key_index.h"

namespace tvk {
namespace {

using key_detail::FoldWord;
using key_detail::Load;

constexpr unsigned char FoldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

constexpr std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

}  // namespace

// Both keys must have the same length, as MatchKeys checks first; only a's size bounds the loop.
bool key_detail::LongKeysEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::uint64_t KeyHash(std::string_view key) noexcept {
  std::uint64_t hash = key.size() * 0x9e3779b97f4a7c15ull;
  std::size_t at = 0;
  // Client addresses are at most 16 bytes long (IPv4 always), so this loop
  // seldom runs.
  for (; key.size() - at > 16; at += 8) {
    hash = (hash ^ FoldWord(Load<std::uint64_t>(key.data() + at))) * 0xff51afd7ed558ccdull;
  }
  // A 20-byte key takes one loop round and leaves 12 bytes, read here as two overlapping words.
  const key_detail::TWords words = key_detail::ShortKeyWords(key.substr(at));
  hash = (hash ^ FoldWord(words.first)) * 0xff51afd7ed558ccdull;
  hash = (hash ^ FoldWord(words.last)) * 0xc4ceb9fe1a85ec53ull;
  return Mix(hash);
}

void TKeyIndex::Insert(std::uint64_t hash, std::int32_t row) {
  // At most half the slots fill, so every probe meets an empty one: with 64 slots, the 33rd insert
  // grows the table to 128.
  if (2 * (used_ + 1) > slots_.size()) Rehash(slots_.empty() ? 64 : 2 * slots_.size());
  if (homes_.size() <= static_cast<std::size_t>(row))
    homes_.resize(static_cast<std::size_t>(row) + 1);
  homes_[static_cast<std::size_t>(row)] = hash;
  Place(Tag(hash), hash & Mask(), row + 1);
  ++used_;
}

void TKeyIndex::Place(std::uint32_t tag, std::size_t home, std::int32_t rowPlusOne) {
  std::size_t i = home;
  while (slots_[i].rowPlusOne != 0) i = (i + 1) & Mask();
  slots_[i] = {tag, rowPlusOne};
}

void TKeyIndex::Rehash(std::size_t slotCount) {
  std::vector<TSlot> old(slotCount, TSlot{0, 0});
  old.swap(slots_);
  for (const TSlot& slot : old) {
    if (slot.rowPlusOne == 0) continue;
    // The tag has only the hash's high half, while the home slot comes from its low bits.
    const std::uint64_t hash = homes_[static_cast<std::size_t>(slot.rowPlusOne - 1)];
    Place(slot.tag, hash & Mask(), slot.rowPlusOne);
  }
}

}  // namespace tvk
