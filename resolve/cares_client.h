// The DNS client over c-ares: the client of dns_client.h that a run with
// --dns uses. cares_client.cc drives c-ares, its platform halves
// (cares_client_posix.cc, cares_client_windows.cc) give it the wait on its
// sockets, dns_answer.cc reads its answers. Nothing of c-ares shows here.
// Main thread only, like every client.
#pragma once

#include <memory>

#include "resolve/dns_client.h"

namespace tvk {

// A client with the settings. Throws TRunError when it cannot be made: the
// configuration cannot be read, a server is no address, no socket.
std::unique_ptr<TDnsClient> MakeCaresClient(const TDnsSettings& settings,
                                            TDnsClient::TReplyHandler handler);

}  // namespace tvk
