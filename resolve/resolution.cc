/*
 * Fills an address table with names, from the cache where it can and by lookups where it must.
 * Resolve converts the keys, opens the cache for just the addresses it needs, sets aside the rows
 * the cache answers and hands the rest to one of three schedules; the results come back by row,
 * and then go into the table, the counts and the cache. SaveCache belongs after Resolve, since it
 * writes what Resolve learned. One time, taken at construction, serves for freshness, expiry and
 * saving, so a long run judges its entries by a single moment.
 */
#include "resolve/resolution.h"

#include <algorithm>
#include <vector>

#include "resolve/address_ranges.h"
#include "resolve/cares_client.h"
#include "resolve/dispatcher.h"
#include "resolve/dns_schedule.h"
#include "resolve/lookup_pool.h"
#include "resolve/start_limiter.h"

namespace tvk {
namespace {

// A row never looked up returns before the last line, so lookedUp is the sum of the other five
// outcomes: three named, one without a name and one NotLookedUp give 4. Resolve also raises
// namesInOutput for cached names.
void Count(TLookupOutcome outcome, TResolutionCounts& counts) {
  switch (outcome) {
    case TLookupOutcome::NotLookedUp:
      return;
    case TLookupOutcome::Named:
      ++counts.named;
      ++counts.namesInOutput;
      break;
    case TLookupOutcome::NoName:
      ++counts.withoutName;
      break;
    case TLookupOutcome::NoAnswer:
      ++counts.withoutAnswer;
      break;
    case TLookupOutcome::Rejected:
      ++counts.rejected;
      break;
    case TLookupOutcome::Unfinished:
      ++counts.stillRunning;
      break;
  }
  ++counts.lookedUp;
}

std::size_t CountAddresses(const TAddressTable& table, const std::vector<std::int32_t>& rows) {
  std::size_t addresses = 0;
  for (const std::int32_t row : rows) addresses += ConvertAddress(table.Key(row)).has_value();
  return addresses;
}

// Rows are set even when the list is empty, because an unset list would mean the whole table.
template <class Options>
void SetLookups(Options& options, const TResolutionRequest& request,
                std::vector<std::int32_t> rows) {
  options.maxRunning = request.lookups;
  options.drain = request.drain;
  options.rows = std::move(rows);
  options.confirm = request.verify;
  options.showProgress = request.showProgress;
}

// The resolver of a paced pool with verify: a lookup's forward query waits
// for its turn as the lookup did; the reverse one had its turn before the
// lookup took its row.
class TPacedForwardResolver : public TResolverLayer {
 public:
  TPacedForwardResolver(std::shared_ptr<TResolverLayer> inner,
                        std::shared_ptr<TSharedStartLimiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}
  bool Start() override { return inner_->Start(); }
  void Release() override { inner_->Release(); }
  TNameAnswer LookupName(const TIpAddress& address) override { return inner_->LookupName(address); }
  TAddressesAnswer LookupAddresses(const std::string& name) override {
    // This draws on the same limiter as the pool's threads, so both queries of a lookup count
    // against one rate: ten lookups with one forward query each use twenty turns.
    limiter_->AwaitStart();
    return inner_->LookupAddresses(name);
  }

 private:
  const std::shared_ptr<TResolverLayer> inner_;
  const std::shared_ptr<TSharedStartLimiter> limiter_;
};

}  // namespace

// Holds the TTL between an hour and cacheDays. With 7 days, 300 seconds become 3600, 86400 stay,
// and 1000000 become 604800. The lower bound is itself capped by most, since std::clamp is
// undefined when its low end exceeds its high end, as it would with 0 days. Widening cacheDays
// before multiplying keeps a large value from overflowing int.
std::int64_t ExpiryOf(std::int64_t now, std::int64_t ttlSeconds, int cacheDays) {
  constexpr std::int64_t AnHour = 60 * 60;
  const std::int64_t most = std::int64_t{cacheDays} * 24 * AnHour;
  return now + std::clamp(ttlSeconds, std::min(AnHour, most), most);
}

// The upper bound is a seventh of the days, or MostNegativeSeconds if that is less. With 1 day the
// seventh is 86400 / 7 = 12342 seconds, so a TTL of 50000 is cut to 12342 at most.
std::int64_t NegativeExpiryOf(std::int64_t now, std::int64_t ttlSeconds, int cacheDays) {
  constexpr std::int64_t AnHour = 60 * 60;
  const std::int64_t most =
      std::min(MostNegativeSeconds, std::int64_t{cacheDays} * 24 * AnHour / 7);
  return now + std::clamp(ttlSeconds, std::min(AnHour, most), most);
}

// The wall clock, not a steady one, because the cache compares these seconds across runs.
std::int64_t TResolutionPhase::SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The rules are read from request_, as the parameter is already moved from.
TResolutionPhase::TResolutionPhase(TResolutionRequest request,
                                   std::shared_ptr<TResolverLayer> resolver, TLinePrinter printLine,
                                   TClock now)
    : request_(std::move(request)),
      resolver_(std::move(resolver)),
      printLine_(std::move(printLine)),
      now_(now()),
      rules_{request_.cacheDays, request_.verify} {}

void TResolutionPhase::OpenCache() { OpenCache(nullptr); }

// The first call that loads a cache decides which entries it holds; later calls change nothing.
// Offline, a missing file is an error and no check for saving is made, since such a run learns
// nothing.
void TResolutionPhase::OpenCache(const TLookupCache::TWanted* wanted) {
  if (request_.cachePath.empty() || cache_) return;
  if (request_.offline) {
    cache_ = TLookupCache::LoadExisting(request_.cachePath, wanted);
    return;
  }
  cache_ = TLookupCache::Load(request_.cachePath, wanted);
  TLookupCache::PrepareToSave(request_.cachePath);
}

TResolutionCounts TResolutionPhase::Resolve(TAddressTable& table) {
  // Each row's address as the cache writes it ("" for a key that is none);
  // only their entries are taken from the cache.
  std::vector<std::string> addressOf(static_cast<std::size_t>(table.RowCount()));
  // Must be read before OpenCache below, which sets cache_.
  const bool opensCache = !request_.cachePath.empty() && !cache_;
  // The rows skipPrivate leaves unasked, and out of the cache.
  std::vector<bool> skipped(static_cast<std::size_t>(table.RowCount()));
  // Holds views into the strings of addressOf, so that vector is sized in advance and each string
  // is final before its view goes in; growing it or changing a string later would leave views
  // dangling.
  TLookupCache::TWanted wanted;
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    if (const std::optional<TIpAddress> converted = ConvertAddress(table.Key(row))) {
      addressOf[static_cast<std::size_t>(row)] = AddressText(*converted);
      if (request_.skipPrivate && IsPrivateAddress(*converted)) {
        skipped[static_cast<std::size_t>(row)] = true;
        continue;
      }
      if (opensCache) wanted.insert(addressOf[static_cast<std::size_t>(row)]);
    }
  }
  OpenCache(&wanted);
  TResolutionCounts counts;
  std::vector<std::int32_t> toLookUp;
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    const std::string& address = addressOf[static_cast<std::size_t>(row)];
    if (!address.empty()) {
      ++counts.addresses;
      if (skipped[static_cast<std::size_t>(row)]) {
        ++counts.skippedPrivate;
        continue;
      }
      // An entry with an empty name also settles the row: it counts as fromCache, the table keeps
      // its value, and nobody is asked.
      if (const TLookupCache::TEntry* entry = TakeFromCache(table, row, address)) {
        ++counts.fromCache;
        if (!entry->name.empty()) ++counts.namesInOutput;
        continue;
      }
    }
    // Keys that are no address land here too, uncounted in addresses; the schedule decides what to
    // do with them.
    toLookUp.push_back(row);
  }
  // Rows the cache could not answer keep their value and appear in no lookup count.
  if (request_.offline) return counts;
  // The list is copied into Dispatch, because the loop below still walks it. Results are indexed
  // by table row, not by place in the list: for rows 2 and 5, the second result is results[5].
  const TDispatched dispatched = Dispatch(table, toLookUp);
  counts.heardFromAServer = dispatched.heardFromAServer;
  counts.dns = dispatched.dns;
  counts.highestRate = dispatched.highestRate;
  for (const std::int32_t row : toLookUp) {
    const auto at = static_cast<std::size_t>(row);
    const TRowResult& result = dispatched.results[at];
    Count(result.outcome, counts);
    if (result.outcome == TLookupOutcome::Named) table.SetValue(row, result.name);
    // A refused name is reported here but never put in the table.
    if (result.outcome == TLookupOutcome::Rejected && !result.name.empty()) {
      counts.refused.emplace_back(table.Key(row), result.name);
    }
    Learn(addressOf[at], result);
  }
  return counts;
}

// After an offline run this leaves the file alone, as nothing was learned.
void TResolutionPhase::SaveCache() {
  if (!cache_) return;
  TCacheSaveHooks hooks;
  hooks.onWait = [this] {
    printLine_("Waiting for another run to release the cache \"" + request_.cachePath + "\"");
  };
  cache_->Save(request_.cachePath, now_, rules_, hooks);
}

// Offline takes an entry of whatever age, since no lookup could replace it. Null means the row
// still needs a lookup, whether there is no cache or no entry that counts. The pointer leads into
// the cache, so it is used before anything is learned.
const TLookupCache::TEntry* TResolutionPhase::TakeFromCache(TAddressTable& table, std::int32_t row,
                                                            const std::string& address) {
  if (!cache_) return nullptr;
  const TLookupCache::TEntry* entry =
      request_.offline ? cache_->Known(address, rules_) : cache_->Fresh(address, now_, rules_);
  if (entry == nullptr) return nullptr;
  if (!entry->name.empty()) table.SetValue(row, entry->name);
  return entry;
}

// The DNS branch works through its client and leaves resolver_ unused; the other two look up
// through it.
TResolutionPhase::TDispatched TResolutionPhase::Dispatch(const TAddressTable& table,
                                                         std::vector<std::int32_t> rows) {
  if (request_.schedule == TSchedule::Dns) {
    TDnsScheduleOptions options;
    options.makeClient = request_.makeDnsClient;
    // A client maker in the request takes precedence over the one built from the DNS settings.
    if (!options.makeClient) {
      options.makeClient = [settings = request_.dns](TDnsClient::TReplyHandler handler) {
        return MakeCaresClient(settings, std::move(handler));
      };
    }
    options.printLine = printLine_;
    SetLookups(options, request_, std::move(rows));
    options.maxQps = request_.maxQps;
    TDnsLookups lookups = DispatchLookupsDns(table, options);
    return {std::move(lookups.results), lookups.heardFromAServer, lookups.counts};
  }
  if (request_.schedule == TSchedule::Pool) return DispatchPool(table, std::move(rows));
  if (request_.announcePacing) {
    // Counted before SetLookups moves the rows away.
    const std::optional<std::string> notice =
        PacingNotice(CountAddresses(table, rows), request_.lookups);
    if (notice) printLine_(*notice);
  }
  TDispatchOptions options(resolver_, printLine_);
  SetLookups(options, request_, std::move(rows));
  return {DispatchLookups(table, options)};
}

TResolutionPhase::TDispatched TResolutionPhase::DispatchPool(const TAddressTable& table,
                                                             std::vector<std::int32_t> rows) {
  std::shared_ptr<TSharedStartLimiter> limiter;
  std::shared_ptr<TResolverLayer> resolver = resolver_;
  // At zero or below the limiter stays null and the pool runs unbounded. The resolver is wrapped
  // only with verify, the case in which lookups make forward queries.
  if (request_.maxQps > 0) {
    limiter = std::make_shared<TSharedStartLimiter>(request_.maxQps);
    if (request_.verify) resolver = std::make_shared<TPacedForwardResolver>(resolver, limiter);
  }
  TPoolOptions options(resolver, printLine_);
  SetLookups(options, request_, std::move(rows));
  options.limiter = limiter;
  TDispatched dispatched{DispatchLookupsFast(table, options)};
  if (limiter) dispatched.highestRate = limiter->HighestRate();
  return dispatched;
}

// Only definite results are kept: a name, or the verdict that there is none
// (a name --verify rejected included); no answer is asked again next time.
// An answer that told its TTL holds for that long, within the bounds (a
// verdict of no name within the tighter ones).
void TResolutionPhase::Learn(const std::string& address, const TRowResult& result) {
  if (!cache_ || address.empty()) return;
  const TLookupOutcome outcome = result.outcome;
  const std::int64_t ttlSeconds = result.ttlSeconds;
  const bool named = outcome == TLookupOutcome::Named;
  std::optional<std::int64_t> expires;
  // Zero is a real TTL and gets the lower bound of ExpiryOf or NegativeExpiryOf, while -1 leaves
  // expires unset and the days rule in charge. Pool results stay at -1, as their workers store no
  // TTL.
  if (ttlSeconds >= 0) {
    expires = named ? ExpiryOf(now_, ttlSeconds, request_.cacheDays)
                    : NegativeExpiryOf(now_, ttlSeconds, request_.cacheDays);
  }
  if (named) {
    cache_->Learn(address, {now_, result.name, request_.verify, expires});
  } else if (outcome == TLookupOutcome::NoName || outcome == TLookupOutcome::Rejected) {
    // A rejected name is stored as an empty one, so later runs read it as the verdict of no name.
    // NoAnswer and Unfinished reach neither branch and leave an older entry as it was.
    cache_->Learn(address, {now_, "", false, expires});
  }
}

}  // namespace tvk
