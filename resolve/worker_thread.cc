#include "resolve/worker_thread.h"

#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "base/run_error.h"
#include "base/signals.h"
#include "resolve/thread_priority.h"

namespace tvk {

std::thread StartLoweredThread(std::function<void()> body) {
  // The new thread says whether it could lower its priority before it runs
  // the body, so that the creator can report the failure as its own.
  std::promise<std::error_code> prioritySet;
  std::future<std::error_code> priority = prioritySet.get_future();
  std::thread thread;
  try {
    const TTerminatingSignalsHeld held;
    thread = std::thread([body = std::move(body), told = std::move(prioritySet)]() mutable {
      const std::error_code error = LowerOwnThreadPriority();
      told.set_value(error);
      if (!error) body();
    });
  } catch (const std::system_error& failure) {
    throw TThreadStartError("Thread creation error: " + SystemErrorText(failure.code()),
                            failure.code() == std::errc::resource_unavailable_try_again);
  }
  if (const std::error_code error = priority.get()) {
    thread.join();  // it ends at once without running the body
    throw TThreadStartError(
        "Thread Error: " + SystemErrorText(error) + " (" + std::to_string(error.value()) + ")",
        false);
  }
  return thread;
}

void StartWorkerThread(std::function<void()> body) { StartLoweredThread(std::move(body)).detach(); }

}  // namespace tvk
