// What every schedule is to its driver: an object that takes rows while it
// runs and gives back results as they come, all on the main thread, waiting
// on the one event loop (event_loop.h) that owns its timers, the DNS
// client's sockets and the wake-up of its worker threads. The resolution
// phase drives one in batch ("add every row, then Finish"); a follow mode
// drives one live ("add the rows of the lines just read, wait until the
// nearest line's deadline, take what has ended"). Main thread only; a
// schedule's threads reach the driver only through TEventLoop::Wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "resolve/ip_address.h"
#include "resolve/lookup_share.h"

namespace tvk {

// A row whose lookup has ended, and what it came to.
struct TEndedRow {
  std::int32_t row = -1;
  TRowResult result;
};

class TLookupSchedule {
 public:
  using TClock = std::chrono::steady_clock;

  // Destroying a schedule gives up what still runs: no worker, query or
  // timer of it touches the driver's data afterwards, and their results
  // are never taken.
  virtual ~TLookupSchedule() = default;

  // Queues the row's lookup of the address (parsed once, by the driver),
  // to start as the schedule's rules allow: at once while a slot is free,
  // after the fixed schedule's pause, or when a running lookup ends. A row
  // is added once; the driver adds one row per distinct address, so one
  // query per address is in flight however many lines wait on it. Rows may
  // be added at any time before Finish, while others run.
  virtual void Add(std::int32_t row, const TIpAddress& address) = 0;

  // Runs the event loop (starting queued rows, printing the schedule's
  // progress lines) until every added row has ended or until comes,
  // whichever is first; returns whether every added row has ended. The
  // live driver's until is the deadline of its oldest waiting line, so it
  // writes that line on time whatever the lookups do. Throws the DNS
  // client's TRunError, a failure to start a worker, or a line printer's.
  virtual bool WaitUntil(TClock::time_point until) = 0;

  // The rows that ended since the last call, in the order they ended.
  virtual std::vector<TEndedRow> TakeEnded() = 0;

  // Rows added and not yet ended: queued, or running.
  virtual std::size_t Unended() const = 0;

  // The batch end: no more rows come. Runs until every row has ended or
  // the schedule's drain is over (for the fixed schedule, its polls after
  // the last start, with their progress lines); what still runs then ends
  // as Unfinished and is among the rows TakeEnded gives next.
  virtual void Finish() = 0;
};

}  // namespace tvk
