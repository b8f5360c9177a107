// An exclusive lock held on a lock file, for runs that share a file they
// all update. The lock file is opened as an output is (its links followed
// by the same rules, its last step never a link, a regular file) and taken
// without waiting on the system: a run tries again every tenth of a second,
// says once that it waits, and gives up after a bound, so that a run held
// by another (stopped with Ctrl-Z, say) never hangs. file_lock.cc holds the
// waiting; the system's calls are made only in file_lock_<platform>.cc.
// Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tvk {

struct TLockWait {
  std::chrono::milliseconds bound{std::chrono::seconds(60)};
  // Called once, when the lock is found held by another.
  std::function<void()> onWait;
};

class TFileLock {
 public:
  // Opens path, creating it empty (mode 0600) if needed, and takes the lock.
  // Throws TRunError "Cannot create file "<full path>". <system text>" when
  // it cannot be opened, "Cannot lock file "<full path>". <why>" when it is
  // no regular file or another run holds it past the bound.
  explicit TFileLock(const std::string& path, const TLockWait& wait = {});
  // Releases the lock; the file stays, for the next run to lock.
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Opens (and creates) the lock file as the constructor would, and lets
  // it go at once: a run can tell before its work that it will be able to.
  static void Prepare(const std::string& path);

 private:
  // The platform's: opens the file; tries the lock once.
  static std::intptr_t Open(const std::string& path);
  static bool TryLock(std::intptr_t handle, const std::string& path);
  static void Close(std::intptr_t handle) noexcept;

  std::intptr_t handle_ = -1;  // the system's handle; a file descriptor on POSIX
};

}  // namespace tvk
