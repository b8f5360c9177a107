// Starting a lookup thread one scheduling step below its creator. Called
// from the main thread; the body runs on the new thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/run_error.h"

namespace tvk {

// A thread that could not be started. TryAgain: the system had no thread
// to give just now (the process's or the user's thread limit), so a later
// try may succeed once another thread has ended.
class TThreadStartError : public TRunError {
 public:
  TThreadStartError(const std::string& message, bool tryAgain)
      : TRunError(message), tryAgain_(tryAgain) {}
  bool TryAgain() const { return tryAgain_; }

 private:
  bool tryAgain_;
};

// Starts body on a new thread that first lowers its own priority one step,
// and returns it for the caller to join or detach. Throws TThreadStartError
// "Thread creation error: <text>" when no thread can be had and "Thread
// Error: <text> (<code>)" when the priority cannot be set; the body then
// never runs.
std::thread StartLoweredThread(std::function<void()> body);

// The same on a detached thread, which nobody joins.
void StartWorkerThread(std::function<void()> body);

}  // namespace tvk
