#include "resolve/dispatcher.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "resolve/worker_thread.h"

namespace tvk {
namespace {

std::vector<std::int32_t> AllRows(const TAddressTable& table) {
  std::vector<std::int32_t> rows(static_cast<std::size_t>(table.RowCount()));
  for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = static_cast<std::int32_t>(row);
  return rows;
}

std::string ProgressLine(std::int32_t rowsLeft, std::int32_t running) {
  return std::to_string(rowsLeft) + " (" + std::to_string(running) + ")";
}

// One resolution phase: the start passes, then the drain. The workers are
// let go when it ends, on every way out.
class TDispatch {
 public:
  TDispatch(TAddressTable& table, const TDispatchOptions& options)
      : options_(options),
        share_(std::make_shared<TLookupShare>(table, options.resolver, options.printLine,
                                              options.confirm)),
        RunningLookups(share_->RunningLookups),
        rows_(options.rows ? *options.rows : AllRows(table)),
        rowCount_(static_cast<std::int32_t>(rows_.size())) {}
  ~TDispatch() { share_->Abandon(); }

  // Lets go of the workers; how each row's lookup ended.
  std::vector<TLookupOutcome> End() { return share_->Abandon(); }
  TDispatch(const TDispatch&) = delete;
  TDispatch& operator=(const TDispatch&) = delete;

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
          options_.printLine(ProgressLine(rowCount_ - NextRow, lastShown_));
        }
      }
      options_.pause(options_.pollPause);
    }
  }

  // Waits for the last workers, at most drainPolls polls.
  void Drain() {
    for (int polls = options_.drainPolls; RunningLookups.load() > 0 && polls > 0;) {
      --polls;
      const std::int32_t running = RunningLookups.load();
      if (running != lastShown_) {
        lastShown_ = running;
        options_.printLine(ProgressLine(0, running));
      }
      options_.pause(options_.pollPause);
    }
  }

 private:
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
  const std::shared_ptr<TLookupShare> share_;
  std::atomic<std::int32_t>& RunningLookups;
  const std::vector<std::int32_t> rows_;  // handed out in this order
  const std::int32_t rowCount_;
  std::int32_t NextRow = 0;
  std::int32_t lastShown_ = 0;
};

}  // namespace

std::optional<std::string> PacingNotice(std::size_t addresses, std::int32_t maxRunning) {
  if (addresses <= PacingNoticeAbove) return std::nullopt;
  const std::size_t perPass = static_cast<std::size_t>(std::max(maxRunning, 1));
  const std::size_t passes = (addresses + perPass - 1) / perPass;
  const std::size_t milliseconds = addresses * StartPauseMs + passes * PollPauseMs;
  return std::to_string(addresses) + " addresses to look up " + std::to_string(StartPauseMs) +
         " ms apart take at least " + std::to_string((milliseconds + 999) / 1000) +
         " seconds; --fast does not pause";
}

std::vector<TLookupOutcome> DispatchLookups(TAddressTable& table, const TDispatchOptions& options) {
  TDispatch dispatch(table, options);
  dispatch.RunStartPasses();
  dispatch.Drain();
  return dispatch.End();
}

}  // namespace tvk
