// What the c-ares client (cares_client.cc) takes from each platform: the
// wait on its sockets and room for the answers on each. Only for cares_client.cc and the
// cares_client_*.cc files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

struct ares_channeldata;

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

// The client's UDP datagrams in batches: a system call a batch, not one a
// query. Given to each channel as its socket functions, it holds what
// c-ares sends over UDP until Flush, which sends it all with one call, and
// reads what arrived in batches of its own, handing c-ares one datagram a
// read as the plain call would. A send that failed for another reason than
// a full buffer is told to c-ares at its next read of that socket, as the
// system tells of a port unreachable, and what was queued behind it is let
// go (c-ares then closes the socket and asks its queries again). TCP goes
// straight through. Where batching does not pay (Windows), c-ares keeps
// its own functions and Flush has nothing to do.
class TDatagramBatches {
 public:
  TDatagramBatches();
  ~TDatagramBatches();
  TDatagramBatches(const TDatagramBatches&) = delete;
  TDatagramBatches& operator=(const TDatagramBatches&) = delete;

  // Gives the channel the batching socket functions; before its first query.
  void UseOn(ares_channeldata* channel);
  // Sends what c-ares queued; what the system cannot take yet stays queued.
  void Flush();
  // Something waits without the system's telling: datagrams still queued
  // to send, or a socket with datagrams read or an error to tell.
  bool Waiting() const;
  // The socket has datagrams read or an error to tell: c-ares should read it.
  bool HasToTell(std::uint64_t socket) const;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace tvk
