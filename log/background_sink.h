// Writing pieces of output on a background thread, so that the kernel's copy
// of one piece overlaps with assembling the next. Owned and called by one
// thread (the main thread); the sink runs on the background thread, one piece
// at a time and in order, or on the caller when no thread can be had.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace tvk {

class TBackgroundSink {
 public:
  explicit TBackgroundSink(const std::function<void(std::string_view)>& sink);
  // Waits for the piece in hand and stops the thread; a failure not yet
  // reported by Hand or Finish is dropped, as the caller is already leaving.
  ~TBackgroundSink();
  TBackgroundSink(const TBackgroundSink&) = delete;
  TBackgroundSink& operator=(const TBackgroundSink&) = delete;

  // Waits until the previous piece is written, rethrowing its failure, then
  // starts writing bytes, which must stay valid until the next Hand or Finish.
  void Hand(std::string_view bytes);
  // Waits for the last piece and rethrows its failure, if any.
  void Finish();

 private:
  void WaitIdleLocked(std::unique_lock<std::mutex>& lock);
  void Run();

  const std::function<void(std::string_view)>& sink_;
  std::mutex mutex_;  // guards piece_, busy_, stop_ and failure_
  std::condition_variable changed_;
  std::string_view piece_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // started last, after the members it uses
};

}  // namespace tvk
