// The c-ares client's POSIX side: poll for its sockets, and their buffers.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/run_error.h"
#include "resolve/cares_client_platform.h"

namespace tvk {

void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (const TSocketWait& socket : sockets) {
    const short events =
        static_cast<short>((socket.read ? POLLIN : 0) | (socket.write ? POLLOUT : 0));
    polled.push_back({static_cast<int>(socket.socket), events, 0});
  }
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  if (poll(polled.data(), polled.size(), timeout) < 0) {
    if (errno == EINTR) return;  // a signal: the caller looks again
    throw TRunError("Cannot wait for DNS answers. " + SystemErrorText(errno));
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short seen = polled[i].revents;
    sockets[i].readable = (seen & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (seen & POLLOUT) != 0;
    sockets[i].delivered = (seen & POLLIN) != 0 && (seen & (POLLERR | POLLNVAL)) == 0;
  }
}

// Root may go past net.core.rmem_max (SO_RCVBUFFORCE, Linux); others get
// what SO_RCVBUF allows them.
void MakeRoomForAnswers(std::uint64_t socket, int type) {
  if (type != SOCK_DGRAM) return;
  constexpr int Wanted = 8 << 20;
  const int fd = static_cast<int>(socket);
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &Wanted, sizeof Wanted) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &Wanted, sizeof Wanted);
}

}  // namespace tvk
