#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_lock.h"
#include "base/file_system.h"
#include "base/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowOpenError(const std::string& path, std::error_code error) {
  ThrowFileError("Cannot create file", path, error);
}

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

// O_NOFOLLOW: the last step was followed by FollowLinks' rules; one swapped
// in since is refused. O_NONBLOCK: a FIFO in its place cannot make us wait.
std::intptr_t TFileLock::Open(const std::string& path) {
  std::error_code error;
  const std::string target = FollowLinks(path, error);
  if (error) ThrowOpenError(path, error);
  const int fd =
      open(target.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) ThrowOpenError(path, LastError());
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw TRunError("Cannot lock file \"" + FullPath(path) + "\". It is not a regular file");
  }
  return fd;
}

bool TFileLock::TryLock(std::intptr_t handle, const std::string& path) {
  for (;;) {
    if (flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) ThrowFileError("Cannot lock file", path, LastError());
  }
}

// Closing releases the lock.
void TFileLock::Close(std::intptr_t handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace tvk
