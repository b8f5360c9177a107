/*
 * Takes the lock by trying, pausing and trying again until the bound has passed, over the
 * platform's Open, TryLock and Close.
 */
#include "base/file_lock.h"

#include <thread>

#include "base/run_error.h"

namespace tvk {
namespace {

constexpr std::chrono::milliseconds RetryPause{100};

}  // namespace

TFileLock::TFileLock(const std::string& path, const TLockWait& wait) : handle_(Open(path)) {
  const auto giveUpAt = std::chrono::steady_clock::now() + wait.bound;
  bool told = false;
  try {
    while (!TryLock(handle_, path)) {
      // Checked only after a failed try, so even a bound of zero tries once.
      if (std::chrono::steady_clock::now() >= giveUpAt) {
        throw TRunError(
            "Cannot lock file \"" + FullPath(path) + "\". Another run has held it for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait.bound).count()) +
            " seconds");
      }
      if (!told && wait.onWait) wait.onWait();
      told = true;
      std::this_thread::sleep_for(RetryPause);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle must be closed here.
    Close(handle_);
    throw;
  }
}

TFileLock::~TFileLock() { Close(handle_); }

void TFileLock::Prepare(const std::string& path) { Close(Open(path)); }

}  // namespace tvk
