// How long a DNS answer may be kept: the TTLs read out of the message a
// server sent, with c-ares' own message primitives (ares_expand_name for
// the names, compressed or not; ares_dns.h's accessors for the fixed
// fields), the same on every platform. For the DNS client; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tvk {

// The least TTL of the answer section's records of the type asked (or a
// CNAME on the way to them), in seconds; nothing when there is none or the
// message does not parse.
std::optional<std::int64_t> AnswerTtl(std::span<const unsigned char> message, int type);
// The negative TTL of a no-name answer (RFC 2308): the lesser of the SOA
// record's own TTL and its minimum field, from the authority section;
// nothing when there is no SOA or the message does not parse.
std::optional<std::int64_t> NegativeTtl(std::span<const unsigned char> message);

}  // namespace tvk
