/*
 * A flag under the mutex remembers a stir until a wait consumes it; several stirs merge into one.
 */
#include "base/wakeup.h"

namespace tvk {

void TWakeup::Stir() {
  {
    std::lock_guard lock(mutex_);
    stirred_ = true;
  }
  changed_.notify_one();
}

void TWakeup::WaitUntil(TClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return stirred_; });
  stirred_ = false;
}

}  // namespace tvk
