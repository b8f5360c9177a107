// The safe-name check against its rule written plainly: at least 2 bytes,
// only ASCII letters, digits, "-", "_" and ".", and no address (by the C
// library's own parsers), with or without one final dot.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "resolve/resolver.h"

namespace {

bool LibraryReadsAsAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_aton(text.c_str(), &v4) != 0 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool SafeByTheRule(const std::string& name) {
  if (name.size() < 2) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  // Only the allowed bytes are left: no space or NUL for inet_aton to stop at.
  if (LibraryReadsAsAddress(name)) return false;
  return !(name.back() == '.' && LibraryReadsAsAddress(name.substr(0, name.size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (tvk::IsSafeHostName(name) != SafeByTheRule(name)) __builtin_trap();
  return 0;
}
