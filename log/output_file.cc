#include "log/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowCreateError(const std::string& path, int errnum) {
  throw TRunError("Cannot create file \"" + FullPath(path) + "\". " + SystemErrorText(errnum));
}

[[noreturn]] void ThrowWriteError() { throw TRunError("Stream write error"); }

// The file a symlink finally names, so that the rename replaces the file and
// keeps the link; the path itself when it is no link or names nothing.
std::string ResolvedTarget(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  std::vector<char> resolved(PATH_MAX + 1);
  if (realpath(path.c_str(), resolved.data()) == nullptr) return path;
  return resolved.data();
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

TOutputFile::TOutputFile(const std::string& path) : path_(path), target_(ResolvedTarget(path)) {
  struct stat info {};
  if (stat(target_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      OpenDirect();
      return;
    }
    OpenTemporary(true, info.st_mode & 07777, info.st_uid, info.st_gid);
    return;
  }
  if (errno != ENOENT) ThrowCreateError(path_, errno);
  OpenTemporary(false, 0666 & ~CurrentUmask(), 0, 0);
}

TOutputFile::~TOutputFile() { Discard(); }

void TOutputFile::OpenDirect() {
  fd_ = open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) ThrowCreateError(path_, errno);
}

void TOutputFile::OpenTemporary(bool replacing, unsigned mode, unsigned owner, unsigned group) {
  const std::filesystem::path target(target_);
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  if (!target.has_filename()) ThrowCreateError(path_, EISDIR);
  std::string name = ".";
  name.append(target.filename().string()).append(".tvk-XXXXXX");
  std::string pattern = (directory / name).string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // A missing directory or a path through a non-directory gives the same
    // cause as creating the target itself would.
    ThrowCreateError(path_, errno);
  }
  fd_ = fd;
  temporary_ = pattern;
  replacing_ = replacing;
  if (replacing && geteuid() == 0) {
    // Only root can give the file to its old owner; others keep their own.
    if (fchown(fd_, owner, group) != 0) {
      // The content matters more than the owner: go on as the caller.
    }
  }
  if (fchmod(fd_, mode) != 0) {
    const int errnum = errno;
    Discard();
    ThrowCreateError(path_, errnum);
  }
}

void TOutputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      ThrowWriteError();
    }
  }
}

void TOutputFile::Commit() {
  if (temporary_.empty()) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) ThrowWriteError();
    return;
  }
  // When an existing file is replaced its old content must not be lost to a
  // crash between the rename and the write-back of the new content.
  if (replacing_ && fsync(fd_) != 0) ThrowWriteError();
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) ThrowWriteError();
  if (rename(temporary_.c_str(), target_.c_str()) != 0) ThrowCreateError(path_, errno);
  temporary_.clear();
}

void TOutputFile::Discard() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace tvk
