/*
 * Carries out output writing with POSIX calls on file descriptors. Plan settles the target, its
 * folder and the mode, and the later calls act on that plan: OpenDirect for what is not a regular
 * file, CreateTemporary for the rest. Failures after planning come back as error codes taken from
 * errno, while Plan and CheckOutputPath throw. CheckOutputPath makes similar checks on the path
 * without creating anything.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>

#include "base/file_system.h"
#include "base/output_file.h"
#include "base/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowCreateError(const std::string& path, int errnum) {
  ThrowFileError("Cannot create file", path, std::error_code(errnum, std::generic_category()));
}

// A bare name such as "out.log" has an empty parent path, which stat and open would refuse, so it
// becomes ".".
std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : ".";
}

// The file that gets the content, its links followed as FollowLinks says.
// Throws the create error open would give.
std::string ResolveTarget(const std::string& path) {
  std::error_code error;
  std::string target = FollowLinks(path, error);
  if (error) ThrowCreateError(path, error.value());
  return target;
}

// umask can only be read by setting it, so the old mask is put back at once.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The system calls behind TOutputFile, on file descriptors.
class TPosixOutputCalls : public TOutputCalls {
 public:
  TPlan Plan(const std::string& path, std::uint32_t newFileMode) override {
    TPlan plan;
    plan.target = ResolveTarget(path);
    const std::filesystem::path file(plan.target);
    plan.folder = FolderOf(file).string();
    plan.fileName = file.has_filename() ? file.filename().string() : "";
    struct stat info {};
    if (stat(plan.target.c_str(), &info) == 0) {
      // A directory also counts as direct here; opening it for writing in OpenDirect then fails
      // with EISDIR.
      if (!S_ISREG(info.st_mode)) {
        plan.direct = true;
        return plan;
      }
      plan.replacing = true;
      plan.mode = info.st_mode & 07777;
      plan.owner = info.st_uid;
      plan.group = info.st_gid;
    } else if (errno != ENOENT) {
      ThrowCreateError(path, errno);
    } else {
      // fchmod ignores the umask, so it is taken off here: 0666 under a umask of 022 gives 0644.
      plan.mode = newFileMode & ~CurrentUmask();
    }
    if (plan.fileName.empty()) ThrowCreateError(path, EISDIR);
    // pathconf gives -1 both for no limit and for a failure such as a missing folder; NAME_MAX
    // stands in, and a missing folder is then reported by CreateTemporary.
    const long maxName = pathconf(plan.folder.c_str(), _PC_NAME_MAX);
    plan.nameLimit = maxName > 0 ? static_cast<std::size_t>(maxName) : NAME_MAX;
    return plan;
  }

  std::error_code OpenDirect(const TPlan& plan, THandle& handle) override {
    const int fd =
        open(plan.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return LastError();
    handle = fd;
    return {};
  }

  // A missing folder or a path through a non-folder gives the same cause
  // as creating the target itself would.
  std::error_code CreateTemporary(const TPlan& plan, std::string& name, THandle& handle) override {
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return LastError();
    // Only root can give the file to its old owner; others keep their own.
    // The content matters more than the owner: a refusal is no failure.
    if (plan.replacing && geteuid() == 0 && fchown(fd, plan.owner, plan.group) != 0) {
    }
    // mkostemp makes the file 0600, so the planned mode must be set. It comes after fchown, which
    // may clear the set-user-ID and set-group-ID bits.
    if (fchmod(fd, static_cast<mode_t>(plan.mode)) != 0) {
      // Taken before close and unlink, which may overwrite errno.
      const std::error_code error = LastError();
      close(fd);
      unlink(name.c_str());
      return error;
    }
    handle = fd;
    return {};
  }

  std::error_code Write(THandle handle, std::string_view bytes) override {
    // write may take only part: of 10 bytes with 4 written, the next round offers the other 6. A
    // result of 0 counts as an I/O error, since repeating it might never end.
    while (!bytes.empty()) {
      const ssize_t written = write(static_cast<int>(handle), bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        return written < 0 ? LastError() : std::make_error_code(std::errc::io_error);
      }
    }
    return {};
  }

  // A file system that cannot do this leaves all the work to the sync.
  void StartWriteBack(THandle handle, std::uint64_t from, std::uint64_t count) override {
    sync_file_range(static_cast<int>(handle), static_cast<off_t>(from), static_cast<off_t>(count),
                    SYNC_FILE_RANGE_WRITE);
  }

  std::error_code Sync(THandle handle) override {
    return fsync(static_cast<int>(handle)) == 0 ? std::error_code() : LastError();
  }

  std::error_code Close(THandle handle) override {
    return close(static_cast<int>(handle)) == 0 ? std::error_code() : LastError();
  }

  std::error_code Rename(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
  }

  void Remove(const std::string& name) noexcept override { unlink(name.c_str()); }

  std::error_code SyncFolder(const std::string& folder) override {
    // The new name lives in the folder, not in the file, so the folder itself is opened and
    // synced.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastError();
    const std::error_code error = fsync(fd) == 0 ? std::error_code() : LastError();
    close(fd);
    return error;
  }

 private:
  static std::error_code LastError() { return std::error_code(errno, std::generic_category()); }
};

}  // namespace

void CheckOutputPath(const std::string& path) {
  const std::string target = ResolveTarget(path);
  struct stat info {};
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) ThrowCreateError(path, EISDIR);
    return;
  }
  // Only a missing target goes on to the folder checks; other causes, such as a denied search, are
  // reported as they are.
  if (errno != ENOENT) ThrowCreateError(path, errno);
  const std::filesystem::path file(target);
  if (!file.has_filename()) ThrowCreateError(path, EISDIR);
  if (stat(FolderOf(file).c_str(), &info) != 0) ThrowCreateError(path, errno);
  if (!S_ISDIR(info.st_mode)) ThrowCreateError(path, ENOTDIR);
}

TOutputCalls& SystemOutputCalls() {
  static TPosixOutputCalls calls;
  return calls;
}

}  // namespace tvk
