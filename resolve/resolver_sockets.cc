// The sockets calls that POSIX and Windows Sockets have in common; only the
// headers that declare them differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/run_error.h"
#include "resolve/resolver_sockets.h"

namespace tvk {
namespace {

socklen_t ToSocketAddress(const TIpAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (address.family == TIpAddress::TFamily::V4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

TIpAddress FromSocketAddress(const sockaddr* socketAddress) {
  TIpAddress address;
  if (socketAddress->sa_family == AF_INET) {
    std::memcpy(address.bytes.data(),
                &reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr, 4);
  } else {
    address.family = TIpAddress::TFamily::V6;
    std::memcpy(address.bytes.data(),
                &reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_addr, 16);
  }
  return address;
}

// A lookup that failed here (no memory, no file for a socket) says nothing
// about the address: it is a failure of the lookup, reported as one, not
// an answer.
void ThrowIfLocalFailure(int status) {
  if (status == EAI_MEMORY)
    throw TRunError(SystemErrorText(std::make_error_code(std::errc::not_enough_memory)));
#ifdef EAI_SYSTEM
  if (status == EAI_SYSTEM && errno != 0) throw TRunError(SystemErrorText(errno));
#endif
}

}  // namespace

// NI_NAMEREQD makes "no name" an error rather than the number. Both
// functions are safe for concurrent callers and hand each its own answer.
TNameAnswer LookupNameBySockets(const TIpAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = ToSocketAddress(address, storage);
  char host[NI_MAXHOST];
  const int status = getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host,
                                 sizeof(host), nullptr, 0, NI_NAMEREQD);
  if (status == 0) return {TAnswerKind::Found, host};
  ThrowIfLocalFailure(status);
  return {IsDefinitelyNone(status) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
}

TAddressesAnswer LookupAddressesBySockets(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry an address, not one a socket type
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    ThrowIfLocalFailure(status);
    return {IsDefinitelyNone(status) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
  }
  TAddressesAnswer answer{TAnswerKind::Found, {}};
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
      answer.addresses.push_back(FromSocketAddress(entry->ai_addr));
    }
  }
  freeaddrinfo(found);
  return answer;
}

std::optional<TIpAddress> ParseIpv6BySockets(const std::string& terminated) {
  PrepareSocketConversions();
  in6_addr parsed{};
  if (inet_pton(AF_INET6, terminated.c_str(), &parsed) != 1) return std::nullopt;
  TIpAddress address;
  address.family = TIpAddress::TFamily::V6;
  std::memcpy(address.bytes.data(), &parsed, 16);
  return address;
}

std::string AddressTextBySockets(const TIpAddress& address) {
  PrepareSocketConversions();
  char text[INET6_ADDRSTRLEN];
  const int family = address.family == TIpAddress::TFamily::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

}  // namespace tvk
