// The terminating signals a user or the system sends to stop a run
// (interrupt, termination, hang-up, quit), behind standard types; the
// system's calls are made only in signals_<platform>.cc. Files registered
// here are removed when such a signal ends the process, so that no
// half-written temporary file outlives it.
#pragma once

#include <string>

namespace tvk {

// While it lives, path is removed if a terminating signal ends the process;
// the process then still ends as that signal says. A signal the process was
// started ignoring stays ignored. Main thread; at most a few at once.
class TRemoveOnTerminatingSignal {
 public:
  explicit TRemoveOnTerminatingSignal(const std::string& path);
  ~TRemoveOnTerminatingSignal();
  TRemoveOnTerminatingSignal(const TRemoveOnTerminatingSignal&) = delete;
  TRemoveOnTerminatingSignal& operator=(const TRemoveOnTerminatingSignal&) = delete;

 private:
  int slot_;
};

// While it lives, the terminating signals are held back on the calling
// thread, and threads it starts meanwhile hold them back for good: so every
// helper thread is started within one, and the signals reach the main
// thread only, where a file can be created and registered as one step.
class TTerminatingSignalsHeld {
 public:
  TTerminatingSignalsHeld();
  ~TTerminatingSignalsHeld();
  TTerminatingSignalsHeld(const TTerminatingSignalsHeld&) = delete;
  TTerminatingSignalsHeld& operator=(const TTerminatingSignalsHeld&) = delete;

 private:
  unsigned heldBefore_;  // which of the signals were held back already
};

}  // namespace tvk
