// The system side of the resolver layer: address conversion and reverse
// lookups through the C library's resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "resolve/resolver.h"

namespace tvk {
namespace {

// getnameinfo is safe for concurrent callers and hands each its own copy of
// the name; NI_NAMEREQD makes "no name" an error rather than the number.
class TSystemResolver : public TResolverLayer {
 public:
  bool Start() override { return true; }
  void Release() override {}

  std::optional<std::string> LookupName(const TIpAddress& address) override {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.family == TIpAddress::TFamily::V4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
      length = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof(host),
                    nullptr, 0, NI_NAMEREQD) != 0) {
      return std::nullopt;
    }
    return std::string(host);
  }
};

}  // namespace

std::optional<TIpAddress> ParseIpv6(std::string_view text) {
  // inet_pton reads up to a NUL; a NUL inside the field must not cut it short.
  if (text.find('\0') != std::string_view::npos || text.size() >= INET6_ADDRSTRLEN + 16) {
    return std::nullopt;
  }
  const std::string terminated(text);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, terminated.c_str(), &parsed) != 1) return std::nullopt;
  TIpAddress address;
  address.family = TIpAddress::TFamily::V6;
  std::memcpy(address.bytes.data(), &parsed, 16);
  return address;
}

std::shared_ptr<TResolverLayer> SystemResolver() { return std::make_shared<TSystemResolver>(); }

}  // namespace tvk
