// The event loop's Windows side: WSAPoll waits on sockets only, so the
// wake-up is a connected pair of loopback sockets; a byte sent on one end
// makes the other readable.
#include <winsock2.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/run_error.h"
#include "resolve/event_loop_platform.h"

namespace tvk {
namespace {

SOCKET Socket(std::uint64_t handle) { return static_cast<SOCKET>(handle); }

[[noreturn]] void ThrowStartFailure() {
  // Takes the thread's last Winsock error, so no other socket call may come between the failure
  // and this.
  throw TRunError("Cannot start the event loop. " +
                  SystemErrorText(std::error_code(WSAGetLastError(), std::system_category())));
}

// The listening end closes whatever happens; the pair stays.
struct TListener {
  SOCKET socket = INVALID_SOCKET;
  ~TListener() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

void MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  if (ioctlsocket(socket, FIONBIO, &on) != 0) ThrowStartFailure();
}

}  // namespace

// One thread makes both ends: the listener's backlog lets the blocking connect finish before
// accept is called.
TWakeSignal::TWakeSignal() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) ThrowStartFailure();
  try {
    TListener listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (listener.socket == INVALID_SOCKET) ThrowStartFailure();
    // The port stays 0, so the system picks a free one; getsockname writes it back into address
    // for the connect below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.socket, 1) != 0 ||
        getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ThrowStartFailure();
    }
    const SOCKET writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer == INVALID_SOCKET) ThrowStartFailure();
    writeEnd_ = static_cast<std::uint64_t>(writer);
    if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ThrowStartFailure();
    }
    const SOCKET reader = accept(listener.socket, nullptr, nullptr);
    if (reader == INVALID_SOCKET) ThrowStartFailure();
    readEnd_ = static_cast<std::uint64_t>(reader);
    // Only now, as a non-blocking connect would return before it was done. Afterwards Clear can
    // drain until nothing is left, and Raise does not wait on a full buffer.
    MakeNonBlocking(reader);
    MakeNonBlocking(writer);
  } catch (...) {
    // The destructor does not run when the constructor throws, so what was made is undone here; an
    // end still 0 was not made. The listener has already closed, before WSACleanup.
    if (writeEnd_ != 0) closesocket(Socket(writeEnd_));
    if (readEnd_ != 0) closesocket(Socket(readEnd_));
    WSACleanup();
    throw;
  }
}

TWakeSignal::~TWakeSignal() {
  closesocket(Socket(writeEnd_));
  closesocket(Socket(readEnd_));
  WSACleanup();
}

void TWakeSignal::Raise() {
  // A full buffer already holds a raise: nothing to handle.
  const char one = 1;
  send(Socket(writeEnd_), &one, 1, 0);
}

void TWakeSignal::Clear() {
  char taken[64];
  // On an empty socket recv fails instead of waiting, which ends the loop. Raises that piled up go
  // up to 64 at a time.
  while (recv(Socket(readEnd_), taken, sizeof taken, 0) > 0) {
  }
}

bool TWakeSignal::Wait(std::vector<TPolledSocket>& sockets, std::chrono::milliseconds atMost) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(sockets.size() + 1);
  // The wake-up takes entry 0, so sockets[i] is found at polled[i + 1] below.
  polled.push_back({Socket(readEnd_), POLLRDNORM, 0});
  for (const TPolledSocket& socket : sockets) {
    const short events =
        static_cast<short>((socket.read ? POLLRDNORM : 0) | (socket.write ? POLLWRNORM : 0));
    polled.push_back({Socket(socket.socket), events, 0});
  }
  // A negative timeout would wait without end, hence the lower bound. A wait of 90,000 ms ends
  // after 60,000 with nothing seen, and RunUntil in the event loop then simply waits again.
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) == SOCKET_ERROR) {
    throw TRunError("Cannot wait for events. " +
                    SystemErrorText(std::error_code(WSAGetLastError(), std::system_category())));
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short seen = polled[i + 1].revents;
    // Errors and hang-ups are reported even for a socket watched for writing only, so readable can
    // be set without having been asked for.
    sockets[i].seen.readable = (seen & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].seen.writable = (seen & POLLWRNORM) != 0;
  }
  return (polled[0].revents & POLLRDNORM) != 0;
}

}  // namespace tvk
