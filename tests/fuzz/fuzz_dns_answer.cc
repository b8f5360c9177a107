// The answer reader on any bytes a server might send: it must never read
// outside the message, a TTL it gives is one of its 31-bit fields, and only
// a found reply carries a name or addresses; a reverse one's names come
// in a fixed order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "resolve/dns_answer.h"
#include "resolve/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> message(data, size);
  for (const tvk::TDnsQuestion question :
       {tvk::TDnsQuestion::Name, tvk::TDnsQuestion::V4, tvk::TDnsQuestion::V6}) {
    const tvk::TDnsReply reply = tvk::ReadAnswer(question, message);
    if (reply.ttlSeconds && (*reply.ttlSeconds < 0 || *reply.ttlSeconds > 0x7FFFFFFFll))
      std::abort();
    if (reply.kind != tvk::TAnswerKind::Found &&
        (!reply.name.empty() || !reply.addresses.empty())) {
      std::abort();
    }
    if (reply.kind == tvk::TAnswerKind::NoAnswer && reply.ttlSeconds) std::abort();
    // Of several names, the lowest in byte order first, then the others
    // in that order, each once, every one safe in a log.
    if (!reply.otherNames.empty() && reply.kind != tvk::TAnswerKind::Found) std::abort();
    std::string_view last = reply.name;
    if (question == tvk::TDnsQuestion::Name && reply.kind == tvk::TAnswerKind::Found &&
        !tvk::IsSafeHostName(reply.name)) {
      std::abort();
    }
    for (const std::string& other : reply.otherNames) {
      if (other <= last || !tvk::IsSafeHostName(other)) std::abort();
      last = other;
    }
  }
  static_cast<void>(tvk::IsTruncated(message));
  return 0;
}
