// Hashing and comparing first fields ignoring ASCII letter case, eight bytes
// at a time: the keys of the address table. Every other byte, non-ASCII
// letters included, counts as it is. Pure functions, callable from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tvk {

// Whether two keys are equal ignoring ASCII letter case.
bool KeysMatch(std::string_view a, std::string_view b) noexcept;

// Equal for keys that match ignoring ASCII letter case.
std::uint64_t KeyHash(std::string_view key) noexcept;

// An index of values by key, the keys compared ignoring ASCII letter case:
// open addressing over a power-of-two table of small slots, each holding a
// value and a tag of the key's hash; the key itself is the owner's,
// reached through keyOf(value). Faster than a node-based map on the log's
// hot paths and a quarter of its size. The hash is seeded at random per
// process, so that no log can make the probes long on purpose. One writer,
// or any number of readers, at a time.
class TFoldedKeyIndex {
 public:
  // The value of the key, or -1.
  template <class KeyOf>
  std::int32_t Find(std::string_view key, std::uint64_t hash, const KeyOf& keyOf) const {
    if (slots_.empty()) return -1;
    const std::uint32_t tag = Tag(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const TSlot& slot = slots_[at];
      if (slot.value < 0) return -1;
      if (slot.tag == tag && KeysMatch(keyOf(slot.value), key)) return slot.value;
    }
  }

  // The key's value, or value, which is then added; and whether it was added.
  template <class KeyOf>
  std::pair<std::int32_t, bool> FindOrAdd(std::string_view key, std::uint64_t hash,
                                          std::int32_t value, const KeyOf& keyOf) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(keyOf);
    const std::uint32_t tag = Tag(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      TSlot& slot = slots_[at];
      if (slot.value < 0) {
        slot = {tag, value};
        ++count_;
        return {value, true};
      }
      if (slot.tag == tag && KeysMatch(keyOf(slot.value), key)) return {slot.value, false};
    }
  }

  // Empties the index, keeping its room.
  void Clear() {
    if (count_ > 0) std::fill(slots_.begin(), slots_.end(), TSlot{});
    count_ = 0;
  }

  std::size_t Count() const { return count_; }
  // The bytes its slots take.
  std::size_t MemoryBytes() const { return slots_.capacity() * sizeof(TSlot); }

 private:
  struct TSlot {
    std::uint32_t tag = 0;
    std::int32_t value = -1;
  };

  static std::uint32_t Tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  template <class KeyOf>
  void Grow(const KeyOf& keyOf) {
    std::vector<TSlot> old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.value < 0) continue;
      for (std::size_t at = KeyHash(keyOf(slot.value)) & mask_;; at = (at + 1) & mask_) {
        if (slots_[at].value < 0) {
          slots_[at] = slot;
          break;
        }
      }
    }
  }

  std::vector<TSlot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// A 128-bit digest of a field fed in pieces, of its bytes folded to lower
// case (which long keys share) and of its bytes as they are (its spelling):
// XXH3 keyed with a secret the process draws at random once, so that no log
// can be made to give two fields one digest on purpose. For first fields too
// long to keep in memory; one object per field, one thread.
struct TDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const TDigest&) const = default;
};

class TFieldDigester {
 public:
  TFieldDigester();
  void Add(std::string_view bytes);
  TDigest Folded() const;
  TDigest Exact() const;
  std::uint64_t Length() const { return length_; }

  // The room and alignment of one XXH3 streaming state (checked where the
  // state is used), so that the state lives in the object, copied with it.
  static constexpr std::size_t StateBytes = 576;

 private:
  struct alignas(64) TState {
    unsigned char bytes[StateBytes];
  };
  TState folded_;
  TState exact_;
  std::uint64_t length_ = 0;
};

}  // namespace tvk
