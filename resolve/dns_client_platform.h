// What the DNS client (dns_client.cc) takes from each platform: the wait on
// its sockets. Only for dns_client.cc and the dns_client_*.cc files.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tvk {

// One socket the client waits on, as c-ares named it, and what happened.
struct TSocketWait {
  std::uint64_t socket = 0;
  bool read = false;  // asked for
  bool write = false;
  bool readable = false;  // seen
  bool writable = false;
};

// Waits until one of the sockets is ready or atMost has passed; an error or
// a hang-up counts as readable, so that c-ares sees it. Throws TRunError
// for a failure of the wait itself.
void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost);

}  // namespace tvk
