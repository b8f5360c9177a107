// What the event loop (event_loop.cc) takes from each platform: a wake-up
// that any thread may raise, and one wait over it and the watched sockets.
// Linux: an eventfd and poll; Windows: a
// loopback socket pair and WSAPoll. event_loop.h includes it for the
// loop's members; nothing but the loop uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tvk {

struct TSocketEvents {
  bool readable = false;  // an error or a hang-up included
  bool writable = false;
};

// One socket of a wait: what is asked, and what was seen.
struct TPolledSocket {
  std::uint64_t socket = 0;
  bool read = false;
  bool write = false;
  TSocketEvents seen;
};

// The platform's wake-up: Raise from any thread makes the next wait (or
// the one running) return; Clear, on the waiting thread, takes back every
// raise so far. Throws TRunError when it cannot be made.
class TWakeSignal {
 public:
  TWakeSignal();
  ~TWakeSignal();
  TWakeSignal(const TWakeSignal&) = delete;
  TWakeSignal& operator=(const TWakeSignal&) = delete;

  void Raise();
  void Clear();
  // Waits until the signal is raised, one of the sockets is ready or atMost
  // has passed, and marks what each socket saw; returns whether the signal
  // was raised. Throws TRunError when the wait fails.
  bool Wait(std::vector<TPolledSocket>& sockets, std::chrono::milliseconds atMost);

 private:
  std::uint64_t readEnd_ = 0;
  std::uint64_t writeEnd_ = 0;
};

}  // namespace tvk
