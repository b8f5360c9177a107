// The DNS schedule (--dns): on the main thread, up to maxRunning queries in
// flight through the DNS client, the next row asked the moment one ends,
// with no threads and one socket a server. An incremental schedule
// (lookup_schedule.h) that rows may be added to while it runs, and the
// batch run over it that the resolution phase calls instead of the other
// schedules; it takes their options and their outcomes, and gives the
// answers' TTLs besides. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "log/address_table.h"
#include "resolve/dns_client.h"
#include "resolve/lookup_schedule.h"
#include "resolve/lookup_share.h"

namespace tvk {

// The most queries in flight this schedule takes.
constexpr std::int32_t MaxDnsLookups = 10'000;

struct TDnsScheduleOptions {
  // Makes the client, when the first row is added; Finish and the
  // schedule's end destroy it, so no query outlives the schedule.
  TDnsClientFactory makeClient;
  TLinePrinter printLine;
  // Shows the progress instead of the lines, when given.
  TProgressPrinter showProgress;
  std::int32_t maxRunning = DefaultLookups;
  std::chrono::milliseconds drain = DefaultDrain;
  // The batch run's rows to look up, in order; all of them when not given.
  // Only those whose key is an address are asked.
  std::optional<std::vector<std::int32_t>> rows;
  // A name counts only if its forward records give the address back.
  bool confirm = false;
  // Progress lines come at most this often, plus the last one.
  std::chrono::milliseconds progressInterval{100};
  // At most this many queries started in any one second, the forward
  // queries of confirm included; 0: no bound.
  std::int32_t maxQps = 0;
};

// What the schedule asked and heard, for --stats.
struct TDnsCounts {
  std::size_t queriesSent = 0;  // reverse and forward
  std::size_t answers = 0;      // a record or a definite none
  std::size_t unanswered = 0;   // a time-out or a server's failure
  std::size_t highestRate = 0;  // the most queries started in one second
};

// What every looked-up row came to.
struct TDnsLookups {
  std::vector<TRowResult> results;  // by row
  // Something came from a server, a failure (SERVFAIL) included: a server is
  // there, whatever the outcomes say.
  bool heardFromAServer = false;
  TDnsCounts counts;
};

// The schedule as rows are added to it: it asks each row's name as a slot
// is free and prints "<rows not yet started> (<lookups running>)" when that
// pair changed; Finish waits the drain after the last start, and the
// queries still in flight then end as Unfinished. A safe name is the row's
// result; names that are unsafe or an address are no name. Throws the
// client's TRunError from Add (making it), WaitUntil and Finish.
class TDnsLookupSchedule : public TLookupSchedule {
 public:
  // Something came from a server, a failure (SERVFAIL) included.
  virtual bool HeardFromAServer() const = 0;
  // What it asked and heard so far, for --stats.
  virtual TDnsCounts Counts() const = 0;
};

std::unique_ptr<TDnsLookupSchedule> StartDnsSchedule(const TDnsScheduleOptions& options);

// The batch run: adds every row whose key is an address and finishes.
// Asks for every row's name, keeping at most maxRunning queries (and the
// forward queries of --verify) in flight and at most maxQps started in any
// second, and prints "<rows not yet
// started> (<lookups running>)" when that pair changed. Returns when every
// lookup has ended or the drain after the last start is over; the queries
// still in flight are dropped then (Unfinished). A safe name is the row's
// result; names that are unsafe or an address are no name. The table is
// only read. Throws the client's TRunError.
TDnsLookups DispatchLookupsDns(const TAddressTable& table, const TDnsScheduleOptions& options);

}  // namespace tvk
