// The signals a long run is steered by: interrupt and termination end it
// in order, a hang-up reopens its output (logrotate's postrotate), and the
// first user signal asks for its figures. While a TSignalWatch lives they
// are taken by a thread of its own and handed to a callback, never by a
// handler that could stop the run midway. The system's calls are made only
// in signal_watch_<platform>.cc.
#pragma once

#include <functional>
#include <memory>

namespace tvk {

enum class TWatchedSignal { End, Reopen, Report };

class TSignalWatch {
 public:
  // Make it on the main thread before any other thread starts, so that
  // every thread holds the signals back and only the watch's own takes
  // them. onSignal runs on that thread.
  explicit TSignalWatch(std::function<void(TWatchedSignal)> onSignal);
  // Stops the watch's thread; the signals are held back as before.
  ~TSignalWatch();
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace tvk
