// The safe-name check against its rule written plainly: at least 2 bytes
// and at most 253 without one final dot, labels of 1 to 63 ASCII letters,
// digits, "-" and "_" that do not begin with "-", and no address (by the C
// library's own parsers), with or without the final dot.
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

// A label: 1 to 63 of the allowed bytes, not beginning with "-".
bool SafeLabel(const std::string& label) {
  if (label.empty() || label.size() > 63 || label[0] == '-') return false;
  for (const char c : label) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool SafeByTheRule(const std::string& name) {
  std::string bare = name;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (name.size() < 2 || bare.size() > 253) return false;
  std::string label;
  for (const char c : bare + ".") {
    if (c != '.') {
      label += c;
      continue;
    }
    if (!SafeLabel(label)) return false;
    label.clear();
  }
  // Only the allowed bytes are left: no space or NUL for inet_aton to stop at.
  return !LibraryReadsAsAddress(name) && !LibraryReadsAsAddress(bare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (tvk::IsSafeHostName(name) != SafeByTheRule(name)) __builtin_trap();
  return 0;
}
