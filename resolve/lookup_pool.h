// The fast resolution phase: a pool of long-lived lookup threads that take
// rows from a shared list as soon as a slot is free, with no fixed pauses,
// and a dispatcher that wakes when a lookup ends. Called once per run on the
// main thread instead of DispatchLookups; see lookup_pool.cc for the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "log/address_table.h"
#include "resolve/lookup_share.h"
#include "resolve/lookup_worker.h"
#include "resolve/resolver.h"
#include "resolve/start_limiter.h"
#include "resolve/worker_thread.h"

namespace tvk {

// The fast schedule: maxRunning threads in the pool; of the rows, only
// those whose key is an address are looked up.
struct TPoolOptions : TLookupOptions {
  using TLookupOptions::TLookupOptions;

  // Progress lines come at most this often, plus the last one.
  std::chrono::milliseconds progressInterval{100};
  // Starts one pool thread and hands it over; tests may make it fail.
  std::function<std::thread(std::function<void()>)> startThread = StartLoweredThread;
  // Every lookup waits for its turn here before it takes a row (--max-qps);
  // none when null.
  std::shared_ptr<TSharedStartLimiter> limiter;
};

// Looks up every row whose key is an address (other rows take no slot),
// keeping at most maxRunning lookups running, and prints "<rows not yet
// started> (<lookups running>)" when that pair changed. Returns when every
// lookup has ended or the drain is over; the threads still running then
// never touch the table again. Throws TRunError when not even one thread can
// be started; fewer threads than asked only mean fewer lookups at once.
// Returns what each row's lookup came to (by row); the table is only read.
std::vector<TRowResult> DispatchLookupsFast(const TAddressTable& table,
                                            const TPoolOptions& options);

}  // namespace tvk
