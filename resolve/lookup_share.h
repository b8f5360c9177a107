// What the two lookup schedules share: the options every lookup phase
// takes, the TLookupShare that a phase's lookup threads hold (running
// count, resolver, the table behind a mutex), the selection of the rows to
// look up, the progress line, and the phase base that lets go of the
// threads on every way out. Used by the dispatcher and the pool on the main
// thread; the share itself is touched from every lookup thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/address_table.h"
#include "resolve/resolver.h"

namespace tvk {

// The defaults of a lookup phase, read by the command line, its usage text
// and the options alike.
constexpr std::int32_t DefaultLookups = 30;
constexpr std::chrono::seconds DefaultDrain{60};

// Which schedule a run's lookups take: the fixed pauses of the default,
// the pool of --fast, or the DNS client of --dns; a later one includes the
// earlier (--dns is also without pauses). Chosen on the command line and
// read only where the resolution phase dispatches.
enum class TSchedule { Fixed, Pool, Dns };

// What one row's lookup came to, as every schedule gives it back: the
// resolution phase alone writes the names into the table and the cache.
struct TRowResult {
  TLookupOutcome outcome = TLookupOutcome::NotLookedUp;
  // When Named; when Rejected, the name that --verify refused (for
  // --refused: only a Named one goes into the table).
  std::string name;
  // How long the answer may be kept, in seconds (a name's record, or the
  // negative TTL of a no-name); -1 where the answer said nothing.
  std::int64_t ttlSeconds = -1;
};

// Writes one console line; the program passes its console writer.
using TLinePrinter = std::function<void(std::string_view)>;

// Where a schedule stands: what its progress line tells, and how many rows
// it looks up in all.
struct TLookupProgress {
  std::size_t notStarted = 0;
  std::int32_t running = 0;
  std::size_t total = 0;
};

// Shows a schedule's progress in place of its progress lines (a bar, or
// nothing at all); main thread.
using TProgressPrinter = std::function<void(const TLookupProgress&)>;

// The progress as the schedules show it: through show when given, else as
// the line ProgressLine makes, through printLine.
void ShowProgress(const TProgressPrinter& show, const TLinePrinter& printLine,
                  const TLookupProgress& progress);

// What both schedules are told about the lookups.
struct TLookupOptions {
  // Both are required; throws std::invalid_argument for an empty one.
  TLookupOptions(std::shared_ptr<TResolverLayer> resolver, TLinePrinter printLine);

  std::shared_ptr<TResolverLayer> resolver;
  // Prints progress lines, and the workers' failure lines.
  TLinePrinter printLine;
  // Shows the progress instead of the lines, when given.
  TProgressPrinter showProgress;
  // The most lookups at once.
  std::int32_t maxRunning = DefaultLookups;
  // How long to wait for the last lookups once the last one has started.
  std::chrono::milliseconds drain = DefaultDrain;
  // The rows to look up, in order; all of them when not given.
  std::optional<std::vector<std::int32_t>> rows;
  // A name counts only if its forward lookup gives the address back.
  bool confirm = false;
};

// The rows the options name, or every row of the table; with addressesOnly,
// only those whose key converts to an address.
std::vector<std::int32_t> SelectRows(const TAddressTable& table, const TLookupOptions& options,
                                     bool addressesOnly);

// "<rows not yet started> (<lookups running>)", as both schedules print it.
std::string ProgressLine(std::size_t rowsLeft, std::int32_t running);

struct TLookupShare {
  TLookupShare(const TAddressTable& table, const TLookupOptions& options);

  // Lookups started and not yet finished.
  std::atomic<std::int32_t> RunningLookups{0};
  const std::shared_ptr<TResolverLayer> resolver;
  const TLinePrinter printLine;
  const bool confirm;

  // Guards table (read for the rows' addresses) and results while lookups
  // run.
  std::mutex tableMutex;
  const TAddressTable* table;  // null once the phase has let go of the lookups
  // How each row's lookup ended, by row; NotLookedUp for rows never started.
  std::vector<TRowResult> results;
  // Set with table going null; read without the mutex by threads that only
  // need to know whether to take more work.
  std::atomic<bool> abandoned{false};

  // Marks a row's lookup as started, before its lookup runs.
  void MarkStarted(std::int32_t row);
  // From now on no lookup touches the table or prints. Returns the results
  // as they stand (rows still running: Unfinished); empty when called again.
  std::vector<TRowResult> Abandon();
};

// One lookup phase's hold on its share: whichever way the phase ends, the
// lookups still running are let go of, so they never touch the table again.
class TLookupPhase {
 public:
  TLookupPhase(const TAddressTable& table, const TLookupOptions& options)
      : share_(std::make_shared<TLookupShare>(table, options)) {}
  virtual ~TLookupPhase() { share_->Abandon(); }
  TLookupPhase(const TLookupPhase&) = delete;
  TLookupPhase& operator=(const TLookupPhase&) = delete;

  // Lets go of the lookups; how each row's lookup ended.
  virtual std::vector<TRowResult> End() { return share_->Abandon(); }

 protected:
  const std::shared_ptr<TLookupShare> share_;
};

}  // namespace tvk
