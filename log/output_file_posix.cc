#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/run_error.h"
#include "log/output_file.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowCreateError(const std::string& path, int errnum) {
  ThrowFileError("Cannot create file", path, std::error_code(errnum, std::generic_category()));
}

[[noreturn]] void ThrowWriteError() { throw TRunError("Stream write error"); }

// The file a symlink finally names, so that the rename replaces the file and
// keeps the link; the path itself when it is no link or names nothing.
std::string ResolvedTarget(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// Where the file's content goes, and whether the name has a file part at all.
struct TTargetPlace {
  std::filesystem::path directory;
  bool hasFileName;
};

TTargetPlace PlaceOf(const std::string& target) {
  const std::filesystem::path file(target);
  return {file.has_parent_path() ? file.parent_path() : ".", file.has_filename()};
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

struct TOutputFile::TState {
  explicit TState(const std::string& path) : path(path), target(ResolvedTarget(path)) {}
  ~TState() { Discard(); }

  void OpenDirect() {
    fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) ThrowCreateError(path, errno);
  }

  void OpenTemporary(bool replacingFile, mode_t mode, uid_t owner, gid_t group) {
    const TTargetPlace place = PlaceOf(target);
    if (!place.hasFileName) ThrowCreateError(path, EISDIR);
    std::string name = ".";
    name.append(std::filesystem::path(target).filename().string()).append(".tvk-XXXXXX");
    std::string pattern = (place.directory / name).string();
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    // A missing directory or a path through a non-directory gives the same
    // cause as creating the target itself would.
    if (fd < 0) ThrowCreateError(path, errno);
    temporary = pattern;
    replacing = replacingFile;
    if (replacing && geteuid() == 0) {
      // Only root can give the file to its old owner; others keep their own.
      if (fchown(fd, owner, group) != 0) {
        // The content matters more than the owner: go on as the caller.
      }
    }
    if (fchmod(fd, mode) != 0) {
      const int errnum = errno;
      Discard();
      ThrowCreateError(path, errnum);
    }
  }

  void CloseOrThrow() {
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) ThrowWriteError();
  }

  void Discard() noexcept {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!temporary.empty()) unlink(temporary.c_str());
    temporary.clear();
  }

  const std::string path;    // as given, for messages
  const std::string target;  // the file that ends up with the content
  std::string temporary;     // empty when writing the target directly
  int fd = -1;
  bool replacing = false;  // an existing regular file is being replaced
  off_t written = 0;       // bytes written so far
};

void CheckOutputPath(const std::string& path) {
  const std::string target = ResolvedTarget(path);
  struct stat info {};
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) ThrowCreateError(path, EISDIR);
    return;
  }
  if (errno != ENOENT) ThrowCreateError(path, errno);
  const TTargetPlace place = PlaceOf(target);
  if (!place.hasFileName) ThrowCreateError(path, EISDIR);
  if (stat(place.directory.c_str(), &info) != 0) ThrowCreateError(path, errno);
  if (!S_ISDIR(info.st_mode)) ThrowCreateError(path, ENOTDIR);
}

TOutputFile::TOutputFile(const std::string& path) : state_(std::make_unique<TState>(path)) {
  struct stat info {};
  if (stat(state_->target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      state_->OpenDirect();
      return;
    }
    state_->OpenTemporary(true, info.st_mode & 07777, info.st_uid, info.st_gid);
    return;
  }
  if (errno != ENOENT) ThrowCreateError(path, errno);
  state_->OpenTemporary(false, 0666 & ~CurrentUmask(), 0, 0);
}

TOutputFile::~TOutputFile() = default;

void TOutputFile::Write(std::string_view bytes) {
  const off_t from = state_->written;
  while (!bytes.empty()) {
    const ssize_t written = write(state_->fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      state_->written += written;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      ThrowWriteError();
    }
  }
  // Only starts the write-back; the fsync in Commit still waits for it. A
  // file system that cannot do this leaves all the work to that fsync.
  if (state_->replacing) {
    sync_file_range(state_->fd, from, state_->written - from, SYNC_FILE_RANGE_WRITE);
  }
}

void TOutputFile::Commit() {
  TState& state = *state_;
  if (state.temporary.empty()) {
    state.CloseOrThrow();
    return;
  }
  // When an existing file is replaced its old content must not be lost to a
  // crash between the rename and the write-back of the new content.
  if (state.replacing && fsync(state.fd) != 0) ThrowWriteError();
  state.CloseOrThrow();
  if (rename(state.temporary.c_str(), state.target.c_str()) != 0) {
    ThrowCreateError(state.path, errno);
  }
  state.temporary.clear();
}

}  // namespace tvk
