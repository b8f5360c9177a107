// The TTL readers on any bytes a server might send: they must never read
// outside the message, and a TTL they give is one of its 32-bit fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "resolve/dns_ttl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> message(data, size);
  for (const int type : {1, 12, 28}) {
    if (const auto ttl = tvk::AnswerTtl(message, type); ttl && (*ttl < 0 || *ttl > 0xFFFFFFFFll)) {
      std::abort();
    }
  }
  if (const auto ttl = tvk::NegativeTtl(message); ttl && (*ttl < 0 || *ttl > 0xFFFFFFFFll)) std::abort();
  return 0;
}
