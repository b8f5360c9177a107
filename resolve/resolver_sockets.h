// The part of the resolver layer that both platforms' sockets libraries
// share (getnameinfo, getaddrinfo, inet_pton, inet_ntop), and what each
// platform file gives it. Only for resolver.cc and the resolver_*.cc files.
#pragma once

#include <string>

#include "resolve/resolver.h"

namespace tvk {

// Given by the platform: makes the text conversions usable (Windows needs
// its sockets library started once), and tells a definite "none" from no
// answer among the lookup functions' error codes.
void PrepareSocketConversions();
bool IsDefinitelyNone(int status);

// getnameinfo asking for a name (not the number back).
TNameAnswer LookupNameBySockets(const TIpAddress& address);
// getaddrinfo for the name's IPv4 and IPv6 addresses.
TAddressesAnswer LookupAddressesBySockets(const std::string& name);

}  // namespace tvk
