// The c-ares client's Windows side: WSAPoll for its sockets, and their buffers.
#include <winsock2.h>

#include <algorithm>
#include <system_error>

#include "base/run_error.h"
#include "resolve/cares_client_platform.h"

namespace tvk {

void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost) {
  // A negative time would make WSAPoll wait without limit, so it becomes 0. Clamping in 64 bits
  // before the cast keeps a huge wait from wrapping; one above a minute returns early.
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  // WSAPoll refuses an empty set.
  if (sockets.empty()) {
    // Sleeping out the time keeps a caller that loops from spinning.
    Sleep(static_cast<DWORD>(timeout));
    return;
  }
  std::vector<WSAPOLLFD> polled;
  polled.reserve(sockets.size());
  for (const TSocketWait& socket : sockets) {
    const short events =
        static_cast<short>((socket.read ? POLLRDNORM : 0) | (socket.write ? POLLWRNORM : 0));
    polled.push_back({static_cast<SOCKET>(socket.socket), events, 0});
  }
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) == SOCKET_ERROR) {
    throw TRunError("Cannot wait for DNS answers. " +
                    SystemErrorText(std::error_code(WSAGetLastError(), std::system_category())));
  }
  // Entries were pushed in the order of sockets, so one index serves both.
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short seen = polled[i].revents;
    sockets[i].readable = (seen & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (seen & POLLWRNORM) != 0;
    // A hang-up alone does not clear this: bytes that came before it still count.
    sockets[i].delivered = (seen & POLLRDNORM) != 0 && (seen & (POLLERR | POLLNVAL)) == 0;
  }
}

void MakeRoomForAnswers(std::uint64_t socket, int type) {
  if (type != SOCK_DGRAM) return;
  constexpr int Wanted = 8 << 20;
  // The result is ignored: a refused size leaves the socket usable with the buffer it had.
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
             reinterpret_cast<const char*>(&Wanted), sizeof Wanted);
}

}  // namespace tvk
