/*
 * Passes output pieces from the calling thread to a worker through a single slot under one mutex.
 * Hand fills the slot and sets busy_; Run clears it once the sink returns or throws. A sink
 * failure waits in failure_ for the next Hand or Finish.
 */
#include "log/background_sink.h"

#include <system_error>
#include <utility>

namespace tvk {

TBackgroundSink::TBackgroundSink(const std::function<void(std::string_view)>& sink) : sink_(sink) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: every piece is written at once by the caller.
  }
}

TBackgroundSink::~TBackgroundSink() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    WaitIdleLocked(lock);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TBackgroundSink::Hand(std::string_view bytes) {
  if (!thread_.joinable()) {
    sink_(bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  WaitIdleLocked(lock);
  // The exchange clears failure_, so it is thrown once; the new bytes are then not taken.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  piece_ = bytes;
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
}

void TBackgroundSink::Finish() {
  // Without a thread busy_ stays false, so this returns at once.
  std::unique_lock lock(mutex_);
  WaitIdleLocked(lock);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TBackgroundSink::WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
}

void TBackgroundSink::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    const std::string_view piece = piece_;
    // The sink runs unlocked; busy_, still true, keeps Hand from replacing the piece.
    lock.unlock();
    std::exception_ptr failure;
    try {
      sink_(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // After a failure the rest is not written: the run is failing anyway.
    if (failure && !failure_) failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tvk
