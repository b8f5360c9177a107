#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/follow_input.h"
#include "base/run_error.h"

namespace tvk {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// A pipe that Interrupt writes a byte to, so that a poll returns.
class TStopPipe {
 public:
  TStopPipe() {
    if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw TRunError("Cannot follow the input. " + SystemErrorText(LastError()));
    }
  }
  ~TStopPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  TStopPipe(const TStopPipe&) = delete;
  TStopPipe& operator=(const TStopPipe&) = delete;

  int ReadEnd() const { return ends_[0]; }
  void Signal() const {
    const char byte = 1;
    // A full pipe already says what this byte would.
    [[maybe_unused]] const ssize_t written = write(ends_[1], &byte, 1);
  }
  void Drain() const {
    char bytes[64];
    while (read(ends_[0], bytes, sizeof(bytes)) > 0) {
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

class TPosixFollowInput : public TFollowInput {
 public:
  // A stream: fd is read to its end and not closed here unless owned.
  TPosixFollowInput(int fd, bool owned, std::string path, bool followed)
      : fd_(fd), owned_(owned), path_(std::move(path)), followed_(followed) {
    if (followed_) Identify();
  }
  ~TPosixFollowInput() override { CloseFd(); }

  TRead Read(char* buffer, std::size_t size) override {
    // A stream is read only when it has something (or has ended), so that
    // the read never blocks the thread past an Interrupt.
    if (!followed_) {
      pollfd polled{fd_, POLLIN, 0};
      if (poll(&polled, 1, 0) == 0) return {};
    }
    for (;;) {
      const ssize_t got = read(fd_, buffer, size);
      if (got > 0) {
        offset_ += static_cast<std::uint64_t>(got);
        return {static_cast<std::size_t>(got), false};
      }
      if (got == 0) return {0, !followed_};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      ThrowFileError("Cannot read file", path_.empty() ? "-" : path_, LastError());
    }
  }

  void Wait(std::chrono::milliseconds atMost) override {
    pollfd polled[2] = {{stop_.ReadEnd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    const int timeout = followed_ ? static_cast<int>(atMost.count()) : -1;
    if (poll(polled, followed_ ? 1 : 2, timeout) > 0 && (polled[0].revents & POLLIN) != 0) {
      stop_.Drain();
    }
  }

  void Interrupt() override { stop_.Signal(); }

  TChange Check() override {
    if (!followed_) return TChange::None;
    struct stat named {};
    if (stat(path_.c_str(), &named) != 0) return TChange::None;
    if (named.st_dev != device_ || named.st_ino != inode_) return TChange::Rotated;
    struct stat open {};
    if (fstat(fd_, &open) == 0 && static_cast<std::uint64_t>(open.st_size) < offset_) {
      return TChange::CutShort;
    }
    return TChange::None;
  }

  bool Reopen() override {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    CloseFd();
    fd_ = fd;
    owned_ = true;
    offset_ = 0;
    Identify();
    return true;
  }

  void Rewind() override {
    if (lseek(fd_, 0, SEEK_SET) == 0) offset_ = 0;
  }

  std::string Name() const override { return path_.empty() ? std::string() : FullPath(path_); }

  void SkipToEnd() {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end > 0) offset_ = static_cast<std::uint64_t>(end);
  }

 private:
  void Identify() {
    struct stat open {};
    if (fstat(fd_, &open) != 0) return;
    device_ = open.st_dev;
    inode_ = open.st_ino;
  }

  void CloseFd() {
    if (owned_ && fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_;
  bool owned_;
  const std::string path_;
  const bool followed_;  // a regular file followed by its name
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t offset_ = 0;  // bytes read of the open file
  TStopPipe stop_;
};

}  // namespace

bool TFollowInput::Supported() { return true; }

std::unique_ptr<TFollowInput> TFollowInput::StandardInput() {
  return std::make_unique<TPosixFollowInput>(STDIN_FILENO, false, std::string(), false);
}

std::unique_ptr<TFollowInput> TFollowInput::File(const std::string& path, bool fromStart) {
  // A FIFO is opened as cat opens one, waiting for its writer: opened
  // without one, its first read would be its end.
  struct stat named {};
  const bool fifo = stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (fifo ? 0 : O_NONBLOCK));
  if (fd < 0) ThrowFileError("Cannot open file", path, LastError());
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!regular && S_ISDIR(info.st_mode)) {
    close(fd);
    ThrowFileError("Cannot open file", path, std::make_error_code(std::errc::is_a_directory));
  }
  auto input = std::make_unique<TPosixFollowInput>(fd, true, path, regular);
  if (regular && !fromStart) input->SkipToEnd();
  return input;
}

}  // namespace tvk
