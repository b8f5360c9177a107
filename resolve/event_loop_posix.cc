// The event loop's Linux side: an eventfd as the wake-up, poll for the wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/run_error.h"
#include "resolve/event_loop_platform.h"

namespace tvk {
namespace {

int Descriptor(std::uint64_t handle) { return static_cast<int>(handle); }

}  // namespace

TWakeSignal::TWakeSignal() {
  const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (descriptor < 0) throw TRunError("Cannot start the event loop. " + SystemErrorText(errno));
  readEnd_ = writeEnd_ = static_cast<std::uint64_t>(descriptor);
}

TWakeSignal::~TWakeSignal() { close(Descriptor(readEnd_)); }

void TWakeSignal::Raise() {
  const std::uint64_t one = 1;
  // A full counter (never reached) or an interruption still leaves the
  // signal raised or raises it again: nothing to handle.
  while (write(Descriptor(writeEnd_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TWakeSignal::Clear() {
  std::uint64_t count = 0;
  while (read(Descriptor(readEnd_), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool TWakeSignal::Wait(std::vector<TPolledSocket>& sockets, std::chrono::milliseconds atMost) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size() + 1);
  polled.push_back({Descriptor(readEnd_), POLLIN, 0});
  for (const TPolledSocket& socket : sockets) {
    const short events =
        static_cast<short>((socket.read ? POLLIN : 0) | (socket.write ? POLLOUT : 0));
    polled.push_back({Descriptor(socket.socket), events, 0});
  }
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  if (poll(polled.data(), polled.size(), timeout) < 0) {
    // A signal's interruption is an early end of the wait, as a wake-up.
    if (errno == EINTR) return false;
    throw TRunError("Cannot wait for events. " + SystemErrorText(errno));
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short seen = polled[i + 1].revents;
    sockets[i].seen.readable = (seen & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].seen.writable = (seen & POLLOUT) != 0;
  }
  return (polled[0].revents & POLLIN) != 0;
}

}  // namespace tvk
