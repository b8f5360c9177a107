/*
 * Hashes a name's bytes into hex of a fixed width, so the result's length never depends on the
 * name's.
 */
#include "base/file_system.h"

#include <cstdio>

namespace tvk {

std::string HashedName(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  // Sixteen digits and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace tvk
