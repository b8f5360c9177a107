// The IPv6 parser against the C library's inet_pton, for whole fields: a
// NUL ends inet_pton's text, so a field with one is no address to us.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "resolve/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<tvk::TIpAddress> ours = tvk::ParseIpv6(text);
  if (text.find('\0') != std::string::npos) {
    if (ours) __builtin_trap();
    return 0;
  }
  in6_addr theirs{};
  const bool theyAccept = inet_pton(AF_INET6, text.c_str(), &theirs) == 1;
  if (ours.has_value() != theyAccept) __builtin_trap();
  if (ours && std::memcmp(ours->bytes.data(), &theirs, 16) != 0) __builtin_trap();
  return 0;
}
