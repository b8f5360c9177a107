#include "log/key_fold.h"

#include <algorithm>
#include <cstring>
#include <random>

// The header alone, its functions inlined here: nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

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

// A secret of random bytes drawn once, which XXH3 takes as its key.
struct TDigestSecret {
  alignas(64) unsigned char bytes[XXH3_SECRET_DEFAULT_SIZE];
};

const TDigestSecret& DigestSecret() {
  static const TDigestSecret secret = [] {
    TDigestSecret drawn;
    std::random_device random;
    for (std::size_t at = 0; at < sizeof drawn.bytes; at += 4) {
      const std::uint32_t word = random();
      std::memcpy(drawn.bytes + at, &word, 4);
    }
    return drawn;
  }();
  return secret;
}

static_assert(sizeof(XXH3_state_t) <= TFieldDigester::StateBytes);
static_assert(alignof(XXH3_state_t) <= 64);
static_assert(XXH3_SECRET_DEFAULT_SIZE % 4 == 0);

template <class TBytes>
XXH3_state_t* StateIn(TBytes& room) {
  return reinterpret_cast<XXH3_state_t*>(room.bytes);
}

template <class TBytes>
const XXH3_state_t* StateIn(const TBytes& room) {
  return reinterpret_cast<const XXH3_state_t*>(room.bytes);
}

void Reset(XXH3_state_t* state) {
  XXH3_INITSTATE(state);
  XXH3_128bits_reset_withSecret(state, DigestSecret().bytes, sizeof DigestSecret().bytes);
}

TDigest DigestOf(const XXH3_state_t* state) {
  const XXH128_hash_t hash = XXH3_128bits_digest(state);
  return {hash.high64, hash.low64};
}

// The bytes folded a chunk at a time: small enough to stay in the first
// level cache between the fold and the digest.
constexpr std::size_t FoldChunk = 4096;

}  // namespace

TFieldDigester::TFieldDigester() {
  Reset(StateIn(folded_));
  Reset(StateIn(exact_));
}

void TFieldDigester::Add(std::string_view bytes) {
  length_ += bytes.size();
  XXH3_128bits_update(StateIn(exact_), bytes.data(), bytes.size());
  char folded[FoldChunk];
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), FoldChunk);
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
      const std::uint64_t word = FoldWord(Load<std::uint64_t>(bytes.data() + at));
      std::memcpy(folded + at, &word, 8);
    }
    for (; at < n; ++at)
      folded[at] = static_cast<char>(FoldByte(static_cast<unsigned char>(bytes[at])));
    XXH3_128bits_update(StateIn(folded_), folded, n);
    bytes.remove_prefix(n);
  }
}

TDigest TFieldDigester::Folded() const { return DigestOf(StateIn(folded_)); }
TDigest TFieldDigester::Exact() const { return DigestOf(StateIn(exact_)); }

}  // namespace tvk
