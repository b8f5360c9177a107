// The c-ares client's POSIX side: poll for its sockets, their buffers, and
// the datagrams in batches (sendmmsg, recvmmsg where the system has them).
#include <ares.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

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

namespace {

// Datagrams read at once; each as large as c-ares reads (an EDNS answer).
constexpr std::size_t ReadBatch = 64;
constexpr std::size_t DatagramRoom = 4097;
// Datagrams sent at once (the system's bound of a sendmmsg).
constexpr std::size_t SendBatch = 1024;

// One socket c-ares opened through the batches.
struct TBatchedSocket {
  int fd = -1;
  bool udp = false;
  // Queued to send: the datagrams back to back, and where each ends.
  std::vector<unsigned char> queued;
  std::vector<std::size_t> ends;
  // Read and not yet handed over: datagrams [next, count) of the batch.
  std::vector<std::array<unsigned char, DatagramRoom>> read;
  std::array<sockaddr_storage, ReadBatch> from{};
  std::array<unsigned, ReadBatch> lengths{};
  std::array<socklen_t, ReadBatch> fromLengths{};
  std::size_t next = 0;
  std::size_t count = 0;
  int error = 0;  // of a send, told at the next read
};

bool IsFullBuffer(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

struct TDatagramBatches::TState {
  // Few: one a server and channel.
  std::vector<std::unique_ptr<TBatchedSocket>> sockets;
  std::vector<mmsghdr> messages;
  std::vector<iovec> pieces;

  TBatchedSocket* Find(int fd) const {
    for (const std::unique_ptr<TBatchedSocket>& socket : sockets) {
      if (socket->fd == fd) return socket.get();
    }
    return nullptr;
  }

  static ares_socket_t Open(int family, int type, int protocol, void* data) {
    const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    auto made = std::make_unique<TBatchedSocket>();
    made->fd = fd;
    made->udp = type == SOCK_DGRAM;
    static_cast<TState*>(data)->sockets.push_back(std::move(made));
    return fd;
  }

  static int Close(ares_socket_t fd, void* data) {
    auto& sockets = static_cast<TState*>(data)->sockets;
    std::erase_if(sockets,
                  [&](const std::unique_ptr<TBatchedSocket>& socket) { return socket->fd == fd; });
    return close(fd);
  }

  static int Connect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
    return connect(fd, address, length);
  }

  static ares_ssize_t Receive(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                              sockaddr* from, ares_socklen_t* fromLength, void* data) {
    TBatchedSocket* socket = static_cast<TState*>(data)->Find(fd);
    if (socket == nullptr || !socket->udp)
      return recvfrom(fd, buffer, length, flags, from, fromLength);
    if (socket->next == socket->count && !ReadBatchFrom(*socket)) return -1;
    const std::size_t at = socket->next++;
    const std::size_t size = std::min<std::size_t>(socket->lengths[at], length);
    std::memcpy(buffer, socket->read[at].data(), size);
    if (from != nullptr && fromLength != nullptr) {
      std::memcpy(from, &socket->from[at],
                  std::min<socklen_t>(*fromLength, socket->fromLengths[at]));
      *fromLength = socket->fromLengths[at];
    }
    return static_cast<ares_ssize_t>(size);
  }

  // A batch of what arrived; false with errno set when nothing did, or
  // when a send's failure is to be told first.
  static bool ReadBatchFrom(TBatchedSocket& socket) {
    if (socket.error != 0) {
      errno = std::exchange(socket.error, 0);
      return false;
    }
    if (socket.read.empty()) socket.read.resize(ReadBatch);
    std::array<mmsghdr, ReadBatch> messages{};
    std::array<iovec, ReadBatch> pieces{};
    for (std::size_t i = 0; i < ReadBatch; ++i) {
      pieces[i] = {socket.read[i].data(), DatagramRoom};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &socket.from[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int got;
    do {
      got = recvmmsg(socket.fd, messages.data(), ReadBatch, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (int i = 0; i < got; ++i) {
      socket.lengths[i] = messages[i].msg_len;
      socket.fromLengths[i] = messages[i].msg_hdr.msg_namelen;
    }
    socket.next = 0;
    socket.count = static_cast<std::size_t>(got);
    return true;
  }

  static ares_ssize_t Send(ares_socket_t fd, const iovec* pieces, int count, void* data) {
    TBatchedSocket* socket = static_cast<TState*>(data)->Find(fd);
    if (socket == nullptr || !socket->udp) return writev(fd, pieces, count);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
      const auto* bytes = static_cast<const unsigned char*>(pieces[i].iov_base);
      socket->queued.insert(socket->queued.end(), bytes, bytes + pieces[i].iov_len);
      total += pieces[i].iov_len;
    }
    socket->ends.push_back(socket->queued.size());
    return static_cast<ares_ssize_t>(total);
  }

  void FlushSocket(TBatchedSocket& socket) {
    std::size_t sent = 0;
    while (sent < socket.ends.size()) {
      const std::size_t batch = std::min(SendBatch, socket.ends.size() - sent);
      messages.assign(batch, mmsghdr{});
      pieces.resize(batch);
      for (std::size_t i = 0; i < batch; ++i) {
        const std::size_t begin = sent + i == 0 ? 0 : socket.ends[sent + i - 1];
        pieces[i] = {socket.queued.data() + begin, socket.ends[sent + i] - begin};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int done =
          sendmmsg(socket.fd, messages.data(), static_cast<unsigned>(batch), MSG_DONTWAIT);
      if (done > 0) {
        sent += static_cast<std::size_t>(done);
        continue;
      }
      if (errno == EINTR) continue;
      if (IsFullBuffer(errno)) break;
      // Told at the next read; c-ares then asks the socket's queries again.
      socket.error = errno;
      sent = socket.ends.size();
    }
    if (sent == socket.ends.size()) {
      socket.queued.clear();
      socket.ends.clear();
      return;
    }
    const std::size_t kept = sent == 0 ? 0 : socket.ends[sent - 1];
    socket.queued.erase(socket.queued.begin(),
                        socket.queued.begin() + static_cast<std::ptrdiff_t>(kept));
    socket.ends.erase(socket.ends.begin(), socket.ends.begin() + static_cast<std::ptrdiff_t>(sent));
    for (std::size_t& end : socket.ends) end -= kept;
  }
};

TDatagramBatches::TDatagramBatches() : state_(std::make_unique<TState>()) {}
TDatagramBatches::~TDatagramBatches() = default;

void TDatagramBatches::UseOn(ares_channeldata* channel) {
  static constexpr ares_socket_functions Functions{&TState::Open, &TState::Close, &TState::Connect,
                                                   &TState::Receive, &TState::Send};
  ares_set_socket_functions(channel, &Functions, state_.get());
}

void TDatagramBatches::Flush() {
  for (const std::unique_ptr<TBatchedSocket>& socket : state_->sockets) {
    if (!socket->ends.empty()) state_->FlushSocket(*socket);
  }
}

bool TDatagramBatches::Waiting() const {
  return std::any_of(state_->sockets.begin(), state_->sockets.end(),
                     [](const std::unique_ptr<TBatchedSocket>& socket) {
                       return !socket->ends.empty() || socket->error != 0 ||
                              socket->next < socket->count;
                     });
}

bool TDatagramBatches::HasToTell(std::uint64_t fd) const {
  const TBatchedSocket* socket = state_->Find(static_cast<int>(fd));
  return socket != nullptr && (socket->error != 0 || socket->next < socket->count);
}

}  // namespace tvk
