// The watch's thread waits in sigwait for the signals that every thread of
// the process holds back (they were blocked on the main thread before any
// other started, and threads inherit the mask). The destructor wakes it
// with a signal sent to it alone and a flag that says to end, then joins it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/signal_watch.h"

namespace tvk {

struct TSignalWatch::TState {
  sigset_t set;
  sigset_t before;
  std::atomic<bool> ending{false};
  std::thread thread;
};

namespace {

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
  return set;
}

}  // namespace

TSignalWatch::TSignalWatch(std::function<void(TWatchedSignal)> onSignal)
    : state_(std::make_unique<TState>()) {
  state_->set = WatchedSet();
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->before);
  TState* state = state_.get();
  state_->thread = std::thread([state, onSignal = std::move(onSignal)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&state->set, &signal) != 0) continue;
      if (state->ending.load()) return;
      switch (signal) {
        case SIGHUP:
          onSignal(TWatchedSignal::Reopen);
          break;
        case SIGUSR1:
          onSignal(TWatchedSignal::Report);
          break;
        default:
          onSignal(TWatchedSignal::End);
          break;
      }
    }
  });
}

TSignalWatch::~TSignalWatch() {
  state_->ending.store(true);
  pthread_kill(state_->thread.native_handle(), SIGUSR1);
  state_->thread.join();
}

}  // namespace tvk
