// A wake-up for a thread that sleeps until a deadline: other threads (the
// follow mode's reader, its lookups, its signal watcher) stir it when they
// have something for it. Any thread may stir; one thread waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tvk {

class TWakeup {
 public:
  using TClock = std::chrono::steady_clock;

  // Makes the current or the next wait return at once.
  void Stir();
  // Sleeps until the deadline or a stir, whichever comes first; a stir that
  // came since the last wait returned ends it at once.
  void WaitUntil(TClock::time_point deadline);

 private:
  std::mutex mutex_;  // guards stirred_
  std::condition_variable changed_;
  bool stirred_ = false;
};

}  // namespace tvk
