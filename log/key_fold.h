// Hashing and comparing first fields ignoring ASCII letter case, eight bytes
// at a time: the keys of the address table. Every other byte, non-ASCII
// letters included, counts as it is. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvk {

// Whether two keys are equal ignoring ASCII letter case.
bool KeysMatch(std::string_view a, std::string_view b) noexcept;

// Equal for keys that match ignoring ASCII letter case.
std::uint64_t KeyHash(std::string_view key) noexcept;

// The two as function objects for unordered containers, with lookup by
// std::string_view so that no string is built per line.
struct TFoldedKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(KeyHash(key));
  }
};

struct TFoldedKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return KeysMatch(a, b);
  }
};

}  // namespace tvk
