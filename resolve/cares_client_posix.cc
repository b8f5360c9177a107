// The c-ares client's POSIX side: poll for its sockets, their buffers, and
// the time-out and tries of /etc/resolv.conf.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
void MakeRoomForAnswers(std::uint64_t socket) {
  constexpr int Wanted = 8 << 20;
  const int fd = static_cast<int>(socket);
#ifdef SO_RCVBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &Wanted, sizeof Wanted) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &Wanted, sizeof Wanted);
}

namespace {

// The C library's own defaults and bounds (resolv.conf(5)).
constexpr int DefaultSeconds = 5;
constexpr int MostSeconds = 30;
constexpr int DefaultTries = 2;
constexpr int MostTries = 5;

// Reads "timeout:N" and "attempts:N" among options as the C library does;
// other options are left to c-ares, which reads them itself.
void ReadOptions(std::istream& options, TResolverDefaults& defaults) {
  std::string word;
  while (options >> word) {
    const auto take = [&word](std::string_view name, int most, auto set) {
      if (!word.starts_with(name)) return;
      int value = 0;
      const char* begin = word.data() + name.size();
      const auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
      if (error == std::errc() && end != begin) set(std::clamp(value, 0, most));
    };
    take("timeout:", MostSeconds,
         [&](int seconds) { defaults.timeout = std::chrono::seconds(std::max(seconds, 1)); });
    take("attempts:", MostTries, [&](int tries) { defaults.tries = std::max(tries, 1); });
  }
}

}  // namespace

// c-ares 1.18 reads only its own "retrans:" and "retry:" options, so the
// time-out and tries the C library's resolver would take (the file's
// "options" lines, then RES_OPTIONS) are read here, with its defaults.
std::optional<TResolverDefaults> ResolverDefaults() {
  TResolverDefaults defaults{std::chrono::seconds(DefaultSeconds), DefaultTries};
  std::ifstream file("/etc/resolv.conf");
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string first;
    if (words >> first && first == "options") ReadOptions(words, defaults);
  }
  if (const char* environment = std::getenv("RES_OPTIONS")) {
    std::istringstream words(environment);
    ReadOptions(words, defaults);
  }
  return defaults;
}

}  // namespace tvk
