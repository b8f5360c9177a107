#include "log/input_file.h"

#include <algorithm>
#include <vector>

#include "base/file_system.h"
#include "base/page_memory.h"
#include "base/parallel.h"
#include "base/run_error.h"
#include "log/compression.h"

namespace tvk {
namespace {

constexpr std::size_t FirstReadBytes = 1 << 20;
constexpr std::size_t HugePageBytes = std::size_t{2} << 20;
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;
// Compressed input is read in pieces of this size.
constexpr std::size_t CompressedChunkBytes = std::size_t{1} << 20;
// Left to the rest of the machine however much input there is.
constexpr std::size_t ReservedMemory = std::size_t{128} << 20;

// Where the log comes from: a file, or standard input (named "-").
struct TSource {
  const std::string& path;
  bool standardInput;
  std::string Shown() const { return standardInput ? path : FullPath(path); }
};

[[noreturn]] void ThrowReadError(const TSource& source, std::string_view reason) {
  std::string message = "Cannot read file \"";
  message.append(source.Shown()).append("\". ").append(reason);
  throw TRunError(message);
}

[[noreturn]] void ThrowReadError(const TSource& source, std::error_code error) {
  ThrowReadError(source, SystemErrorText(error));
}

// Piece k of a read of size bytes in pieces: [k * per, k * per + Bytes(k)).
// Large pieces start on huge-page bounds, so no page is faulted in by two
// threads.
struct TReadPieces {
  TReadPieces(std::size_t size, std::size_t pieces) : size(size), count(pieces) {
    per = (size + pieces - 1) / pieces;
    if (per >= HugePageBytes) per = (per + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
  }
  std::size_t Bytes(std::size_t k) const {
    return k * per < size ? std::min(per, size - k * per) : 0;
  }
  std::size_t size;
  std::size_t count;
  std::size_t per;
};

// Reads the first size bytes, in pieces on several threads at once: the time
// goes into the kernel faulting in fresh pages and copying, and that work
// spreads over cores. Returns how many bytes from the start were read; fewer
// than size when the file shrank meanwhile.
std::size_t ReadPromisedSize(const TReadableFile& file, char* into, std::size_t size,
                             std::size_t pieces, const TSource& path) {
  const TReadPieces cut(size, pieces);
  std::vector<TReadableFile::TRead> results(pieces);
  RunPieces(pieces, [&](std::size_t k) {
    results[k] = file.ReadAt(into + k * cut.per, cut.Bytes(k), k * cut.per);
  });
  std::size_t length = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (results[k].error) ThrowReadError(path, results[k].error);
    length += results[k].got;
    if (results[k].got < cut.Bytes(k)) break;
  }
  return length;
}

[[noreturn]] void ThrowNoMemory(const TSource& path) {
  ThrowReadError(path, std::make_error_code(std::errc::not_enough_memory));
}

// What the input may still take: the memory that can be had, less a reserve.
std::size_t MemoryForInput() {
  const std::size_t available = AvailableMemory();
  return available > ReservedMemory ? available - ReservedMemory : 0;
}

// Grows the buffer for the next read by as much as it holds, but by no more
// than half the memory the input may still take: an endless input
// (/dev/zero) fails as a read error once not even a megabyte is left, rather
// than taking the machine's last memory or getting the process killed for it.
void GrowForNextRead(TMappedBuffer& buffer, const TSource& path) {
  const std::size_t growth =
      std::min(std::max(buffer.Capacity(), FirstReadBytes), MemoryForInput() / 2);
  if (growth < FirstReadBytes) ThrowNoMemory(path);
  try {
    buffer.Grow(buffer.Capacity() + growth);
  } catch (const TRunError&) {
    ThrowNoMemory(path);  // the limits said yes, the mapping no
  }
}

// Reads on from length to end of file, growing the buffer as needed.
std::size_t ReadToEnd(TReadableFile& file, TMappedBuffer& buffer, std::size_t length,
                      const TSource& path) {
  for (;;) {
    if (length == buffer.Capacity()) GrowForNextRead(buffer, path);
    const std::size_t room = std::min(buffer.Capacity() - length, MaxReadBytes);
    const TReadableFile::TRead read = file.ReadNext(buffer.Data() + length, room);
    if (read.error) ThrowReadError(path, read.error);
    if (read.got == 0) return length;
    length += read.got;
  }
}

// The first bytes, to tell a compressed input by: peeked at for a file of
// known size, read into the buffer otherwise (a pipe cannot be read twice).
std::string FirstBytes(TReadableFile& file, std::uint64_t size, TInputText& input,
                       const TSource& source) {
  if (size > 0) {
    std::string first(FormatMarkBytes, '\0');
    const TReadableFile::TRead peek = file.ReadAt(first.data(), first.size(), 0);
    if (peek.error) ThrowReadError(source, peek.error);
    first.resize(peek.got);
    return first;
  }
  while (input.length < FormatMarkBytes) {
    const TReadableFile::TRead read =
        file.ReadNext(input.buffer.Data() + input.length, input.buffer.Capacity() - input.length);
    if (read.error) ThrowReadError(source, read.error);
    if (read.got == 0) break;
    input.length += read.got;
  }
  return std::string(input.buffer.Data(), std::min(input.length, FormatMarkBytes));
}

// Decompresses the whole gzip input: what was read already (the start of a
// pipe), then the rest of the file.
TInputText ReadGzip(TReadableFile& file, const TInputText& alreadyRead, const TSource& source) {
  TGzipReader gzip;
  TInputText text;
  text.buffer = TMappedBuffer(FirstReadBytes);
  std::vector<char> chunk(CompressedChunkBytes);
  std::string_view pending(alreadyRead.buffer.Data(), alreadyRead.length);
  try {
    for (;;) {
      if (pending.empty()) {
        const TReadableFile::TRead read = file.ReadNext(chunk.data(), chunk.size());
        if (read.error) ThrowReadError(source, read.error);
        if (read.got == 0) break;
        pending = std::string_view(chunk.data(), read.got);
      }
      if (text.length == text.buffer.Capacity()) GrowForNextRead(text.buffer, source);
      const TGzipReader::TStep step = gzip.Step(pending, text.buffer.Data() + text.length,
                                                text.buffer.Capacity() - text.length);
      pending.remove_prefix(step.consumed);
      text.length += step.produced;
    }
    gzip.Finish();
  } catch (const TCompressedDataError& failure) {
    ThrowReadError(source, failure.what());
  }
  return text;
}

TInputText ReadPlain(TReadableFile& file, std::uint64_t size, TInputText input, std::size_t pieces,
                     const TSource& source) {
  if (size > 0) {
    // One spare byte lets the final empty read happen without growing.
    input.buffer = TMappedBuffer(size + 1);
    if (pieces == 0) pieces = PiecesFor(size);
    input.length = ReadPromisedSize(file, input.buffer.Data(), size, pieces, source);
    if (const std::error_code seek = file.SeekTo(input.length)) ThrowReadError(source, seek);
  }
  input.length = ReadToEnd(file, input.buffer, input.length, source);
  return input;
}

}  // namespace

TInputText ReadInputFile(const std::string& path, std::size_t pieces) {
  const TSource source{path, path == StandardInputName};
  std::error_code error;
  TReadableFile file =
      source.standardInput ? TReadableFile::StandardInput() : TReadableFile(path, error);
  if (error) ThrowFileError("Cannot open file", path, error);
  const std::uint64_t size = file.PromisedSize();
  if (size >= MemoryForInput()) ThrowNoMemory(source);
  TInputText input;
  if (size == 0) input.buffer = TMappedBuffer(FirstReadBytes);
  const TInputFormat format = FormatOf(FirstBytes(file, size, input, source));
  switch (format) {
    case TInputFormat::Text:
      return ReadPlain(file, size, std::move(input), pieces, source);
    case TInputFormat::Gzip:
      // The peek at the first bytes may have moved a file's position.
      if (size > 0) {
        if (const std::error_code seek = file.SeekTo(0)) ThrowReadError(source, seek);
      }
      return ReadGzip(file, input, source);
    default: {
      std::string reason = "The input is ";
      reason.append(FormatName(format)).append("-compressed; decompress it first");
      ThrowReadError(source, reason);
    }
  }
}

}  // namespace tvk
