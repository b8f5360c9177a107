// The system side of the resolver layer on Windows Sockets. Every lookup is
// bracketed by WSAStartup asking for version 1.1 and WSACleanup; IPv4 names
// come from gethostbyaddr, whose host entry is the calling thread's own and
// is copied before the cleanup; IPv6 names from getnameinfo, and forward
// lookups from getaddrinfo (see resolver_sockets.cc).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "resolve/resolver.h"
#include "resolve/resolver_sockets.h"

namespace tvk {
namespace {

class TSystemResolver : public TResolverLayer {
 public:
  bool Start() override {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
  }
  void Release() override { WSACleanup(); }

  TNameAnswer LookupName(const TIpAddress& address) override {
    if (address.family == TIpAddress::TFamily::V6) return LookupNameBySockets(address);
    const hostent* host =
        gethostbyaddr(reinterpret_cast<const char*>(address.bytes.data()), 4, AF_INET);
    if (host != nullptr && host->h_name != nullptr) return {TAnswerKind::Found, host->h_name};
    const int error = WSAGetLastError();
    return {IsDefinitelyNone(error) ? TAnswerKind::NotFound : TAnswerKind::NoAnswer, {}};
  }

  TAddressesAnswer LookupAddresses(const std::string& name) override {
    return LookupAddressesBySockets(name);
  }
};

}  // namespace

// The text conversions need the sockets library started, and are made
// outside the lookups' brackets; one start for the process serves them.
void PrepareSocketConversions() {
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

std::shared_ptr<TResolverLayer> SystemResolver() { return std::make_shared<TSystemResolver>(); }

}  // namespace tvk
