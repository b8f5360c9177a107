#include "log/input_file.h"

#include <algorithm>
#include <vector>

#include "base/file_system.h"
#include "base/page_memory.h"
#include "base/parallel.h"
#include "base/run_error.h"

namespace tvk {
namespace {

constexpr std::size_t FirstReadBytes = 1 << 20;
constexpr std::size_t HugePageBytes = std::size_t{2} << 20;
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;
// Left to the rest of the machine however much input there is.
constexpr std::size_t ReservedMemory = std::size_t{128} << 20;

[[noreturn]] void ThrowReadError(const std::string& path, std::error_code error) {
  ThrowFileError("Cannot read file", path, error);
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
                             std::size_t pieces, const std::string& path) {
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

[[noreturn]] void ThrowNoMemory(const std::string& path) {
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
void GrowForNextRead(TMappedBuffer& buffer, const std::string& path) {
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
                      const std::string& path) {
  for (;;) {
    if (length == buffer.Capacity()) GrowForNextRead(buffer, path);
    const std::size_t room = std::min(buffer.Capacity() - length, MaxReadBytes);
    const TReadableFile::TRead read = file.ReadNext(buffer.Data() + length, room);
    if (read.error) ThrowReadError(path, read.error);
    if (read.got == 0) return length;
    length += read.got;
  }
}

}  // namespace

TInputText ReadInputFile(const std::string& path, std::size_t pieces) {
  std::error_code error;
  TReadableFile file(path, error);
  if (error) ThrowFileError("Cannot open file", path, error);
  const std::size_t size = file.PromisedSize();
  TInputText input;
  if (size >= MemoryForInput()) ThrowNoMemory(path);
  // One spare byte lets the final empty read happen without growing.
  input.buffer = TMappedBuffer(size == 0 ? FirstReadBytes : size + 1);
  if (size > 0) {
    if (pieces == 0) pieces = PiecesFor(size);
    input.length = ReadPromisedSize(file, input.buffer.Data(), size, pieces, path);
    if (const std::error_code seek = file.SeekTo(input.length)) ThrowReadError(path, seek);
  }
  input.length = ReadToEnd(file, input.buffer, input.length, path);
  return input;
}

}  // namespace tvk
