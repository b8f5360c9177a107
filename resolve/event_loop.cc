#include "resolve/event_loop.h"

#include <algorithm>

namespace tvk {
namespace {

// Whole milliseconds from now until the time, rounded up so that a wait
// never ends just short of a timer and spins; none for a time passed.
std::chrono::milliseconds MillisecondsUntil(TEventLoop::TClock::time_point when) {
  const auto left = when - TEventLoop::TClock::now();
  if (left <= TEventLoop::TClock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

TEventLoop::TEventLoop() = default;

void TEventLoop::Wake() {
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) wake_.Raise();
}

TEventLoop::TTimerId TEventLoop::At(TClock::time_point when, std::function<void()> fire) {
  const TTimerId id = nextTimer_++;
  timers_.emplace(std::pair(when, id), std::move(fire));
  timerTimes_.emplace(id, when);
  return id;
}

void TEventLoop::Cancel(TTimerId timer) {
  const auto found = timerTimes_.find(timer);
  if (found == timerTimes_.end()) return;
  timers_.erase(std::pair(found->second, timer));
  timerTimes_.erase(found);
}

std::optional<TEventLoop::TClock::time_point> TEventLoop::NextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void TEventLoop::Watch(TSocket socket, bool read, bool write, TSocketHandler ready) {
  watches_[socket] = TWatch{read, write, std::move(ready)};
}

void TEventLoop::Unwatch(TSocket socket) { watches_.erase(socket); }

bool TEventLoop::RunOnce(TClock::time_point until) {
  const std::optional<TClock::time_point> timer = NextTimer();
  const TClock::time_point end = timer ? std::min(until, *timer) : until;
  std::vector<TPolledSocket> polled;
  polled.reserve(watches_.size());
  for (const auto& [socket, watch] : watches_) {
    polled.push_back({socket, watch.read, watch.write, {}});
  }
  const bool woken = wake_.Wait(polled, MillisecondsUntil(end));
  if (woken) {
    // The signal is taken back before the flag: a Wake after the flag is
    // cleared raises the signal again for the next wait, and one before has
    // left its work for the handlers to see now (the exchange acquires it).
    // Clearing the flag first would let a Wake between the two raise a
    // signal that Clear then takes, with the flag left set: every later
    // Wake would raise nothing.
    wake_.Clear();
    wakePending_.exchange(false, std::memory_order_acq_rel);
  }
  CallReadySockets(polled);
  FireDueTimers();
  return woken;
}

bool TEventLoop::RunUntil(TClock::time_point until, const std::function<bool()>& done) {
  while (!done()) {
    if (TClock::now() >= until) return false;
    RunOnce(until);
  }
  return true;
}

void TEventLoop::CallReadySockets(const std::vector<TPolledSocket>& polled) {
  for (const TPolledSocket& socket : polled) {
    if (!socket.seen.readable && !socket.seen.writable) continue;
    // A handler before may have let this socket go.
    const auto watch = watches_.find(socket.socket);
    if (watch == watches_.end()) continue;
    const TSocketHandler ready = watch->second.ready;
    ready(socket.seen);
  }
}

void TEventLoop::FireDueTimers() {
  const TClock::time_point now = TClock::now();
  const TTimerId setBefore = nextTimer_;
  for (auto due = timers_.begin(); due != timers_.end() && due->first.first <= now;) {
    if (due->first.second >= setBefore) {
      ++due;
      continue;
    }
    std::function<void()> fire = std::move(due->second);
    timerTimes_.erase(due->first.second);
    timers_.erase(due);
    fire();
    // The handler may have set or cancelled timers: start again from the
    // earliest.
    due = timers_.begin();
  }
}

}  // namespace tvk
