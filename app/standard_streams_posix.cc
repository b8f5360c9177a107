/*
 * Maps each stream to its file descriptor, then queries or writes it. Write errors are returned as
 * errno values in the generic category, the form that IsClosedPipe compares with.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "app/standard_streams.h"

namespace tvk {
namespace {

int Fd(TConsoleStream stream) {
  return stream == TConsoleStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(TConsoleStream stream) { return isatty(Fd(stream)) == 1; }

std::size_t TerminalColumns(TConsoleStream stream) {
  winsize size{};
  if (ioctl(Fd(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::error_code WriteAll(TConsoleStream stream, std::string_view bytes) {
  const int fd = Fd(stream);
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      // A write may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream left non-blocking by whoever started us: wait until it drains.
      pollfd waitFor{fd, POLLOUT, 0};
      // The result is not needed: the next write reports what is wrong, if anything.
      poll(&waitFor, 1, -1);
    } else {
      // A write that returns 0 sets no errno, so EIO stands in.
      return {written < 0 ? errno : EIO, std::generic_category()};
    }
  }
  return {};
}

bool IsClosedPipe(std::error_code error) {
  return error == std::error_code(EPIPE, std::generic_category());
}

}  // namespace tvk
