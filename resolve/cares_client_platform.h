// What the c-ares client (cares_client.cc) takes from each platform: the
// wait on its sockets and room for the answers on each. Only for cares_client.cc and the
// cares_client_*.cc files.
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
  bool delivered = false;  // seen: bytes are waiting and no error is
};

// Waits until one of the sockets is ready or atMost has passed; an error or
// a hang-up counts as readable, so that c-ares sees it. Throws TRunError
// for a failure of the wait itself.
void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost);

// Gives a new socket of the type (as the sockets library numbers it), when
// it is a UDP one, a receive buffer for the answers to thousands of
// queries that arrive at once (the system's default holds a few hundred
// datagrams; the rest would be dropped and asked again after a time-out):
// as large as the system lets this process make it; TCP ones are left as
// they are. Best effort.
void MakeRoomForAnswers(std::uint64_t socket, int type);

}  // namespace tvk
