/*
 * Keeps one descriptor open for appending, together with the path it was opened by, which Reopen
 * and the error messages use.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/append_file.h"
#include "base/run_error.h"

namespace tvk {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

int OpenForAppending(const std::string& path) {
  // With O_APPEND the system moves to the current end before each write, so bytes that others have
  // added meanwhile are not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) ThrowFileError("Cannot create file", path, LastError());
  return fd;
}

}  // namespace

struct TAppendFile::TState {
  std::string path;
  int fd = -1;
};

TAppendFile::TAppendFile(const std::string& path) : state_(std::make_unique<TState>()) {
  state_->path = path;
  state_->fd = OpenForAppending(path);
}

TAppendFile::~TAppendFile() {
  if (state_->fd >= 0) close(state_->fd);
}

void TAppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(state_->fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes leaves errno unset, so it is reported as a full disk.
      const std::error_code error =
          written < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
      ThrowFileError("Stream write error in file", state_->path, error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TAppendFile::Reopen() {
  // Opened before the old one is closed: if this throws, state_->fd is still valid.
  const int fd = OpenForAppending(state_->path);
  close(state_->fd);
  state_->fd = fd;
}

}  // namespace tvk
