// Reads a live log on a thread of its own, so that its writer (a web
// server's piped log, say) never waits for us: the thread only reads, time-
// stamps what it read, hands it over and wakes the main thread. A followed
// file is read as tail -F reads one: its rotation (the name now another
// file: the old one is read to its end first) and its being cut short
// (read again from its start) are told once each. Made, taken from and
// stopped on the main thread; see follow_reader.cc for the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/follow_input.h"

namespace tvk {

struct TFollowEvent {
  enum class TKind {
    Bytes,     // bytes read at readAt
    Rotated,   // the old file was read to its end; the new one follows
    CutShort,  // the file is read again from its start
    Ended,     // the stream ended, or the reader was stopped; nothing follows
    Failed,    // reading failed with message; nothing follows
  };
  TKind kind = TKind::Bytes;
  std::string bytes;
  std::chrono::steady_clock::time_point readAt;
  std::string message;
};

class TFollowReader {
 public:
  // How long a followed file at its end waits before it looks again.
  static constexpr std::chrono::milliseconds FilePollInterval{50};

  // Starts reading at once. mostHeld: past so many bytes not yet taken the
  // thread waits for the main thread to take them (which only a main
  // thread stuck on its own output lets happen). wake is called from the
  // reader's thread whenever there is something to take.
  TFollowReader(std::unique_ptr<TFollowInput> input, std::function<void()> wake,
                std::size_t mostHeld);
  // Stops and joins the thread.
  ~TFollowReader();
  TFollowReader(const TFollowReader&) = delete;
  TFollowReader& operator=(const TFollowReader&) = delete;

  // What was read and what happened since the last call, in order.
  std::vector<TFollowEvent> Take();
  // Stops reading once what the input holds now is read (at most mostHeld
  // bytes of it), then tells Ended; what was read stays to be taken.
  void Stop();
  // Times the thread waited because mostHeld bytes were not yet taken.
  std::size_t HeldBackCount() const;

 private:
  void Run();
  void ReadOnce(std::vector<char>& buffer);
  void FileAtItsEnd();
  void ReadToTheEnd();
  void ReadWhatIsThere();
  void Push(TFollowEvent event);

  const std::unique_ptr<TFollowInput> input_;
  const std::function<void()> wake_;
  const std::size_t mostHeld_;

  mutable std::mutex mutex_;  // guards events_, held_, stopped_, heldBack_
  std::condition_variable taken_;
  std::vector<TFollowEvent> events_;
  std::size_t held_ = 0;
  bool stopped_ = false;
  std::size_t heldBack_ = 0;
  bool finished_ = false;  // reader thread only: the input has ended or failed
  std::thread thread_;
};

}  // namespace tvk
