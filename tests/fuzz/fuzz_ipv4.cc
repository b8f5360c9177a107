// The IPv4 parser against the C library's inet_aton, for whole fields.
// inet_aton stops at white space and at a NUL and takes what came before;
// a field with either is no address to us, so only the others are held
// against it.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "resolve/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<tvk::TIpAddress> ours = tvk::ParseIpv4(text);
  bool comparable = true;
  for (const unsigned char c : text) comparable = comparable && c != '\0' && !std::isspace(c);
  if (!comparable) {
    if (ours) __builtin_trap();
    return 0;
  }
  in_addr theirs{};
  const bool theyAccept = inet_aton(text.c_str(), &theirs) != 0;
  if (ours.has_value() != theyAccept) __builtin_trap();
  if (ours && std::memcmp(ours->bytes.data(), &theirs, 4) != 0) __builtin_trap();
  return 0;
}
