#include "app/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "app/run_error.h"

namespace tvk {
namespace {

constexpr std::size_t BufferBytes = 64 * 1024;
constexpr std::string_view LineBreak = "\r\n";

// One standard stream. The mutex guards every member; a failed write is
// remembered so that later writes and the final flush report it too.
class TStreamWriter {
 public:
  TStreamWriter(int fd, std::string_view name, bool bufferWhenRedirected)
      : fd_(fd), name_(name), buffered_(bufferWhenRedirected && !isatty(fd)) {}

  void WriteLine(std::string_view text) {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    if (!buffered_) {
      std::string line;
      line.reserve(text.size() + LineBreak.size());
      line.append(text).append(LineBreak);
      WriteAllLocked(line);
      return;
    }
    AppendLocked(text);
    AppendLocked(LineBreak);
  }

  void WriteBytes(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    AppendLocked(bytes);
    if (!buffered_) FlushLocked();
  }

  void Flush() {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    FlushLocked();
  }

 private:
  void AppendLocked(std::string_view bytes) {
    if (pending_.size() + bytes.size() > BufferBytes) FlushLocked();
    if (bytes.size() >= BufferBytes) {
      WriteAllLocked(bytes);
      return;
    }
    pending_.append(bytes);
  }

  void FlushLocked() {
    if (pending_.empty()) return;
    std::string out;
    out.swap(pending_);
    WriteAllLocked(out);
    out.clear();
    pending_.swap(out);  // keeps the buffer's capacity for the next lines
  }

  void WriteAllLocked(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = write(fd_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd waitFor{fd_, POLLOUT, 0};
        poll(&waitFor, 1, -1);
      } else {
        failedErrno_ = written < 0 ? errno : EIO;
        pending_.clear();
        ThrowIfFailedLocked();
      }
    }
  }

  void ThrowIfFailedLocked() const {
    if (failedErrno_ != 0) {
      throw TRunError("Cannot write " + name_ + ". " + SystemErrorText(failedErrno_));
    }
  }

  std::mutex mutex_;
  const int fd_;
  const std::string name_;
  const bool buffered_;
  std::string pending_;
  int failedErrno_ = 0;
};

// Standard error is never buffered: its lines are meant to be seen at once.
struct TConsole {
  TStreamWriter output{STDOUT_FILENO, "standard output", true};
  TStreamWriter error{STDERR_FILENO, "standard error", false};
  std::mutex routeMutex;  // guards messageStream
  TConsoleStream messageStream = TConsoleStream::Output;

  TStreamWriter& Stream(TConsoleStream stream) {
    return stream == TConsoleStream::Output ? output : error;
  }
};

TConsole& Console() {
  static TConsole console;
  return console;
}

TConsoleStream MessageStream() {
  TConsole& console = Console();
  std::lock_guard lock(console.routeMutex);
  return console.messageStream;
}

}  // namespace

void SetMessageStream(TConsoleStream stream) {
  TConsole& console = Console();
  std::lock_guard lock(console.routeMutex);
  console.messageStream = stream;
}

void WriteConsoleLine(std::string_view text) { WriteConsoleLine(MessageStream(), text); }

void WriteConsoleLine(TConsoleStream stream, std::string_view text) {
  Console().Stream(stream).WriteLine(text);
}

void WriteConsoleBytes(TConsoleStream stream, std::string_view bytes) {
  Console().Stream(stream).WriteBytes(bytes);
}

void FlushConsole() {
  Console().error.Flush();
  Console().output.Flush();
}

}  // namespace tvk
