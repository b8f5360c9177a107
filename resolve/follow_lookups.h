// The lookups of a live log, fed one address at a time as lines arrive:
// Add asks, TakeAnswers takes what has been answered so far. Over the DNS
// client (--dns: one thread of its own drives the client's sockets) or over
// the system resolver (--fast: a pool of lookup threads that grows up to
// the lookups allowed). Either way the answers are told by waking the
// caller. Made, fed and destroyed on the main thread; see follow_lookups.cc
// for the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resolve/dns_client.h"
#include "resolve/lookup_share.h"
#include "resolve/resolver.h"

namespace tvk {

// One row's answer: what every schedule gives back for a row, and the row.
struct TFollowAnswer : TRowResult {
  std::int32_t row = -1;
};

struct TFollowLookupRequest {
  std::int32_t lookups = 30;  // most at once
  bool confirm = false;       // --verify
  // The DNS client with these settings; the system resolver's pool when not given.
  std::optional<TDnsSettings> dns;
  // Makes the DNS client; MakeCaresClient with the settings when not given.
  TDnsClientFactory makeDnsClient;
  // The pool's resolver.
  std::shared_ptr<TResolverLayer> resolver;
};

class TFollowLookups {
 public:
  virtual ~TFollowLookups() = default;
  // Asks for the address's name under the row. Main thread.
  virtual void Add(std::int32_t row, const TIpAddress& address) = 0;
  // The answers since the last call. Throws the DNS client's TRunError (no
  // socket, out of memory), which no lookup can get past.
  virtual std::vector<TFollowAnswer> TakeAnswers() = 0;
  // Asked and not yet answered.
  virtual std::size_t InFlight() const = 0;
};

// wake is called from the lookups' threads when an answer is ready, and
// never once the lookups are destroyed. Throws TRunError when not even one
// thread can be started.
std::unique_ptr<TFollowLookups> StartFollowLookups(const TFollowLookupRequest& request,
                                                   std::function<void()> wake);

}  // namespace tvk
