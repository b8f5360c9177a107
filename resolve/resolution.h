// The resolution phase of a run as one call: fresh entries of the lookup
// cache first (they take no slot and no pause), then the schedule the
// request asks for over the given resolver for the rest, then what the
// cache learns from this run, and the counts of it all. The cache file is
// written back only once the log is written (SaveCache). Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/address_table.h"
#include "resolve/dns_client.h"
#include "resolve/dns_schedule.h"
#include "resolve/lookup_cache.h"
#include "resolve/lookup_share.h"
#include "resolve/resolver.h"

namespace tvk {

// What a run asks of its resolution phase.
struct TResolutionRequest {
  std::int32_t lookups = DefaultLookups;  // most lookups at once
  TSchedule schedule = TSchedule::Fixed;
  std::chrono::milliseconds drain = DefaultDrain;  // the wait after the last start
  bool verify = false;                             // names only if they point back
  std::string cachePath;                           // empty: no cache
  int cacheDays = DefaultCacheDays;                // how long a cached name counts
  // The fixed schedule says first how long its pauses will take (someone
  // watches the message stream).
  bool announcePacing = false;
  // Shows the schedules' progress instead of their lines, when given.
  TProgressPrinter showProgress;
  // How the DNS schedule's client asks, which runs over the DNS client
  // instead of the resolver; what the cache learns then holds for the
  // answers' TTLs.
  TDnsSettings dns;
  // Makes the DNS client; MakeCaresClient with the settings when not given.
  TDnsClientFactory makeDnsClient;
  // No lookup at all: names come only from the cache, whatever their age,
  // and the cache is only read (no lock, no write-back; a missing file
  // fails the run). The rest stay as they are.
  bool offline = false;
  // Private, shared, loopback, link-local and unique-local addresses (see
  // IsPrivateAddress) are never asked, nor taken from the cache: they stay
  // as they are.
  bool skipPrivate = false;
  // At most this many lookups started in any one second by the pool or
  // the DNS schedule, the forward queries of verify included; 0: no bound.
  // The fixed schedule keeps its own pace.
  std::int32_t maxQps = 0;
};

// The expiry of an answer learned at now with the TTL: at least an hour
// and at most the days a cached name counts.
std::int64_t ExpiryOf(std::int64_t now, std::int64_t ttlSeconds, int cacheDays);

// The longest a negative answer is kept whatever its SOA says: RFC 2308 §5
// advises one to three hours.
constexpr std::int64_t MostNegativeSeconds = 3 * 60 * 60;

// The expiry of a no-name learned at now with the TTL: at least an hour
// and at most MostNegativeSeconds or the seventh of the days that a no-name
// without a TTL counts, whichever is less.
std::int64_t NegativeExpiryOf(std::int64_t now, std::int64_t ttlSeconds, int cacheDays);

// What the phase did, for --stats.
struct TResolutionCounts {
  std::size_t addresses = 0;  // rows whose key is an address
  std::size_t fromCache = 0;  // answered by a fresh cache entry
  std::size_t lookedUp = 0;   // lookups started; each ended as one of the next five
  std::size_t named = 0;
  std::size_t withoutName = 0;
  std::size_t withoutAnswer = 0;  // a time-out or a failure
  // The DNS schedule heard from a server (an answer, or a failure such as
  // SERVFAIL); the others cannot tell a server's failure from a time-out.
  bool heardFromAServer = false;
  std::size_t stillRunning = 0;    // at the end of the wait
  std::size_t rejected = 0;        // by --verify
  std::size_t namesInOutput = 0;   // rows named, from the cache or a lookup
  std::size_t skippedPrivate = 0;  // addresses left unasked by skipPrivate
  // What the DNS schedule asked and heard, when it ran.
  std::optional<TDnsCounts> dns;
  // The most lookups the pool started in one second, when maxQps bound it.
  std::optional<std::size_t> highestRate;
  // Each address (as the log writes it) whose name verify refused in this
  // run, with that name, in the table's order.
  std::vector<std::pair<std::string, std::string>> refused;
};

class TResolutionPhase {
 public:
  // The clock gives the time in seconds since 1970 (UTC), for the cache.
  using TClock = std::function<std::int64_t()>;

  TResolutionPhase(TResolutionRequest request, std::shared_ptr<TResolverLayer> resolver,
                   TLinePrinter printLine, TClock now = SystemSeconds);

  // Opens the cache, if the request names one: a cache that cannot be read,
  // or whose file could not be written, fails the run now, before any
  // lookup (TRunError).
  void OpenCache();
  // Answers the table's rows from the cache and the lookups; throws the
  // schedules' failures. Opens the cache first if OpenCache was not called.
  TResolutionCounts Resolve(TAddressTable& table);
  // Writes back what this run learned, once the log is written.
  void SaveCache();

  static std::int64_t SystemSeconds();

 private:
  // Opens the cache holding only the entries of wanted, or all for null.
  void OpenCache(const TLookupCache::TWanted* wanted);
  // The fresh entry that answers the address, now in the table; null for none.
  const TLookupCache::TEntry* TakeFromCache(TAddressTable& table, std::int32_t row,
                                            const std::string& address);
  // How each row's lookup ended, and the TTLs of the answers (by row; -1
  // for none, or empty where the schedule knows none).
  struct TDispatched {
    std::vector<TRowResult> results;  // by row
    bool heardFromAServer = false;
    std::optional<TDnsCounts> dns = {};
    std::optional<std::size_t> highestRate = {};
  };
  TDispatched Dispatch(const TAddressTable& table, std::vector<std::int32_t> rows);
  TDispatched DispatchPool(const TAddressTable& table, std::vector<std::int32_t> rows);
  void Learn(const std::string& address, const TRowResult& result);

  const TResolutionRequest request_;
  const std::shared_ptr<TResolverLayer> resolver_;
  const TLinePrinter printLine_;
  const std::int64_t now_;
  std::optional<TLookupCache> cache_;
  TCacheRules rules_;
};

}  // namespace tvk
