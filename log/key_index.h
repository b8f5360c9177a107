// Finding a row of the address table by its key, ignoring ASCII letter case:
// an open-addressing hash table of row numbers. It stores no keys; the caller
// says how to read a row's key back. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tvk {

namespace key_detail {

constexpr std::uint64_t Ones = 0x0101010101010101ull;
constexpr std::uint64_t HighBits = 0x8080808080808080ull;

// Sets bit 5 of every byte 'A'..'Z' in the word, eight bytes at a time.
constexpr std::uint64_t FoldWord(std::uint64_t word) {
  const std::uint64_t low7 = word & ~HighBits;
  const std::uint64_t atLeastA = low7 + (0x80 - 'A') * Ones;
  const std::uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * Ones;
  const std::uint64_t upper = atLeastA & ~aboveZ & ~word & HighBits;
  return word | (upper >> 2);
}

template <class T>
T Load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A key of at most 16 bytes as two words, read with fixed-size loads that may
// overlap, so that no byte outside the key is read and no library call is
// made. Two keys of the same length have equal words exactly when they have
// equal bytes.
struct TWords {
  std::uint64_t first;
  std::uint64_t last;
};

inline TWords ShortKeyWords(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n >= 8) return {Load<std::uint64_t>(p), Load<std::uint64_t>(p + n - 8)};
  if (n >= 4) return {Load<std::uint32_t>(p), Load<std::uint32_t>(p + n - 4)};
  if (n == 0) return {0, 0};
  const auto byte = [p](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  return {byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
}

bool LongKeysEqualIgnoringCase(std::string_view a, std::string_view b) noexcept;

}  // namespace key_detail

enum class TKeyMatch { Different, SameBytes, SameIgnoringCase };

// Compares keys ignoring ASCII letter case; every other byte counts as it is.
inline TKeyMatch MatchKeys(std::string_view a, std::string_view b) noexcept {
  using namespace key_detail;
  if (a.size() != b.size()) return TKeyMatch::Different;
  if (a.size() > 16) {
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) return TKeyMatch::SameBytes;
    return LongKeysEqualIgnoringCase(a, b) ? TKeyMatch::SameIgnoringCase : TKeyMatch::Different;
  }
  const TWords x = ShortKeyWords(a);
  const TWords y = ShortKeyWords(b);
  if (x.first == y.first && x.last == y.last) return TKeyMatch::SameBytes;
  if (FoldWord(x.first) == FoldWord(y.first) && FoldWord(x.last) == FoldWord(y.last)) {
    return TKeyMatch::SameIgnoringCase;
  }
  return TKeyMatch::Different;
}

inline bool KeysEqual(std::string_view a, std::string_view b) noexcept {
  return MatchKeys(a, b) != TKeyMatch::Different;
}

std::uint64_t KeyHash(std::string_view key) noexcept;

class TKeyIndex {
 public:
  struct TFound {
    std::int32_t row;  // -1 when the key has no row
    TKeyMatch match;
  };

  template <class KeyOfRow>
  TFound Find(std::string_view key, std::uint64_t hash, const KeyOfRow& keyOf) const {
    if (slots_.empty()) return {-1, TKeyMatch::Different};
    for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const TSlot& slot = slots_[i];
      if (slot.rowPlusOne == 0) return {-1, TKeyMatch::Different};
      if (slot.tag != Tag(hash)) continue;
      const TKeyMatch match = MatchKeys(keyOf(slot.rowPlusOne - 1), key);
      if (match != TKeyMatch::Different) return {slot.rowPlusOne - 1, match};
    }
  }

  // Records row under a key that Find does not know yet.
  void Insert(std::uint64_t hash, std::int32_t row);

 private:
  struct TSlot {
    std::uint32_t tag;        // high bits of the hash, to skip most key reads
    std::int32_t rowPlusOne;  // 0 marks an empty slot
  };

  static std::uint32_t Tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t Mask() const { return slots_.size() - 1; }
  void Place(std::uint32_t tag, std::size_t home, std::int32_t rowPlusOne);
  void Rehash(std::size_t slotCount);

  std::vector<TSlot> slots_;
  std::vector<std::uint64_t> homes_;  // each row's hash, so growth reads no keys
  std::size_t used_ = 0;
};

}  // namespace tvk
