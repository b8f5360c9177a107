// What an event-driven DNS client is: thousands of reverse and forward
// queries in flight at once on a few sockets, driven by one thread,
// answered with the records' TTLs. A client asks DNS servers only, the
// hosts file never: the servers given, or those of /etc/resolv.conf. This
// header is the interface alone (settings, replies, the client); the client
// over c-ares is cares_client.h's, tests give clients of their own. Main
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resolve/ip_address.h"

namespace tvk {

// How the client asks.
struct TDnsSettings {
  // Servers as "ADDRESS" or "ADDRESS:PORT", an IPv6 one with a port as
  // "[ADDRESS]:PORT"; none: those of /etc/resolv.conf.
  std::vector<std::string> servers;
  // How long the first try of a query waits; when not given, what the
  // system resolver would take (resolv.conf's "timeout:", RES_OPTIONS, 5 s).
  // The wait doubles with every round over the servers, up to
  // MostDnsTryWait.
  std::optional<std::chrono::milliseconds> timeout;
  // Tries of a query after its first; when not given, the system
  // resolver's ("attempts:", 2 tries in all).
  std::optional<int> retries;
};

// One query's end.
struct TDnsReply {
  TAnswerKind kind = TAnswerKind::NoAnswer;
  // A reverse query's name, when Found: of several PTR records the first
  // in a fixed order (see ReadAnswer), so that the same answer set gives
  // the same name whatever order the server sent it in.
  std::string name;
  std::vector<TIpAddress> addresses;  // a forward query's, when Found
  // Found: the least TTL of the records that answered; NotFound: the
  // negative TTL of the zone's SOA (RFC 2308). Nothing when the answer
  // gives none.
  std::optional<std::int64_t> ttlSeconds;
  // A reverse query's other names, in that order after name: the ones
  // --verify tries in turn when name is not confirmed.
  std::vector<std::string> otherNames = {};
};

// The longest one try of a query waits, whatever the first try's wait and
// the rounds: the C library's resolver's bound.
constexpr std::chrono::milliseconds MostDnsTryWait{30'000};

// How long each try of the round (0 for the first) waits: the first's wait
// doubled with every round, at most MostDnsTryWait.
std::chrono::milliseconds DnsTryWait(std::chrono::milliseconds first, int round);

class TDnsClient {
 public:
  // Called from Wait for every query that ended, with the tag it was asked
  // with. Queries still in flight when the client is destroyed never call
  // it.
  using TReplyHandler = std::function<void(std::uint32_t tag, TDnsReply reply)>;

  virtual ~TDnsClient() = default;

  // The PTR record of the address (in-addr.arpa, also for ::ffff:a.b.c.d,
  // or ip6.arpa).
  virtual void AskName(const TIpAddress& address, std::uint32_t tag) = 0;
  // The name's A (V4) or AAAA (V6) records.
  virtual void AskAddresses(const std::string& name, TIpAddress::TFamily family,
                            std::uint32_t tag) = 0;
  // Waits at most atMost for answers and time-outs, and hands each query
  // that ended to the handler. Throws TRunError for a local failure (out of
  // memory, no socket), which no lookup can get past.
  virtual void Wait(std::chrono::milliseconds atMost) = 0;
  // Whether anything has come from a server since the client was made: an
  // answer, or a failure (SERVFAIL, REFUSED), which c-ares 1.18 reports as
  // it reports a port that refused the query. False when every query timed
  // out or was refused by the system: no server is there to answer.
  virtual bool HeardFromAServer() const = 0;
};

// Makes a client; tests give one of their own.
using TDnsClientFactory = std::function<std::unique_ptr<TDnsClient>(TDnsClient::TReplyHandler)>;

}  // namespace tvk
