#include "log/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/console.h"
#include "app/run_error.h"
#include "log/output_file.h"

namespace tvk {
namespace {

constexpr std::size_t ChunkBytes = 1 << 20;
constexpr std::size_t FirstReadBytes = 1 << 20;
// Larger single reads gain nothing and Linux caps one read near 2 GiB anyway.
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;
constexpr std::string_view LineBreak = "\r\n";

// Closes the input file on every path out of the read.
class TInputFile {
 public:
  explicit TInputFile(int fd) : fd_(fd) {}
  ~TInputFile() { close(fd_); }
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int errnum) {
  throw TRunError(std::string(what) + " \"" + FullPath(path) + "\". " + SystemErrorText(errnum));
}

// A regular file's size is only a hint: the read goes on to end of file, and
// one spare byte lets the final empty read happen without growing the buffer.
std::size_t FirstCapacity(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size) + 1;
  }
  return FirstReadBytes;
}

// Returns the number of bytes read into buffer; throws on a read error.
std::size_t ReadToEnd(int fd, TMappedBuffer& buffer, const std::string& path) {
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.Capacity()) buffer.Grow(std::max(2 * buffer.Capacity(), FirstReadBytes));
    const std::size_t room = std::min(buffer.Capacity() - length, MaxReadBytes);
    const ssize_t got = read(fd, buffer.Data() + length, room);
    if (got == 0) return length;
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot read file", path, errno);
    }
    length += static_cast<std::size_t>(got);
  }
}

// Copies lines into fixed-size chunks and hands each full chunk to the sink.
class TChunkAssembler {
 public:
  explicit TChunkAssembler(const std::function<void(std::string_view)>& sink)
      : sink_(sink), chunk_(ChunkBytes) {}

  void Append(std::string_view bytes) {
    if (used_ + bytes.size() > ChunkBytes) Flush();
    if (bytes.size() > ChunkBytes) {
      sink_(bytes);
      return;
    }
    std::memcpy(chunk_.Data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  void Flush() {
    if (used_ == 0) return;
    sink_(std::string_view(chunk_.Data(), used_));
    used_ = 0;
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  TMappedBuffer chunk_;
  std::size_t used_ = 0;
};

}  // namespace

TLogLines::TLogLines(TMappedBuffer text, std::size_t length) : text_(std::move(text)) {
  SplitLines(length);
}

TLogLines TLogLines::FromText(std::string_view text) {
  TMappedBuffer buffer(text.size());
  if (!text.empty()) std::memcpy(buffer.Data(), text.data(), text.size());
  return TLogLines(std::move(buffer), text.size());
}

// Finds each LF with memchr and then looks for a CR only inside the line it
// ends, so the common line costs two vectorised scans.
void TLogLines::SplitLines(std::size_t length) {
  const char* const data = text_.Data();
  std::size_t pos = 0;
  std::size_t lf = 0;  // next LF at or after pos, or length; valid once lf >= pos
  bool lfKnown = false;
  while (pos < length) {
    if (!lfKnown || lf < pos) {
      const void* found = std::memchr(data + pos, '\n', length - pos);
      lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : length;
      lfKnown = true;
    }
    const void* cr = std::memchr(data + pos, '\r', lf - pos);
    if (cr == nullptr) {
      spans_.PushBack({pos, lf});
      pos = lf + 1;
      continue;
    }
    const std::size_t crAt = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    spans_.PushBack({pos, crAt});
    pos = crAt + 1;
    if (pos < length && data[pos] == '\n') ++pos;
  }
}

std::string_view TLogLines::Head(std::size_t i) const {
  if (i >= headOfLine_.Size() || headOfLine_[i] == 0) return {};
  return heads_[static_cast<std::size_t>(headOfLine_[i] - 1)];
}

std::string TLogLines::Line(std::size_t i) const {
  std::string line(Head(i));
  line.append(Tail(i));
  return line;
}

std::int32_t TLogLines::AddHead(std::string text) {
  heads_.push_back(std::move(text));
  return static_cast<std::int32_t>(heads_.size() - 1);
}

void TLogLines::ReplaceHead(std::size_t i, std::size_t cut, std::int32_t headId) {
  if (headOfLine_.Size() < spans_.Size()) headOfLine_.ResizeZeroed(spans_.Size());
  spans_[i].begin += cut;
  headOfLine_[i] = headId + 1;
}

void TLogLines::WriteText(const std::function<void(std::string_view)>& sink) const {
  TChunkAssembler out(sink);
  for (std::size_t i = 0; i < Count(); ++i) {
    out.Append(Head(i));
    out.Append(Tail(i));
    out.Append(LineBreak);
  }
  out.Flush();
}

TLogLines LoadLogLines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowFileError("Cannot open file", path, errno);
  TInputFile input(fd);
  TMappedBuffer buffer(FirstCapacity(input.Fd()));
  const std::size_t length = ReadToEnd(input.Fd(), buffer, path);
  return TLogLines(std::move(buffer), length);
}

void SaveLogLines(const TLogLines& lines, const std::string& path) {
  TOutputFile file(path);
  lines.WriteText([&file](std::string_view chunk) { file.Write(chunk); });
  file.Commit();
}

void PrintLogLines(const TLogLines& lines) {
  lines.WriteText([](std::string_view chunk) { WriteConsoleBytes(TConsoleStream::Output, chunk); });
}

}  // namespace tvk
