// The part of the resolver layer that both platforms' sockets libraries
// share (getnameinfo, getaddrinfo, inet_pton, inet_ntop), and what each
// platform file gives it. Only for resolver.cc and the resolver_*.cc files; it includes
// no resolver header, so that they may include it.
#pragma once

#include <optional>
#include <string>

#include "resolve/ip_address.h"

namespace tvk {

// Given by the platform: makes the text conversions usable (Windows needs
// its sockets library started once), and tells a definite "none" from no
// answer among the lookup functions' error codes.
void PrepareSocketConversions();
bool IsDefinitelyNone(int status);

// inet_pton of a NUL-terminated IPv6 text, and inet_ntop: the system's
// reading and writing of addresses, for resolver.cc.
std::optional<TIpAddress> ParseIpv6BySockets(const std::string& terminated);
std::string AddressTextBySockets(const TIpAddress& address);

// getnameinfo asking for a name (not the number back).
TNameAnswer LookupNameBySockets(const TIpAddress& address);
// getaddrinfo for the name's IPv4 and IPv6 addresses.
TAddressesAnswer LookupAddressesBySockets(const std::string& name);

}  // namespace tvk
