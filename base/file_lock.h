// An exclusive lock held on a lock file, for runs that share a file they
// all update; the system's calls are made only in file_lock_<platform>.cc.
// Main thread.
#pragma once

#include <cstdint>
#include <string>

namespace tvk {

class TFileLock {
 public:
  // Opens path, creating it (empty) if needed, and waits until this process
  // holds the lock. Throws TRunError "Cannot create file "<full path>".
  // <system text>" when the file cannot be opened or locked.
  explicit TFileLock(const std::string& path);
  // Releases the lock; the file stays, for the next run to lock.
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  std::intptr_t handle_ = -1;  // the system's handle; a file descriptor on POSIX
};

}  // namespace tvk
