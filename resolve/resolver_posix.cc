// The system side of the resolver layer on POSIX: reverse and forward
// lookups through the C library's resolver (getnameinfo, getaddrinfo; see
// resolver_sockets.cc), so /etc/hosts and DNS as nsswitch.conf says.
#include <netdb.h>

#include "resolve/resolver.h"
#include "resolve/resolver_sockets.h"

namespace tvk {
namespace {

class TSystemResolver : public TResolverLayer {
 public:
  bool Start() override { return true; }
  void Release() override {}
  TNameAnswer LookupName(const TIpAddress& address) override {
    return LookupNameBySockets(address);
  }
  TAddressesAnswer LookupAddresses(const std::string& name) override {
    return LookupAddressesBySockets(name);
  }
};

}  // namespace

void PrepareSocketConversions() {}

// Answers that say there is nothing to find, as opposed to no answer.
bool IsDefinitelyNone(int status) {
  return status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY;
}

std::shared_ptr<TResolverLayer> SystemResolver() { return std::make_shared<TSystemResolver>(); }

}  // namespace tvk
