#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/file_system.h"

namespace tvk {
namespace {

// Larger single reads gain nothing and Linux caps one read near 2 GiB anyway.
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;

std::error_code LastError() { return {errno, std::generic_category()}; }

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

bool NamesExistingFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool NameSameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  std::error_code ignored;
  return std::filesystem::weakly_canonical(std::filesystem::absolute(a, ignored), ignored) ==
         std::filesystem::weakly_canonical(std::filesystem::absolute(b, ignored), ignored);
}

TReadableFile::TReadableFile(const std::string& path, std::error_code& error) {
  handle_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  error = handle_ < 0 ? LastError() : std::error_code();
}

TReadableFile TReadableFile::StandardInput() {
  TReadableFile input;
  input.handle_ = STDIN_FILENO;
  input.owned_ = false;
  return input;
}

TReadableFile::TReadableFile(TReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(other.owned_) {}

TReadableFile::~TReadableFile() {
  if (handle_ >= 0 && owned_) close(Fd(handle_));
}

std::uint64_t TReadableFile::PromisedSize() const {
  struct stat info {};
  if (fstat(Fd(handle_), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::uint64_t>(info.st_size);
  }
  return 0;
}

TReadableFile::TRead TReadableFile::ReadAt(char* into, std::size_t count,
                                           std::uint64_t offset) const {
  TRead result;
  while (result.got < count) {
    const std::size_t want = std::min(count - result.got, MaxReadBytes);
    const ssize_t got =
        pread(Fd(handle_), into + result.got, want, static_cast<off_t>(offset + result.got));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      result.error = LastError();
      break;
    }
    result.got += static_cast<std::size_t>(got);
  }
  return result;
}

TReadableFile::TRead TReadableFile::ReadNext(char* into, std::size_t count) {
  for (;;) {
    const ssize_t got = read(Fd(handle_), into, std::min(count, MaxReadBytes));
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno != EINTR) return {0, LastError()};
  }
}

std::error_code TReadableFile::SeekTo(std::uint64_t offset) {
  if (lseek(Fd(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return LastError();
  return {};
}

}  // namespace tvk
