#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/run_error.h"
#include "base/signals.h"
#include "log/output_file.h"

namespace tvk {
namespace {

// As the kernel's own limit on following links.
constexpr int MaxLinkHops = 40;
constexpr std::string_view TemporaryMark = ".tvk-XXXXXX";

[[noreturn]] void ThrowCreateError(const std::string& path, int errnum) {
  ThrowFileError("Cannot create file", path, std::error_code(errnum, std::generic_category()));
}

[[noreturn]] void ThrowWriteError() { throw TRunError("Stream write error"); }

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : ".";
}

// A link in a sticky folder that anyone may write to is followed only when
// it belongs to the caller or to the folder's owner, as a kernel that
// protects symlinks rules: otherwise another user could point it at a file
// of ours and have us replace that file.
bool MayFollow(const std::filesystem::path& link, const struct stat& linkInfo) {
  struct stat folder {};
  if (stat(FolderOf(link).c_str(), &folder) != 0) return true;  // the open will say why
  const bool protectedFolder = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !protectedFolder || linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid;
}

std::filesystem::path ReadLink(const std::filesystem::path& link, const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length < 0) ThrowCreateError(path, errno);
  target.resize(static_cast<std::size_t>(length));
  const std::filesystem::path next(target);
  return next.is_absolute() ? next : FolderOf(link) / next;
}

// The file that gets the content: the path itself, or the file its chain of
// links ends at, as a shell's redirect would follow them, a dangling link
// included (its file is created). Throws the create error open would give.
std::string ResolveTarget(const std::string& path) {
  std::filesystem::path current(path);
  for (int hop = 0; hop <= MaxLinkHops; ++hop) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current.string();
      ThrowCreateError(path, errno);
    }
    if (!S_ISLNK(info.st_mode)) return current.string();
    if (!MayFollow(current, info)) ThrowCreateError(path, EACCES);
    current = ReadLink(current, path);
  }
  ThrowCreateError(path, ELOOP);
}

// Where the target's content goes, and whether the name has a file part.
struct TTargetPlace {
  std::filesystem::path directory;
  std::string fileName;
};

TTargetPlace PlaceOf(const std::string& target) {
  const std::filesystem::path file(target);
  return {FolderOf(file), file.has_filename() ? file.filename().string() : ""};
}

std::uint64_t NameHash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

// ".<name>.tvk-XXXXXX" beside the target, so that what a killed run leaves
// is easy to find; ".<hash of the name>.tvk-XXXXXX" where that would be too
// long a name for the folder.
std::string TemporaryPattern(const TTargetPlace& place) {
  const long maxName = pathconf(place.directory.c_str(), _PC_NAME_MAX);
  const std::size_t limit = maxName > 0 ? static_cast<std::size_t>(maxName) : NAME_MAX;
  std::string stem = place.fileName;
  if (1 + stem.size() + TemporaryMark.size() > limit) {
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(NameHash(stem)));
    stem = hex;
  }
  return (place.directory / ("." + stem + std::string(TemporaryMark))).string();
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

struct TOutputFile::TState {
  TState(const std::string& path, std::string target) : path(path), target(std::move(target)) {}
  ~TState() { Discard(); }

  void OpenDirect() {
    fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) ThrowCreateError(path, errno);
  }

  void OpenTemporary(bool replacingFile, mode_t mode, uid_t owner, gid_t group) {
    const TTargetPlace place = PlaceOf(target);
    if (place.fileName.empty()) ThrowCreateError(path, EISDIR);
    std::string pattern = TemporaryPattern(place);
    {
      // Created and registered for removal as one step: a signal in
      // between would leave the file behind.
      const TTerminatingSignalsHeld held;
      fd = mkostemp(pattern.data(), O_CLOEXEC);
      // A missing directory or a path through a non-directory gives the
      // same cause as creating the target itself would.
      if (fd < 0) ThrowCreateError(path, errno);
      temporary = pattern;
      removeOnSignal.emplace(temporary);
    }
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
    removeOnSignal.reset();
  }

  const std::string path;    // as given, for messages
  const std::string target;  // the file that ends up with the content
  std::string temporary;     // empty when writing the target directly
  std::optional<TRemoveOnTerminatingSignal> removeOnSignal;  // while temporary exists
  int fd = -1;
  bool replacing = false;  // an existing regular file is being replaced
  off_t written = 0;       // bytes written so far
};

void CheckOutputPath(const std::string& path) {
  const std::string target = ResolveTarget(path);
  struct stat info {};
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) ThrowCreateError(path, EISDIR);
    return;
  }
  if (errno != ENOENT) ThrowCreateError(path, errno);
  const TTargetPlace place = PlaceOf(target);
  if (place.fileName.empty()) ThrowCreateError(path, EISDIR);
  if (stat(place.directory.c_str(), &info) != 0) ThrowCreateError(path, errno);
  if (!S_ISDIR(info.st_mode)) ThrowCreateError(path, ENOTDIR);
}

TOutputFile::TOutputFile(const std::string& path)
    : state_(std::make_unique<TState>(path, ResolveTarget(path))) {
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
  state.removeOnSignal.reset();
}

}  // namespace tvk
