#include "log/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "app/console.h"
#include "app/run_error.h"
#include "log/background_sink.h"
#include "log/output_file.h"
#include "log/parallel.h"

namespace tvk {
namespace {

constexpr std::size_t ChunkBytes = 1 << 20;
constexpr std::size_t FirstReadBytes = 1 << 20;
// Larger single reads gain nothing and Linux caps one read near 2 GiB anyway.
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;
constexpr std::size_t HugePageBytes = std::size_t{2} << 20;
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

std::size_t RegularFileSize(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size);
  }
  return 0;
}

struct TRangeRead {
  std::size_t got = 0;
  int errnum = 0;
};

TRangeRead ReadRange(int fd, char* into, std::size_t offset, std::size_t count) {
  TRangeRead result;
  while (result.got < count) {
    const std::size_t want = std::min(count - result.got, MaxReadBytes);
    const ssize_t got = pread(fd, into + result.got, want, static_cast<off_t>(offset + result.got));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      result.errnum = errno;
      break;
    }
    result.got += static_cast<std::size_t>(got);
  }
  return result;
}

// Reads the first size bytes of a regular file, a large file in pieces on
// several threads at once: the time goes into the kernel faulting in fresh
// pages and copying, and that work spreads over cores. Returns how many bytes
// from the start were read; fewer than size when the file shrank meanwhile.
std::size_t ReadPromisedSize(int fd, char* into, std::size_t size, const std::string& path) {
  const std::size_t pieces = PiecesFor(size);
  const std::size_t per = (size / pieces + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
  const auto pieceBytes = [&](std::size_t k) {
    return k * per < size ? std::min(per, size - k * per) : 0;
  };
  std::vector<TRangeRead> results(pieces);
  RunPieces(pieces, [&](std::size_t k) {
    results[k] = ReadRange(fd, into + k * per, k * per, pieceBytes(k));
  });
  std::size_t length = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (results[k].errnum != 0) ThrowFileError("Cannot read file", path, results[k].errnum);
    length += results[k].got;
    if (results[k].got < pieceBytes(k)) break;
  }
  return length;
}

// Reads on from length to end of file, growing the buffer as needed: a
// file's size is only a promise, and a pipe makes none.
std::size_t ReadToEnd(int fd, TMappedBuffer& buffer, std::size_t length, const std::string& path) {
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

// The whole input: its promised size first, then whatever follows.
std::size_t ReadInput(int fd, TMappedBuffer& buffer, const std::string& path) {
  const std::size_t size = RegularFileSize(fd);
  // One spare byte lets the final empty read happen without growing.
  buffer = TMappedBuffer(size == 0 ? FirstReadBytes : size + 1);
  if (size == 0) return ReadToEnd(fd, buffer, 0, path);
  const std::size_t length = ReadPromisedSize(fd, buffer.Data(), size, path);
  if (lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0)
    ThrowFileError("Cannot read file", path, errno);
  return ReadToEnd(fd, buffer, length, path);
}

// Copies lines into two alternating chunks, so that hand may still be
// writing one while the other fills. hand(bytes) must be done with the bytes
// it was given before it is called for the next piece but one, and before
// the assembler goes.
template <class Hand>
class TChunkAssembler {
 public:
  explicit TChunkAssembler(const Hand& hand) : hand_(hand) {}

  void Append(std::string_view bytes) {
    if (bytes.empty()) return;  // an absent head has no data pointer to copy from
    if (used_ + bytes.size() > ChunkBytes) Flush();
    if (bytes.size() > ChunkBytes) {
      hand_(bytes);
      return;
    }
    std::memcpy(chunks_[current_].Data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  void Flush() {
    if (used_ == 0) return;
    hand_(std::string_view(chunks_[current_].Data(), used_));
    current_ ^= 1;
    used_ = 0;
  }

 private:
  const Hand& hand_;
  TMappedBuffer chunks_[2] = {TMappedBuffer(ChunkBytes), TMappedBuffer(ChunkBytes)};
  std::size_t current_ = 0;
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

// The first line start at or after from: the position just after the first
// complete line break found there. A CR there ends its break only when no LF
// follows; an LF always ends one. Returns length when none follows.
std::size_t TLogLines::NextLineStart(const char* data, std::size_t from, std::size_t length) {
  if (from >= length) return length;
  const void* lf = std::memchr(data + from, '\n', length - from);
  const std::size_t lfAt =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : length;
  const void* cr = std::memchr(data + from, '\r', lfAt - from);
  if (cr == nullptr) return lf ? lfAt + 1 : length;
  const std::size_t crAt = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
  return (crAt + 1 < length && data[crAt + 1] == '\n') ? crAt + 2 : crAt + 1;
}

// Records the start of every line in [begin, end), both line starts. Finds
// each LF with memchr and then looks for a CR only inside the line it ends,
// so the common line costs two vectorised scans.
void TLogLines::SplitRange(const char* data, std::size_t begin, std::size_t end,
                           TMappedArray<std::uint64_t>& starts) {
  std::size_t pos = begin;
  std::size_t lf = 0;  // the first LF at or after pos, or end, once lf >= pos
  bool lfKnown = false;
  while (pos < end) {
    starts.PushBack(pos);
    if (!lfKnown || lf < pos) {
      const void* found = std::memchr(data + pos, '\n', end - pos);
      lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end;
      lfKnown = true;
    }
    const void* cr = std::memchr(data + pos, '\r', lf - pos);
    if (cr == nullptr) {
      pos = lf + 1;
      continue;
    }
    pos = static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1;
    if (pos < end && data[pos] == '\n') ++pos;
  }
}

// A large text is cut at line starts into pieces that are split at once on
// several threads; every position just after a complete break is a line
// start, so each piece splits exactly as the whole text would there. Each
// piece's index is freed as soon as it is copied, so the index never needs
// much more than its own size.
void TLogLines::SplitLines(std::size_t length) {
  const char* const data = text_.Data();
  const std::size_t pieces = PiecesFor(length);
  if (pieces == 1) {
    SplitRange(data, 0, length, starts_);
  } else {
    std::vector<std::size_t> bounds(pieces + 1, length);
    bounds[0] = 0;
    for (std::size_t k = 1; k < pieces; ++k) {
      bounds[k] = std::max(bounds[k - 1], NextLineStart(data, k * (length / pieces), length));
    }
    std::vector<TMappedArray<std::uint64_t>> parts(pieces);
    RunPieces(pieces, [&](std::size_t k) { SplitRange(data, bounds[k], bounds[k + 1], parts[k]); });
    for (TMappedArray<std::uint64_t>& part : parts) {
      starts_.Append(part);
      part = {};
    }
  }
  if (length > 0) starts_.PushBack(length);
}

std::string TLogLines::Line(std::size_t i) const {
  std::string line(Head(i));
  line.append(Tail(i));
  return line;
}

std::int32_t TLogLines::AddHead(std::string text, std::size_t cut) {
  if (headOfLine_.Size() < Count()) headOfLine_.ResizeZeroed(Count());
  heads_.push_back({std::move(text), cut});
  return static_cast<std::int32_t>(heads_.size() - 1);
}

template <class Hand, class Finish>
void TLogLines::AssembleLines(std::size_t first, std::size_t last, const Hand& hand,
                              const Finish& finish) const {
  TChunkAssembler<Hand> out(hand);
  for (std::size_t i = first; i < last; ++i) {
    out.Append(Head(i));
    out.Append(Tail(i));
    out.Append(LineBreak);
  }
  out.Flush();
  finish();
}

void TLogLines::WriteText(const std::function<void(std::string_view)>& sink) const {
  TBackgroundSink background(sink);
  const auto hand = [&background](std::string_view bytes) { background.Hand(bytes); };
  AssembleLines(0, Count(), hand, [&background] { background.Finish(); });
}

TLogLines LoadLogLines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowFileError("Cannot open file", path, errno);
  TInputFile input(fd);
  TMappedBuffer buffer;
  const std::size_t length = ReadInput(input.Fd(), buffer, path);
  return TLogLines(std::move(buffer), length);
}

void SaveLogLines(const TLogLines& lines, const std::string& path) {
  TOutputFile file(path);
  lines.WriteText([&file](std::string_view bytes) { file.Write(bytes); });
  file.Commit();
}

void PrintLogLines(const TLogLines& lines) {
  lines.WriteText([](std::string_view bytes) { WriteConsoleBytes(TConsoleStream::Output, bytes); });
}

}  // namespace tvk
