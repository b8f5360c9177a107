// The pace of --max-qps: at most N starts in any one second, as a sliding
// window over the last second's starts, and the highest number of starts
// any one second held, for --stats. TStartLimiter is pure logic over the
// times its caller gives (one thread: the DNS schedule's loop);
// TSharedStartLimiter puts one behind a mutex for the pool's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tvk {

class TStartLimiter {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // At most perSecond starts in any one second; 0 for no bound (the rate is
  // still watched).
  explicit TStartLimiter(std::int32_t perSecond = 0) : perSecond_(perSecond) {}

  // The earliest time from now on at which a start keeps the bound: now
  // itself when one may start now. Times given must not go back.
  TTime NextStartAt(TTime now);
  // Counts a start at now, which the caller has let wait for NextStartAt.
  void Started(TTime now);
  // The most starts that any one second held so far.
  std::size_t HighestRate() const { return highest_; }

 private:
  // Forgets the starts a second or more before now: a window is the
  // half-open second (now - 1 s, now].
  void Forget(TTime now);

  const std::int32_t perSecond_;
  std::deque<TTime> recent_;  // the starts of the last second, oldest first
  std::size_t highest_ = 0;
};

// A TStartLimiter that threads share: each waits its turn.
class TSharedStartLimiter {
 public:
  explicit TSharedStartLimiter(std::int32_t perSecond) : limiter_(perSecond) {}

  // Sleeps until a start keeps the bound, and counts it.
  void AwaitStart();
  std::size_t HighestRate() const;

 private:
  mutable std::mutex mutex_;  // guards limiter_
  TStartLimiter limiter_;
};

}  // namespace tvk
