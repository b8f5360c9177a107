#include "resolve/dispatcher.h"

#include <algorithm>
#include <string>

#include "resolve/worker_thread.h"

namespace tvk {
namespace {

// One resolution phase: the start passes, then the drain.
class TDispatch : public TLookupPhase {
 public:
  TDispatch(const TAddressTable& table, const TDispatchOptions& options)
      : TLookupPhase(table, options),
        options_(options),
        RunningLookups(share_->RunningLookups),
        rows_(SelectRows(table, options, false)),
        rowCount_(static_cast<std::int32_t>(rows_.size())) {}

  // Hands out every row, keeping at most maxRunning running.
  void RunStartPasses() {
    while (NextRow < rowCount_) {
      // NextRow - RunningLookups workers have finished, so this keeps at most
      // maxRunning running.
      const std::int32_t target =
          std::min(NextRow - RunningLookups.load() + options_.maxRunning, rowCount_);
      if (target > NextRow) {
        const std::int32_t passStart = NextRow;
        while (NextRow < target && StartNextRow()) {
        }
        if (NextRow > passStart) {
          lastShown_ = RunningLookups.load();
          Show(static_cast<std::size_t>(rowCount_ - NextRow), lastShown_);
        }
      }
      options_.pause(options_.pollPause);
    }
  }

  // Waits for the last workers, at most drainPolls polls.
  void Drain() {
    for (int polls = options_.DrainPollCount(); RunningLookups.load() > 0 && polls > 0;) {
      --polls;
      const std::int32_t running = RunningLookups.load();
      if (running != lastShown_) {
        lastShown_ = running;
        Show(0, running);
      }
      options_.pause(options_.pollPause);
    }
  }

 private:
  void Show(std::size_t notStarted, std::int32_t running) const {
    ShowProgress(options_.showProgress, options_.printLine,
                 {notStarted, running, static_cast<std::size_t>(rowCount_)});
  }

  // Starts the worker for NextRow; false when the system has no thread for
  // it just now but a running worker will free one, so the row waits for a
  // later pass. Throws when no later pass could do better.
  bool StartNextRow() {
    // Counted before the worker exists, so its decrement can never come first.
    RunningLookups.fetch_add(1);
    const std::int32_t row = rows_[static_cast<std::size_t>(NextRow)];
    share_->MarkStarted(row);
    try {
      options_.startWorker(share_, row);
    } catch (const TThreadStartError& failure) {
      const std::int32_t othersRunning = RunningLookups.fetch_sub(1) - 1;  // it never ran
      if (failure.TryAgain() && othersRunning > 0) return false;
      throw;
    } catch (...) {
      RunningLookups.fetch_sub(1);
      throw;
    }
    ++NextRow;
    options_.pause(options_.startPause);
    return true;
  }

  const TDispatchOptions& options_;
  std::atomic<std::int32_t>& RunningLookups;
  const std::vector<std::int32_t> rows_;  // handed out in this order
  const std::int32_t rowCount_;
  std::int32_t NextRow = 0;
  std::int32_t lastShown_ = 0;
};

}  // namespace

int TDispatchOptions::DrainPollCount() const {
  return pollPause.count() <= 0 ? 0 : static_cast<int>(drain / pollPause);
}

std::optional<std::string> PacingNotice(std::size_t addresses, std::int32_t maxRunning) {
  if (addresses <= PacingNoticeAbove) return std::nullopt;
  const std::size_t perPass = static_cast<std::size_t>(std::max(maxRunning, 1));
  const std::size_t passes = (addresses + perPass - 1) / perPass;
  const std::size_t milliseconds = addresses * StartPauseMs + passes * PollPauseMs;
  return std::to_string(addresses) + " addresses to look up " + std::to_string(StartPauseMs) +
         " ms apart take at least " + std::to_string((milliseconds + 999) / 1000) +
         " seconds; --fast does not pause";
}

std::vector<TRowResult> DispatchLookups(const TAddressTable& table,
                                        const TDispatchOptions& options) {
  TDispatch dispatch(table, options);
  dispatch.RunStartPasses();
  dispatch.Drain();
  return dispatch.End();
}

}  // namespace tvk
