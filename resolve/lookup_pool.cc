// The lookup pool.
//
// DispatchLookupsFast starts up to maxRunning detached threads at once. They
// share one TPoolWork with the dispatcher: the rows to look up, the index
// of the next row to take (atomic), and the TLookupShare of the fixed
// schedule (running count, resolver, table behind its mutex). Each thread
// counts itself running, takes the next row, looks it up as a T1IP2dns body
// does (which counts it out again), and takes the next row, until none is
// left or the phase has let go of the table; it tells the dispatcher of
// every row taken and every lookup ended by waking the dispatcher's event
// loop. The dispatcher only waits on the loop and prints progress.
// When every lookup has ended the threads have nothing left to take, and
// the dispatcher joins them: the process does not end under threads still
// tearing down the C library's resolver state. When the phase ends by the
// drain's end or a failure, it abandons the share and detaches the threads:
// those in a lookup then never touch the table or print, and end once their
// lookup returns; the process does not wait for them.
#include "resolve/lookup_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "resolve/event_loop.h"

namespace tvk {
namespace {

using TClock = std::chrono::steady_clock;

struct TPoolWork {
  TPoolWork(std::shared_ptr<TLookupShare> share, std::vector<std::int32_t> rows,
            std::shared_ptr<TSharedStartLimiter> limiter, TEventLoop& loop)
      : share(std::move(share)), rows(std::move(rows)), limiter(std::move(limiter)), loop(&loop) {}

  // Wakes the dispatcher's loop, which then looks at what changed; after
  // LetGo nothing: the loop may be gone, the threads run on detached.
  void Tell() {
    std::lock_guard lock(loopMutex);
    if (loop) loop->Wake();
  }
  void LetGo() {
    std::lock_guard lock(loopMutex);
    loop = nullptr;
  }

  const std::shared_ptr<TLookupShare> share;
  const std::vector<std::int32_t> rows;
  const std::shared_ptr<TSharedStartLimiter> limiter;  // null: no bound on the rate
  std::atomic<std::size_t> next{0};
  std::mutex loopMutex;  // guards loop
  TEventLoop* loop;
};

void RunPoolThread(const std::shared_ptr<TPoolWork>& work) {
  TLookupShare& share = *work->share;
  while (!share.abandoned.load()) {
    // The turn comes before the row is taken, so that a row counts as not
    // started (and the drain does not begin) while its thread waits.
    if (work->limiter && work->next.load() < work->rows.size()) work->limiter->AwaitStart();
    // Counted running before the row is taken, so that "every row taken and
    // none running" really means every lookup has ended.
    share.RunningLookups.fetch_add(1);
    const std::size_t k = work->next.fetch_add(1);
    if (k >= work->rows.size()) {
      share.RunningLookups.fetch_sub(1);
      work->Tell();
      return;
    }
    share.MarkStarted(work->rows[k]);
    work->Tell();  // a row taken changes the progress too
    T1IP2dns(work->share, work->rows[k]).Execute();
    work->Tell();
  }
}

struct TProgress {
  std::size_t notStarted;
  std::int32_t running;
  bool operator==(const TProgress&) const = default;
};

class TFastDispatch : public TLookupPhase {
 public:
  TFastDispatch(const TAddressTable& table, const TPoolOptions& options)
      : TLookupPhase(table, options),
        options_(options),
        work_(std::make_shared<TPoolWork>(share_, SelectRows(table, options, true), options.limiter,
                                          loop_)) {}
  ~TFastDispatch() override {
    share_->Abandon();
    LetGoOfThreads();
  }

  std::vector<TRowResult> End() override {
    std::vector<TRowResult> outcomes = share_->Abandon();
    LetGoOfThreads();
    return outcomes;
  }

  void Run() {
    if (work_->rows.empty()) return;
    StartThreads();
    WaitAndReport();
  }

 private:
  void StartThreads() {
    const std::size_t count =
        std::min(work_->rows.size(), static_cast<std::size_t>(options_.maxRunning));
    for (std::size_t started = 0; started < count; ++started) {
      try {
        threads_.push_back(options_.startThread([work = work_] { RunPoolThread(work); }));
      } catch (const TRunError&) {
        // Fewer threads only mean fewer lookups at once; with none the run
        // cannot go on.
        if (started == 0) throw;
        return;
      }
    }
  }

  TProgress Observe() const {
    const std::size_t taken = std::min(work_->next.load(), work_->rows.size());
    return {work_->rows.size() - taken, share_->RunningLookups.load()};
  }

  void WaitAndReport() {
    std::optional<TClock::time_point> drainEnd;
    for (;;) {
      const TProgress now = Observe();
      if (now.notStarted == 0 && !drainEnd) drainEnd = TClock::now() + options_.drain;
      if ((now.notStarted == 0 && now.running == 0) || (drainEnd && TClock::now() >= *drainEnd)) {
        break;
      }
      if (now != shown_ && TClock::now() >= nextLineAt_) Print(now);
      TClock::time_point wakeAt = drainEnd.value_or(TClock::time_point::max());
      if (Observe() != shown_) wakeAt = std::min(wakeAt, nextLineAt_);
      const TProgress seen = Observe();
      loop_.RunUntil(wakeAt, [&] { return Observe() != seen; });
    }
    const TProgress last = Observe();
    if (last != shown_) Print(last);
  }

  // A console that blocks holds up no thread: they only wake the loop.
  void Print(const TProgress& progress) {
    shown_ = progress;
    nextLineAt_ = TClock::now() + options_.progressInterval;
    ShowProgress(options_.showProgress, options_.printLine,
                 {progress.notStarted, progress.running, work_->rows.size()});
  }

  // Joins the threads when every row has been taken and no lookup runs, as
  // they are then leaving; otherwise lets them run on, detached.
  void LetGoOfThreads() {
    work_->LetGo();
    const TProgress now = Observe();
    const bool allEnded = now.notStarted == 0 && now.running == 0;
    for (std::thread& thread : threads_) {
      if (!thread.joinable()) continue;
      if (allEnded) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  }

  const TPoolOptions& options_;
  // Before work_, which points at it until LetGoOfThreads.
  TEventLoop loop_;
  const std::shared_ptr<TPoolWork> work_;
  std::vector<std::thread> threads_;
  std::optional<TProgress> shown_;
  TClock::time_point nextLineAt_ = TClock::time_point::min();
};

}  // namespace

std::vector<TRowResult> DispatchLookupsFast(const TAddressTable& table,
                                            const TPoolOptions& options) {
  TFastDispatch dispatch(table, options);
  dispatch.Run();
  return dispatch.End();
}

}  // namespace tvk
