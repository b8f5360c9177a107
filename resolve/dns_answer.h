// What a DNS server's message says to one question: the reverse name asked
// for an address, and the reply read out of the message a server sent
// (its rcode, its records, their TTLs), checked byte by byte. A message
// that does not parse as an answer to the question is no answer at all.
// For the DNS client; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "resolve/dns_client.h"

namespace tvk {

enum class TDnsQuestion : unsigned char { Name, V4, V6 };

// The class every question is asked in (IN), and the record type a
// question asks for (PTR, A, AAAA), as RFC 1035 and RFC 3596 number them.
constexpr unsigned DnsClassIn = 1;
unsigned DnsTypeAsked(TDnsQuestion question);

// The name of the address's PTR record: "4.3.2.1.in-addr.arpa" for IPv4
// and for an IPv4 address written in IPv6 (::ffff:1.2.3.4), as the C
// library's resolver asks; the 32 nibbles under ip6.arpa, lowest first,
// for any other IPv6 address.
std::string ReverseQueryName(const TIpAddress& address);

// Whether the server set TC: the answer did not fit and is to be asked
// again over TCP.
bool IsTruncated(std::span<const unsigned char> message);

// The reply the message gives to the question (PTR for Name, A for V4,
// AAAA for V6):
// - Found: NOERROR with the records asked for (every address; of the PTR
//   records' names those safe in a log, IsSafeHostName, the lowest in
//   byte order as the name and the others after it in that order, each
//   once), reached from the question's name directly or through CNAMEs;
//   the TTL is the least of the records on that way (of every record of
//   the set asked for, as RFC 2181 §5.2 reads a set of differing TTLs).
// - NotFound: NXDOMAIN, or NOERROR without such records (NODATA), with the
//   negative TTL of the authority section's SOA (RFC 2308: the lesser of
//   its TTL and its minimum field), if it has one; or a well-formed PTR
//   answer none of whose names is safe in a log (a name with a label that
//   holds a dot, which no host name has, included), with the records' TTL.
// - NoAnswer: any other rcode (SERVFAIL, REFUSED, 6 to 15), and any message
//   that does not parse: cut short, a name that loops or runs past it, a
//   record's data that runs past it, counts it does not hold, a record of
//   a class other than IN or of a type the question did not ask for.
// A TTL with its top bit set counts as 0 (RFC 2181 §8).
TDnsReply ReadAnswer(TDnsQuestion question, std::span<const unsigned char> message);

}  // namespace tvk
