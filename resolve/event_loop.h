// The main thread's one event loop: the schedules' timers, the sockets of
// the DNS client and a wake-up that other threads call (the pool's workers
// when a lookup ends, a follow mode's reader when lines have come). One
// wait serves all three, so a schedule never sleeps through an ended lookup
// and never polls for one. Every function is for the thread that made the
// loop, except Wake, which any thread may call while the loop lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "resolve/event_loop_platform.h"

namespace tvk {

class TEventLoop {
 public:
  using TClock = std::chrono::steady_clock;
  using TTimerId = std::uint64_t;
  // A socket as the sockets library numbers it (an int descriptor, or a
  // Windows SOCKET).
  using TSocket = std::uint64_t;
  using TSocketHandler = std::function<void(TSocketEvents)>;

  // Throws TRunError when the wake-up cannot be made.
  TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Any thread: the loop's wait that runs now, or else its next one,
  // returns at once. Wake-ups that come before the loop sees them count as
  // one; whoever calls Wake has left what it wakes for where the loop's
  // handlers look, before the call.
  void Wake();

  // Calls fire once, from a run of the loop at or after when; the id
  // cancels it until then. A timer a handler sets for now fires in the next
  // run, so that a handler cannot keep one run going.
  TTimerId At(TClock::time_point when, std::function<void()> fire);
  void Cancel(TTimerId timer);
  // When the next timer is due, if one is set.
  std::optional<TClock::time_point> NextTimer() const;

  // Watches the socket for reading and for writing as asked (replacing an
  // earlier watch of it); ready is called with what was seen. An error or
  // a hang-up counts as readable, so that the owner sees it when it reads.
  void Watch(TSocket socket, bool read, bool write, TSocketHandler ready);
  void Unwatch(TSocket socket);

  // Waits until a timer is due, a watched socket is ready, Wake was called
  // or until comes, whichever is first, then calls the ready sockets'
  // handlers and the due timers. Returns whether Wake was called. Throws
  // TRunError when the wait itself fails; a handler's exception passes out.
  bool RunOnce(TClock::time_point until);
  // Runs the loop until done() or until comes; returns done(). done is
  // asked first and after every run, so that a schedule that has nothing
  // left returns without waiting.
  bool RunUntil(TClock::time_point until, const std::function<bool()>& done);

 private:
  struct TWatch {
    bool read = false;
    bool write = false;
    TSocketHandler ready;
  };

  void CallReadySockets(const std::vector<TPolledSocket>& polled);
  void FireDueTimers();

  TWakeSignal wake_;
  std::atomic<bool> wakePending_{false};
  TTimerId nextTimer_ = 1;
  std::map<std::pair<TClock::time_point, TTimerId>, std::function<void()>> timers_;
  std::unordered_map<TTimerId, TClock::time_point> timerTimes_;
  std::map<TSocket, TWatch> watches_;
};

}  // namespace tvk
