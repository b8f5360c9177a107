#include "log/key_fold.h"

#include <bit>
#include <cstring>
#include <random>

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

// Keys of the same length above 16 bytes, a word at a time; the last word
// may overlap the one before it.
bool LongKeysEqualIgnoringCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    if (FoldWord(Load<std::uint64_t>(a.data() + at)) !=
        FoldWord(Load<std::uint64_t>(b.data() + at))) {
      return false;
    }
  }
  return FoldWord(Load<std::uint64_t>(a.data() + n - 8)) ==
         FoldWord(Load<std::uint64_t>(b.data() + n - 8));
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

// Drawn once per process: the indexes' probes cannot be lengthened by a log
// made for it.
std::uint64_t HashSeed() {
  static const std::uint64_t seed = [] {
    std::random_device random;
    return (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }();
  return seed;
}

std::uint64_t KeyHash(std::string_view key) noexcept {
  static const std::uint64_t seed = HashSeed();
  std::uint64_t hash = (key.size() ^ seed) * 0x9e3779b97f4a7c15ull;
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

namespace {

struct TDigestKey {
  std::uint64_t a;
  std::uint64_t b;
};

const TDigestKey& DigestKey() {
  static const TDigestKey key = [] {
    std::random_device random;
    const auto draw = [&random] {
      return (static_cast<std::uint64_t>(random()) << 32) ^ static_cast<std::uint64_t>(random());
    };
    return TDigestKey{draw() | 1, draw() | 1};
  }();
  return key;
}

constexpr std::uint64_t Rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

}  // namespace

TFieldDigester::TFieldDigester()
    : folded_{DigestKey().a, DigestKey().b}, exact_{DigestKey().b, DigestKey().a} {}

void TFieldDigester::Mix(TLanes& lanes, std::uint64_t word) const {
  lanes.a = Rotate((lanes.a ^ word) * 0x9E3779B97F4A7C15ull, 27) + lanes.b;
  lanes.b = Rotate((lanes.b + word) * 0xC2B2AE3D27D4EB4Full, 31) ^ lanes.a;
}

// A word loaded from memory is the bytes in the order the byte-wise path
// puts them together, so a field gives one digest however it comes in
// pieces.
static_assert(std::endian::native == std::endian::little, "words are read little-endian");

void TFieldDigester::AddByte(unsigned char byte) {
  const unsigned shift = static_cast<unsigned>(length_ % 8) * 8;
  partialExact_ |= static_cast<std::uint64_t>(byte) << shift;
  partialFolded_ |= static_cast<std::uint64_t>(FoldByte(byte)) << shift;
  if (++length_ % 8 == 0) {
    Mix(exact_, partialExact_);
    Mix(folded_, partialFolded_);
    partialExact_ = partialFolded_ = 0;
  }
}

// Bytes up to a word's start, whole words, then the bytes left.
void TFieldDigester::Add(std::string_view bytes) {
  while (!bytes.empty() && length_ % 8 != 0) {
    AddByte(static_cast<unsigned char>(bytes.front()));
    bytes.remove_prefix(1);
  }
  for (; bytes.size() >= 8; bytes.remove_prefix(8)) {
    const std::uint64_t word = Load<std::uint64_t>(bytes.data());
    Mix(exact_, word);
    Mix(folded_, FoldWord(word));
    length_ += 8;
  }
  for (const char c : bytes) AddByte(static_cast<unsigned char>(c));
}

TDigest TFieldDigester::Final(TLanes lanes, std::uint64_t partial) const {
  Mix(lanes, partial);
  Mix(lanes, length_);
  for (int round = 0; round < 3; ++round) Mix(lanes, lanes.a ^ Rotate(lanes.b, 17));
  return {lanes.a, lanes.b};
}

TDigest TFieldDigester::Folded() const { return Final(folded_, partialFolded_); }
TDigest TFieldDigester::Exact() const { return Final(exact_, partialExact_); }

}  // namespace tvk
