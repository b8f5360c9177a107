// The system side of the resolver layer on Windows Sockets. Every lookup is
// bracketed by WSAStartup asking for version 1.1 and WSACleanup; IPv4 names
// come from gethostbyaddr, whose host entry is the calling thread's own and
// is copied before the cleanup; IPv6 names from getnameinfo.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "resolve/resolver.h"

namespace tvk {
namespace {

// The text conversions need the sockets library started, and are made
// outside the lookups' brackets; one start for the process serves them.
void StartSocketsForConversions() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool IsDefinitelyNone(int error) {
  return error == WSAHOST_NOT_FOUND || error == WSANO_DATA || error == EAI_NONAME ||
         error == EAI_NODATA;
}

TNameAnswer LookupIpv6Name(const TIpAddress& address) {
  sockaddr_in6 socketAddress{};
  socketAddress.sin6_family = AF_INET6;
  std::memcpy(&socketAddress.sin6_addr, address.bytes.data(), 16);
  char host[NI_MAXHOST];
  const int status = getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress),
                                 sizeof(socketAddress), host, sizeof(host), nullptr, 0, NI_NAMEREQD);
  if (status == 0) return {TAnswerKind::Found, host};
  return {IsDefinitelyNone(status) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
}

class TSystemResolver : public TResolverLayer {
 public:
  bool Start() override {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
  }
  void Release() override { WSACleanup(); }

  TNameAnswer LookupName(const TIpAddress& address) override {
    if (address.family == TIpAddress::TFamily::V6) return LookupIpv6Name(address);
    const hostent* host =
        gethostbyaddr(reinterpret_cast<const char*>(address.bytes.data()), 4, AF_INET);
    if (host != nullptr && host->h_name != nullptr) return {TAnswerKind::Found, host->h_name};
    const int error = WSAGetLastError();
    return {IsDefinitelyNone(error) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
  }

  TAddressesAnswer LookupAddresses(const std::string& name) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      return {IsDefinitelyNone(status) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
    }
    TAddressesAnswer answer{TAnswerKind::Found, {}};
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      TIpAddress address;
      if (entry->ai_family == AF_INET) {
        std::memcpy(address.bytes.data(),
                    &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
      } else if (entry->ai_family == AF_INET6) {
        address.family = TIpAddress::TFamily::V6;
        std::memcpy(address.bytes.data(),
                    &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      answer.addresses.push_back(address);
    }
    freeaddrinfo(found);
    return answer;
  }
};

}  // namespace

std::optional<TIpAddress> SystemParseIpv6(const std::string& terminated) {
  StartSocketsForConversions();
  in6_addr parsed{};
  if (inet_pton(AF_INET6, terminated.c_str(), &parsed) != 1) return std::nullopt;
  TIpAddress address;
  address.family = TIpAddress::TFamily::V6;
  std::memcpy(address.bytes.data(), &parsed, 16);
  return address;
}

std::string AddressText(const TIpAddress& address) {
  StartSocketsForConversions();
  char text[INET6_ADDRSTRLEN];
  const int family = address.family == TIpAddress::TFamily::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

std::string SystemResolverConfiguration() { return "the network adapters' DNS server settings"; }

std::shared_ptr<TResolverLayer> SystemResolver() { return std::make_shared<TSystemResolver>(); }

}  // namespace tvk
