/*
 * Keeps the times of recent starts in a deque and works out from them when the next start fits the
 * bound. A caller asks NextStartAt, waits, then reports through Started. AwaitStart does the
 * asking and the counting under one lock, so that two threads cannot take the same place.
 */
#include "resolve/start_limiter.h"

#include <thread>

namespace tvk {

void TStartLimiter::Forget(TTime now) {
  while (!recent_.empty() && recent_.front() <= now - std::chrono::seconds(1)) recent_.pop_front();
}

TStartLimiter::TTime TStartLimiter::NextStartAt(TTime now) {
  Forget(now);
  if (perSecond_ == 0 || recent_.size() < static_cast<std::size_t>(perSecond_)) return now;
  // The start that would be the bound's one too many leaves the window a
  // second after it came.
  return recent_[recent_.size() - static_cast<std::size_t>(perSecond_)] + std::chrono::seconds(1);
}

void TStartLimiter::Started(TTime now) {
  Forget(now);
  recent_.push_back(now);
  if (recent_.size() > highest_) highest_ = recent_.size();
}

void TSharedStartLimiter::AwaitStart() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const TStartLimiter::TTime now = std::chrono::steady_clock::now();
    const TStartLimiter::TTime at = limiter_.NextStartAt(now);
    if (at <= now) {
      limiter_.Started(now);
      return;
    }
    // Other threads may start while this one sleeps, so the loop asks again after waking.
    lock.unlock();
    std::this_thread::sleep_until(at);
    lock.lock();
  }
}

std::size_t TSharedStartLimiter::HighestRate() const {
  std::lock_guard lock(mutex_);
  return limiter_.HighestRate();
}

}  // namespace tvk
