#include "log/key_fold.h"

#include <cstring>

namespace tvk {
namespace {

constexpr std::uint64_t Ones = 0x0101010101010101ull;
constexpr std::uint64_t HighBits = 0x8080808080808080ull;
// Keys up to this long are read as two words.
constexpr std::size_t ShortKeyBytes = 16;

// Sets bit 5 of every byte 'A'..'Z' in the word, eight bytes at a time.
constexpr std::uint64_t FoldWord(std::uint64_t word) {
  const std::uint64_t low7 = word & ~HighBits;
  const std::uint64_t atLeastA = low7 + (0x80 - 'A') * Ones;
  const std::uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * Ones;
  const std::uint64_t upper = atLeastA & ~aboveZ & ~word & HighBits;
  return word | (upper >> 2);
}

constexpr unsigned char FoldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

template <class T>
T Load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A key of at most 16 bytes as two words, read with fixed-size loads that may
// overlap, so that no byte outside the key is read. Two keys of the same
// length have equal words exactly when they have equal bytes.
struct TWords {
  std::uint64_t first;
  std::uint64_t last;
};

TWords ShortKeyWords(std::string_view key) {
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

bool LongKeysEqualIgnoringCase(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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

bool KeysMatch(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > ShortKeyBytes) return LongKeysEqualIgnoringCase(a, b);
  const TWords x = ShortKeyWords(a);
  const TWords y = ShortKeyWords(b);
  return FoldWord(x.first) == FoldWord(y.first) && FoldWord(x.last) == FoldWord(y.last);
}

std::uint64_t KeyHash(std::string_view key) noexcept {
  std::uint64_t hash = key.size() * 0x9e3779b97f4a7c15ull;
  std::size_t at = 0;
  // IPv4 text and short IPv6 text fit in the two words below; longer keys
  // take a word at a time first.
  for (; key.size() - at > ShortKeyBytes; at += 8) {
    hash = (hash ^ FoldWord(Load<std::uint64_t>(key.data() + at))) * 0xff51afd7ed558ccdull;
  }
  const TWords words = ShortKeyWords(key.substr(at));
  hash = (hash ^ FoldWord(words.first)) * 0xff51afd7ed558ccdull;
  hash = (hash ^ FoldWord(words.last)) * 0xc4ceb9fe1a85ec53ull;
  return Mix(hash);
}

}  // namespace tvk
