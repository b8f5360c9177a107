/*
 * Answers questions about paths with the stat family of calls, and reads and writes through
 * descriptors kept in handle_. Both classes read at offsets through ReadAtOffset, whose pread
 * leaves the file position alone, while ReadNext and Append work at that position and move it.
 * PathState and State both fill their result through StateOf, so a state taken by path compares
 * with one taken from an open file, apart from pseudo, which only State sets. Errors carry errno
 * in the generic category.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/file_system.h"

namespace tvk {
namespace {

// Larger single reads gain nothing and Linux caps one read near 2 GiB anyway.
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;

// Call it right after the failed call, before anything else can change errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Reads count bytes at offset of the file, as many as there are.
TReadableFile::TRead ReadAtOffset(std::intptr_t handle, char* into, std::size_t count,
                                  std::uint64_t offset) {
  TReadableFile::TRead result;
  // One pread may deliver less than asked, so it goes on until count is reached: 3 GiB takes at
  // least three rounds, at offset, offset + 1 GiB and offset + 2 GiB.
  while (result.got < count) {
    const std::size_t want = std::min(count - result.got, MaxReadBytes);
    const ssize_t got =
        pread(Fd(handle), into + result.got, want, static_cast<off_t>(offset + result.got));
    if (got == 0) break;
    if (got < 0) {
      // A signal came before any byte was read; the same range is asked for again.
      if (errno == EINTR) continue;
      // Bytes from earlier rounds stay counted in got beside the error.
      result.error = LastError();
      break;
    }
    result.got += static_cast<std::size_t>(got);
  }
  return result;
}

}  // namespace

bool NamesExistingFile(const std::string& path) {
  struct stat info {};
  // stat follows links, so a dangling link names no file, while a FIFO or a device does.
  return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::error_code WhyNoExistingFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return LastError();
  if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  return {};
}

bool NameSameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0) {
    // Inode numbers are unique only within one device, so both must match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  // At least one path cannot be examined, so names are compared: with an ordinary folder a in /d,
  // "a/../new" and "new" both become /d/new there.
  std::error_code ignored;
  return std::filesystem::weakly_canonical(std::filesystem::absolute(a, ignored), ignored) ==
         std::filesystem::weakly_canonical(std::filesystem::absolute(b, ignored), ignored);
}

namespace {

// Leaves pseudo false, since struct stat does not tell the type of file system.
TFileState StateOf(const struct stat& info) {
  TFileState state;
  state.regular = S_ISREG(info.st_mode);
  state.device = static_cast<std::uint64_t>(info.st_dev);
  state.inode = static_cast<std::uint64_t>(info.st_ino);
  state.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
  state.modified =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return state;
}

}  // namespace

std::optional<TFileState> PathState(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return StateOf(info);
}

namespace {

// As the kernel's own limit on following links.
constexpr int MaxLinkHops = 40;

// A bare name has no parent and lies in the current folder: "/tmp/a" gives "/tmp", "a" gives ".".
std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : ".";
}

bool MayFollow(const std::filesystem::path& link, const struct stat& linkInfo) {
  struct stat folder {};
  if (stat(FolderOf(link).c_str(), &folder) != 0) return true;  // the open will say why
  // Both bits are needed. In a folder of mode 1777 owned by user 0, caller 1000 may follow links
  // of users 0 and 1000, but not one of user 1001.
  const bool protectedFolder = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !protectedFolder || linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid;
}

}  // namespace

std::string FollowLinks(const std::string& path, std::error_code& error) {
  error.clear();
  std::filesystem::path current(path);
  // Hop 0 looks at path itself, so 40 links may be followed and what the last one names is still
  // looked at; a 41st link ends in ELOOP.
  for (int hop = 0; hop <= MaxLinkHops; ++hop) {
    struct stat info {};
    // lstat describes a link at the last component instead of following it; links among the
    // folders before it are resolved by the system.
    if (lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) error = LastError();
      return current.string();
    }
    if (!S_ISLNK(info.st_mode)) return current.string();
    if (!MayFollow(current, info)) {
      error = std::make_error_code(std::errc::permission_denied);
      return path;
    }
    std::filesystem::path next = std::filesystem::read_symlink(current, error);
    if (error) return path;
    // A relative target counts from the link's folder, not the current one: /var/log/cur pointing
    // to app.1 gives /var/log/app.1.
    current = next.is_absolute() ? next : FolderOf(current) / next;
  }
  error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return path;
}

bool TrustedForCaller(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  if (stat(path.c_str(), &file) != 0) return false;
  if (stat(FolderOf(path).c_str(), &folder) != 0) return false;
  return (folder.st_mode & S_IWOTH) == 0 || file.st_uid == geteuid() ||
         file.st_uid == folder.st_uid;
}

std::size_t NameLimit(const std::string& folder) {
  const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on failure and when there is no fixed limit.
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

bool IsStandardStream(const std::string& path, int stream) {
  struct stat file {};
  struct stat standard {};
  // Compared by identity, so /dev/stdout matches stream 1, and so does the name of the file it is
  // redirected to. A closed stream matches nothing.
  return stat(path.c_str(), &file) == 0 && fstat(stream, &standard) == 0 &&
         file.st_dev == standard.st_dev && file.st_ino == standard.st_ino;
}

TReadableFile::TReadableFile(const std::string& path, std::error_code& error, bool nonBlocking) {
  // O_NONBLOCK stays on the descriptor: ReadNext on an empty FIFO that has a writer then returns
  // EAGAIN instead of waiting.
  handle_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0));
  error = handle_ < 0 ? LastError() : std::error_code();
}

TReadableFile TReadableFile::StandardInput() {
  TReadableFile input;
  input.handle_ = STDIN_FILENO;
  input.owned_ = false;
  return input;
}

// The source is left with -1, so its destructor closes nothing; owned_ goes along, so a moved
// standard input still stays open.
TReadableFile::TReadableFile(TReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(other.owned_) {}

TReadableFile::~TReadableFile() {
  if (handle_ >= 0 && owned_) close(Fd(handle_));
}

TReadableFile::TRead TReadableFile::ReadAt(char* into, std::size_t count,
                                           std::uint64_t offset) const {
  return ReadAtOffset(handle_, into, count, offset);
}

TReadableFile::TRead TReadableFile::ReadNext(char* into, std::size_t count) {
  for (;;) {
    const ssize_t got = read(Fd(handle_), into, std::min(count, MaxReadBytes));
    // A short read is returned as it is, so that a pipe's bytes are passed on as they come.
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno != EINTR) return {0, LastError()};
  }
}

std::uint64_t TReadableFile::Position() const {
  const off_t at = lseek(Fd(handle_), 0, SEEK_CUR);
  // A pipe cannot seek, so lseek fails.
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

namespace {

// The kernel's own file systems, where a file's size is a guess at most.
bool IsPseudoFileSystem(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<TFileState> TReadableFile::State() const {
  struct stat info {};
  if (fstat(Fd(handle_), &info) != 0) return std::nullopt;
  TFileState state = StateOf(info);
  state.pseudo = state.regular && IsPseudoFileSystem(Fd(handle_));
  return state;
}

std::string TScratchFile::Folder() {
  const char* folder = std::getenv("TMPDIR");
  // TMPDIR set to nothing counts as unset.
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

TScratchFile::TSpace TScratchFile::Space() {
  struct statfs info {};
  if (statfs(Folder().c_str(), &info) != 0) return {};
  // statfs counts in blocks, of f_bsize where f_frsize is 0: 1000 blocks of 4096 are 4096000
  // bytes.
  const std::uint64_t unit =
      static_cast<std::uint64_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
  TSpace space;
  // f_bavail leaves out the blocks reserved for the superuser.
  space.free = static_cast<std::uint64_t>(info.f_bavail) * unit;
  space.total = static_cast<std::uint64_t>(info.f_blocks) * unit;
  const unsigned long type = static_cast<unsigned long>(info.f_type);
  space.inMemory = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
  return space;
}

// Unlinked from the start where the file system can (O_TMPFILE), else at
// once after it is made: nothing of the log it holds is left on the disk.
TScratchFile::TScratchFile(std::error_code& error) {
  const std::string folder = Folder();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean that O_TMPFILE is not supported here; others, such as a full disk or a
  // missing folder, would stop mkostemp too and are reported.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = folder + "/.tvk-scratch-XXXXXX";
    // mkostemp writes the chosen name into pattern, which unlink then needs. The open descriptor
    // keeps the file alive without a name.
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  error = fd < 0 ? LastError() : std::error_code();
  handle_ = fd;
}

TScratchFile::~TScratchFile() {
  if (handle_ >= 0) close(Fd(handle_));
}

std::error_code TScratchFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes at the file position, which stays at the end because ReadAt does not move it.
    const ssize_t written = write(Fd(handle_), bytes.data(), std::min(bytes.size(), MaxReadBytes));
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes nothing counts as a full disk; trying again could loop for ever.
      return written < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
    }
  }
  return {};
}

TReadableFile::TRead TScratchFile::ReadAt(char* into, std::size_t count,
                                          std::uint64_t offset) const {
  return ReadAtOffset(handle_, into, count, offset);
}

}  // namespace tvk
