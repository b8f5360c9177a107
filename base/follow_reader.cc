// The reader thread.
//
// TFollowReader starts it in its constructor and joins it in its
// destructor. It shares with the main thread only the events not yet
// taken (and their byte count) and the stop flag, under mutex_. It loops:
// read what is there and hand it over; with nothing there, look at the
// followed file's name (rotated? cut short?), then sleep in the input's
// Wait, which Stop interrupts. It ends at the stream's end, a read error,
// or Stop, after reading what the input holds at that moment.
#include "base/follow_reader.h"

#include "base/run_error.h"

namespace tvk {
namespace {

constexpr std::size_t ReadBytes = std::size_t{64} << 10;

TFollowEvent Told(TFollowEvent::TKind kind) {
  TFollowEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

TFollowReader::TFollowReader(std::unique_ptr<TFollowInput> input, std::function<void()> wake,
                             std::size_t mostHeld)
    : input_(std::move(input)), wake_(std::move(wake)), mostHeld_(mostHeld) {
  thread_ = std::thread([this] { Run(); });
}

TFollowReader::~TFollowReader() {
  Stop();
  thread_.join();
}

std::vector<TFollowEvent> TFollowReader::Take() {
  std::vector<TFollowEvent> events;
  {
    std::lock_guard lock(mutex_);
    events.swap(events_);
    held_ = 0;
  }
  taken_.notify_one();
  return events;
}

void TFollowReader::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  taken_.notify_one();
  input_->Interrupt();
}

std::size_t TFollowReader::HeldBackCount() const {
  std::lock_guard lock(mutex_);
  return heldBack_;
}

void TFollowReader::Run() {
  std::vector<char> buffer(ReadBytes);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (held_ >= mostHeld_ && !stopped_) {
        ++heldBack_;
        taken_.wait(lock, [this] { return stopped_ || held_ < mostHeld_; });
      }
      if (stopped_) break;
    }
    try {
      ReadOnce(buffer);
    } catch (const TRunError& failure) {
      Push({TFollowEvent::TKind::Failed, {}, {}, failure.what()});
      return;
    }
    if (finished_) return;
  }
  // What the writer had written when the stop came is read still, so that
  // a server that logs its last requests and then stops us loses none.
  try {
    ReadWhatIsThere();
  } catch (const TRunError& failure) {
    Push({TFollowEvent::TKind::Failed, {}, {}, failure.what()});
    return;
  }
  Push(Told(TFollowEvent::TKind::Ended));
}

void TFollowReader::ReadWhatIsThere() {
  std::vector<char> rest(ReadBytes);
  for (std::size_t read = 0; read < mostHeld_;) {
    const TFollowInput::TRead more = input_->Read(rest.data(), rest.size());
    if (more.bytes == 0) return;
    Push({TFollowEvent::TKind::Bytes,
          std::string(rest.data(), more.bytes),
          std::chrono::steady_clock::now(),
          {}});
    read += more.bytes;
  }
}

void TFollowReader::ReadOnce(std::vector<char>& buffer) {
  const TFollowInput::TRead read = input_->Read(buffer.data(), buffer.size());
  if (read.bytes > 0) {
    Push({TFollowEvent::TKind::Bytes,
          std::string(buffer.data(), read.bytes),
          std::chrono::steady_clock::now(),
          {}});
    return;
  }
  if (read.ended) {
    Push(Told(TFollowEvent::TKind::Ended));
    finished_ = true;
    return;
  }
  FileAtItsEnd();
}

// Everything there has been read: only now may the name's new file be
// taken, or the file be read again, so that nothing the old one held is
// lost.
void TFollowReader::FileAtItsEnd() {
  switch (input_->Check()) {
    case TFollowInput::TChange::Rotated:
      // What the writer added between the last read and the rename is still
      // in the old file: read it to its very end first.
      ReadToTheEnd();
      if (input_->Reopen()) {
        Push(Told(TFollowEvent::TKind::Rotated));
      } else {
        input_->Wait(FilePollInterval);  // the name went again: look once more soon
      }
      return;
    case TFollowInput::TChange::CutShort:
      input_->Rewind();
      Push(Told(TFollowEvent::TKind::CutShort));
      return;
    case TFollowInput::TChange::None:
      input_->Wait(FilePollInterval);
      return;
  }
}

void TFollowReader::ReadToTheEnd() {
  std::vector<char> rest(ReadBytes);
  for (TFollowInput::TRead more = input_->Read(rest.data(), rest.size()); more.bytes > 0;
       more = input_->Read(rest.data(), rest.size())) {
    Push({TFollowEvent::TKind::Bytes,
          std::string(rest.data(), more.bytes),
          std::chrono::steady_clock::now(),
          {}});
  }
}

void TFollowReader::Push(TFollowEvent event) {
  {
    std::lock_guard lock(mutex_);
    held_ += event.bytes.size();
    events_.push_back(std::move(event));
  }
  wake_();
}

}  // namespace tvk
