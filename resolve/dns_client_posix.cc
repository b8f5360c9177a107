// The DNS client's POSIX side: poll for its sockets.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/run_error.h"
#include "resolve/dns_client_platform.h"

namespace tvk {

void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (const TSocketWait& socket : sockets) {
    const short events = static_cast<short>((socket.read ? POLLIN : 0) | (socket.write ? POLLOUT : 0));
    polled.push_back({static_cast<int>(socket.socket), events, 0});
  }
  // To poll a negative timeout means no limit, so a time already past becomes 0 and only looks;
  // anything over a minute is cut to 60,000 ms.
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  if (poll(polled.data(), polled.size(), timeout) < 0) {
    // The sockets' readable and writable flags stay as the caller left them.
    if (errno == EINTR) return;  // a signal: the caller looks again
    throw TRunError("Cannot wait for DNS answers. " + SystemErrorText(errno));
  }
  // polled was filled in the order of sockets, so one index serves both.
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short seen = polled[i].revents;
    // poll reports the last three even though events never asks for them.
    sockets[i].readable = (seen & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (seen & POLLOUT) != 0;
  }
}

}  // namespace tvk
