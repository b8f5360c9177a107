#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_lock.h"
#include "base/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowLockError(const std::string& path, int errnum) {
  ThrowFileError("Cannot create file", path, std::error_code(errnum, std::generic_category()));
}

}  // namespace

TFileLock::TFileLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) ThrowLockError(path, errno);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int errnum = errno;
    close(fd);
    ThrowLockError(path, errnum);
  }
  handle_ = fd;
}

// Closing releases the lock.
TFileLock::~TFileLock() { close(static_cast<int>(handle_)); }

}  // namespace tvk
