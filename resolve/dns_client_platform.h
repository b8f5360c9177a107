// What the DNS client (dns_client.cc) takes from each platform: the wait on
// its sockets, and the TTLs read out of a DNS message by the system's own
// message parser. Only for dns_client.cc and the dns_client_*.cc files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tvk {

// One socket the client waits on, as c-ares named it, and what happened.
struct TSocketWait {
  std::uint64_t socket = 0;
  bool read = false;  // asked for
  bool write = false;
  bool readable = false;  // seen
  bool writable = false;
};

// Waits until one of the sockets is ready or atMost has passed; an error or
// a hang-up counts as readable, so that c-ares sees it. Throws TRunError
// for a failure of the wait itself.
void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost);

// The least TTL of the answer section's records of the type asked (or a
// CNAME on the way to them), in seconds; nothing when there is none or the
// message does not parse.
std::optional<std::int64_t> AnswerTtl(std::span<const unsigned char> message, int type);
// The negative TTL of a no-name answer (RFC 2308): the lesser of the SOA
// record's own TTL and its minimum field, from the authority section;
// nothing when there is no SOA.
std::optional<std::int64_t> NegativeTtl(std::span<const unsigned char> message);

}  // namespace tvk
