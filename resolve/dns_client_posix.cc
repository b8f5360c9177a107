// The DNS client's POSIX side: poll for its sockets, and the C library's
// message parser (libresolv's ns_initparse and ns_parserr) for the TTLs.
#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>

#include "base/run_error.h"
#include "resolve/dns_client_platform.h"

namespace tvk {
namespace {

bool Parse(std::span<const unsigned char> message, ns_msg& parsed) {
  return !message.empty() && message.size() <= NS_MAXMSG &&
         ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) == 0;
}

// The SOA's minimum field: the rdata's last 32 bits, after the two names
// and four other 32-bit fields.
std::optional<std::int64_t> SoaMinimum(const ns_rr& record) {
  const unsigned char* at = ns_rr_rdata(record);
  const unsigned char* const end = at + ns_rr_rdlen(record);
  for (int name = 0; name < 2; ++name) {
    const int skipped = dn_skipname(at, end);
    if (skipped < 0) return std::nullopt;
    at += skipped;
  }
  if (end - at != 5 * NS_INT32SZ) return std::nullopt;
  return ns_get32(at + 4 * NS_INT32SZ);
}

}  // namespace

void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (const TSocketWait& socket : sockets) {
    const short events = static_cast<short>((socket.read ? POLLIN : 0) | (socket.write ? POLLOUT : 0));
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
  }
}

std::optional<std::int64_t> AnswerTtl(std::span<const unsigned char> message, int type) {
  ns_msg parsed;
  if (!Parse(message, parsed)) return std::nullopt;
  std::optional<std::int64_t> least;
  for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&parsed, ns_s_an, i, &record) != 0) return std::nullopt;
    if (ns_rr_type(record) != type && ns_rr_type(record) != ns_t_cname) continue;
    const std::int64_t ttl = ns_rr_ttl(record);
    least = least ? std::min(*least, ttl) : ttl;
  }
  return least;
}

std::optional<std::int64_t> NegativeTtl(std::span<const unsigned char> message) {
  ns_msg parsed;
  if (!Parse(message, parsed)) return std::nullopt;
  for (int i = 0; i < ns_msg_count(parsed, ns_s_ns); ++i) {
    ns_rr record;
    if (ns_parserr(&parsed, ns_s_ns, i, &record) != 0) return std::nullopt;
    if (ns_rr_type(record) != ns_t_soa) continue;
    const std::optional<std::int64_t> minimum = SoaMinimum(record);
    if (!minimum) return std::nullopt;
    return std::min<std::int64_t>(ns_rr_ttl(record), *minimum);
  }
  return std::nullopt;
}

}  // namespace tvk
