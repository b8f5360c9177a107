// Which addresses name no host worth asking the world about: the private,
// shared, loopback, link-local and unique-local ranges, and the IPv4-mapped
// IPv6 forms of the IPv4 ones. Pure functions; any thread.
#pragma once

#include "resolve/resolver.h"

namespace tvk {

// True for 10/8, 172.16/12, 192.168/16 (RFC 1918), 100.64/10 (RFC 6598),
// 127/8, 169.254/16, ::1, fe80::/10, fc00::/7, and ::ffff:a.b.c.d where
// a.b.c.d is one of the IPv4 ones: --skip-private leaves them unasked.
bool IsPrivateAddress(const TIpAddress& address);

}  // namespace tvk
