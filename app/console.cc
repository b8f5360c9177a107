#include "app/console.h"

#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>

#include "base/run_error.h"

namespace tvk {
namespace {

constexpr std::size_t BufferBytes = 64 * 1024;
constexpr std::string_view LineBreak = "\r\n";

// One standard stream. The mutex guards every member; a failed write is
// remembered so that later writes and the final flush report it too.
class TStreamWriter {
 public:
  TStreamWriter(TConsoleStream stream, std::string_view name, bool bufferWhenRedirected)
      : stream_(stream), name_(name), buffered_(bufferWhenRedirected && !IsTerminal(stream)) {}

  // A line goes to the system at once, terminal or not: someone watching a
  // redirected console (tail -f run.txt) sees each progress line as it comes.
  void WriteLine(std::string_view text) {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    FlushLocked();
    std::string line;
    line.reserve(text.size() + LineBreak.size());
    line.append(text).append(LineBreak);
    WriteAllLocked(line);
  }

  void WriteBytes(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    AppendLocked(bytes);
    if (!buffered_) FlushLocked();
  }

  void Flush() {
    std::lock_guard lock(mutex_);
    ThrowIfFailedLocked();
    FlushLocked();
  }

  bool ForgiveClosedPipe() {
    std::lock_guard lock(mutex_);
    if (!IsClosedPipe(failure_)) return false;
    failure_.clear();
    return true;
  }

 private:
  void AppendLocked(std::string_view bytes) {
    if (pending_.size() + bytes.size() > BufferBytes) FlushLocked();
    if (bytes.size() >= BufferBytes) {
      WriteAllLocked(bytes);
      return;
    }
    pending_.append(bytes);
  }

  void FlushLocked() {
    if (pending_.empty()) return;
    std::string out;
    out.swap(pending_);
    WriteAllLocked(out);
    out.clear();
    pending_.swap(out);  // keeps the buffer's capacity for the next lines
  }

  void WriteAllLocked(std::string_view bytes) {
    if (const std::error_code error = WriteAll(stream_, bytes)) {
      failure_ = error;
      pending_.clear();
      ThrowIfFailedLocked();
    }
  }

  void ThrowIfFailedLocked() const {
    if (failure_) throw TRunError("Cannot write " + name_ + ". " + SystemErrorText(failure_));
  }

  std::mutex mutex_;
  const TConsoleStream stream_;
  const std::string name_;
  const bool buffered_;
  std::string pending_;
  std::error_code failure_;
};

// Only raw bytes are ever buffered, and only on standard output when it is
// redirected: that is the log itself.
struct TConsole {
  TStreamWriter output{TConsoleStream::Output, "standard output", true};
  TStreamWriter error{TConsoleStream::Error, "standard error", false};
  std::mutex routeMutex;  // guards messageStream
  TConsoleStream messageStream = TConsoleStream::Output;
  // Taken before a stream's own mutex; guards status, the status line shown
  // now on the message stream (a terminal), empty for none.
  std::mutex statusMutex;
  std::string status;

  TStreamWriter& Stream(TConsoleStream stream) {
    return stream == TConsoleStream::Output ? output : error;
  }
};

TConsole& Console() {
  static TConsole console;
  return console;
}

TConsoleStream MessageStream() {
  TConsole& console = Console();
  std::lock_guard lock(console.routeMutex);
  return console.messageStream;
}

// A status line longer than the terminal's would wrap, and the next one
// could not take its place: it is cut short of the last column.
constexpr std::size_t ColumnsWhenUnknown = 80;
std::string FitToTerminal(std::string_view text) {
  std::size_t columns = TerminalColumns(MessageStream());
  if (columns == 0) columns = ColumnsWhenUnknown;
  return std::string(text.substr(0, columns - 1));
}

// "\r", then text, then spaces over what is left of the line shown before.
std::string InPlaceOf(std::string_view shown, std::string_view text) {
  std::string bytes = "\r";
  bytes.append(text);
  if (text.size() < shown.size()) bytes.append(shown.size() - text.size(), ' ');
  return bytes;
}

// A status line that cannot be written is no failure of its own: the
// stream remembers it for the next line and the final flush.
void WriteStatusBytesLocked(const std::string& bytes) {
  try {
    WriteConsoleBytes(MessageStream(), bytes);
  } catch (const TRunError&) {
  }
}

}  // namespace

void SetMessageStream(TConsoleStream stream) {
  TConsole& console = Console();
  std::lock_guard lock(console.routeMutex);
  console.messageStream = stream;
}

bool MessageStreamIsTerminal() { return IsTerminal(MessageStream()); }

// Spaces, not terminal escapes, cover what was there: any console takes them.
void WriteConsoleStatus(std::string_view text) {
  if (!MessageStreamIsTerminal()) return;
  TConsole& console = Console();
  const std::string fitted = FitToTerminal(text);
  std::lock_guard lock(console.statusMutex);
  const std::string bytes = InPlaceOf(console.status, fitted);
  console.status = fitted;
  WriteStatusBytesLocked(bytes);
}

void ClearConsoleStatus() {
  TConsole& console = Console();
  std::lock_guard lock(console.statusMutex);
  if (console.status.empty()) return;
  const std::string bytes = InPlaceOf(console.status, "") + "\r";
  console.status.clear();
  WriteStatusBytesLocked(bytes);
}

bool ForgiveClosedOutputPipe() { return Console().output.ForgiveClosedPipe(); }

void WriteConsoleLine(std::string_view text) { WriteConsoleLine(MessageStream(), text); }

// A line on the stream that shows a status line takes the status line's
// place, and the status line is drawn again below it.
void WriteConsoleLine(TConsoleStream stream, std::string_view text) {
  TConsole& console = Console();
  std::unique_lock lock(console.statusMutex);
  if (console.status.empty() || stream != MessageStream()) {
    lock.unlock();
    console.Stream(stream).WriteLine(text);
    return;
  }
  std::string bytes = InPlaceOf(console.status, text);
  bytes.append(LineBreak).append(console.status);
  console.Stream(stream).WriteBytes(bytes);
}

void WriteConsoleBytes(TConsoleStream stream, std::string_view bytes) {
  Console().Stream(stream).WriteBytes(bytes);
}

// Standard output holds the log: it is flushed even when standard error has
// failed, and then the first failure is reported.
void FlushConsole() {
  std::exception_ptr failure;
  for (TStreamWriter* stream : {&Console().output, &Console().error}) {
    try {
      stream->Flush();
    } catch (const TRunError&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tvk
