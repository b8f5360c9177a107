#include "resolve/dispatcher.h"

#include <algorithm>
#include <string>
#include <thread>

#include "app/console.h"

namespace tvk {
namespace {

// Lets go of the workers on every way out of the phase.
class TAbandonOnExit {
 public:
  explicit TAbandonOnExit(TLookupShare& share) : share_(share) {}
  ~TAbandonOnExit() { share_.Abandon(); }
  TAbandonOnExit(const TAbandonOnExit&) = delete;
  TAbandonOnExit& operator=(const TAbandonOnExit&) = delete;

 private:
  TLookupShare& share_;
};

std::string ProgressLine(std::int32_t rowsLeft, std::int32_t running) {
  return std::to_string(rowsLeft) + " (" + std::to_string(running) + ")";
}

}  // namespace

void DispatchLookups(TAddressTable& table) {
  TDispatchOptions options;
  options.resolver = SystemResolver();
  options.printLine = [](std::string_view line) { WriteConsoleLine(line); };
  DispatchLookups(table, options);
}

void DispatchLookups(TAddressTable& table, const TDispatchOptions& options) {
  const auto share = std::make_shared<TLookupShare>(table, options.resolver, options.printLine);
  const TAbandonOnExit abandon(*share);
  std::atomic<std::int32_t>& RunningLookups = share->RunningLookups;
  const std::int32_t rowCount = table.RowCount();
  std::int32_t NextRow = 0;
  std::int32_t lastShown = 0;

  while (NextRow < rowCount) {
    // NextRow - RunningLookups workers have finished, so this keeps at most
    // MaxRunningLookups running.
    const std::int32_t target =
        std::min(NextRow - RunningLookups.load() + MaxRunningLookups, rowCount);
    if (target > NextRow) {
      for (std::int32_t row = NextRow; row < target; ++row) {
        // Counted before the worker exists, so its decrement can never come first.
        RunningLookups.fetch_add(1);
        try {
          options.startWorker(share, row);
        } catch (...) {
          RunningLookups.fetch_sub(1);  // that worker never ran
          throw;
        }
        ++NextRow;
        std::this_thread::sleep_for(options.startPause);
      }
      lastShown = RunningLookups.load();
      options.printLine(ProgressLine(rowCount - NextRow, lastShown));
    }
    std::this_thread::sleep_for(options.pollPause);
  }

  for (int polls = options.drainPolls; RunningLookups.load() > 0 && polls > 0;) {
    --polls;
    const std::int32_t running = RunningLookups.load();
    if (running != lastShown) {
      lastShown = running;
      options.printLine(ProgressLine(0, running));
    }
    std::this_thread::sleep_for(options.pollPause);
  }
}

}  // namespace tvk
