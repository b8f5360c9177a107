/*
 * Tests an address's leading bits against two fixed tables of prefixes. The family picks the
 * table, except that an IPv6 address carrying an IPv4 one is judged by its last four bytes against
 * the IPv4 table, never against the IPv6 one.
 */
#include "resolve/address_ranges.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tvk {
namespace {

// A range as its first bytes and the length of its prefix in bits.
struct TPrefix {
  std::array<unsigned char, 16> bytes;
  int bits;
};

constexpr TPrefix PrivateV4[] = {
    {{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{100, 64}, 10}, {{127}, 8}, {{169, 254}, 16},
};

constexpr TPrefix PrivateV6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{0xfc}, 7},
};

bool StartsWith(const unsigned char* bytes, const TPrefix& prefix) {
  const int whole = prefix.bits / 8;
  if (!std::equal(bytes, bytes + whole, prefix.bytes.begin())) return false;
  const int rest = prefix.bits % 8;
  // A /128 has to stop here: whole is 16 then, and bytes[16] would lie past the end of the
  // address.
  if (rest == 0) return true;
  // Keeps the top rest bits of the first partial byte. For 172.16/12 the mask is 0xF0, so 172.31
  // matches (31 & 0xF0 is 16) and 172.32 does not.
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (prefix.bytes[static_cast<std::size_t>(whole)] & mask);
}

template <std::size_t N>
bool InAny(const unsigned char* bytes, const TPrefix (&prefixes)[N]) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [bytes](const TPrefix& prefix) { return StartsWith(bytes, prefix); });
}

// ::ffff:a.b.c.d, an IPv4 address written in IPv6.
bool IsMappedV4(const TIpAddress& address) {
  const auto& bytes = address.bytes;
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         bytes[10] == 0xFF && bytes[11] == 0xFF;
}

}  // namespace

bool IsPrivateAddress(const TIpAddress& address) {
  if (address.family == TIpAddress::TFamily::V4) return InAny(address.bytes.data(), PrivateV4);
  if (IsMappedV4(address)) return InAny(address.bytes.data() + 12, PrivateV4);
  return InAny(address.bytes.data(), PrivateV6);
}

}  // namespace tvk
