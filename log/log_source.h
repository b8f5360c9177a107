// The log's bytes as a source that can be read from the start more than
// once, whatever the input is: a regular file is read at offsets (and is
// checked for changes between the readings); a pipe, a terminal or a device
// is kept as its first reading goes, in memory up to a budget and beyond it
// in a scratch file, as sort does; gzip, xz, bzip2 or zstd over either is
// decompressed anew for each reading. Memory stays bounded whatever the log's size. Read and
// Rewind on one thread at a time; ReadAt from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.h"

namespace tvk {

// The input name that means standard input.
constexpr std::string_view StandardInputName = "-";

struct TSourceLimits {
  // The most of a pipe's bytes kept in memory; the rest goes to a scratch
  // file. 0: a share of the memory the system and the process's limits give.
  std::size_t memoryBytes = 0;
};

class TLogSource {
 public:
  // Opens the input ("-" is standard input, read from where it stands) and
  // tells its format by its first bytes. Throws TRunError "Cannot open file
  // "<full path>". <system text>" or "Cannot read file ..." (lz4, lzip and
  // compress are refused by name).
  static std::unique_ptr<TLogSource> Open(const std::string& path,
                                          const TSourceLimits& limits = {});
  // A source over bytes in memory, for tests.
  static std::unique_ptr<TLogSource> FromText(std::string text);

  virtual ~TLogSource() = default;

  // Starts a reading from the first byte. The first reading reads to the
  // end of the input; every later one reads exactly the bytes it read.
  virtual void Rewind() = 0;
  // The next bytes of this reading, at most room; 0 at its end. Throws
  // TRunError "Cannot read file ..." with the reason.
  virtual std::size_t Read(char* into, std::size_t room) = 0;
  // Reads count bytes at offset of the log's text (what the readings give);
  // fewer only past the end. Safe from several threads at once; on a
  // compressed log it decompresses from the start, so it is for rare use.
  virtual std::size_t ReadAt(char* into, std::size_t count, std::uint64_t offset) const = 0;
  // Whether ReadAt is as cheap as a read (not a decompression).
  virtual bool ReadsAtOffsets() const = 0;
  // Starts a reading made by ReadAt alone, in pieces on several threads at
  // once, and returns how many bytes it has; nothing where the bytes must
  // be read in order (a pipe's first reading, a compressed log). A file's first such
  // reading takes the bytes it has now: lines appended meanwhile are not
  // part of the run.
  virtual std::optional<std::uint64_t> StartReadingAtOffsets() = 0;
  // The bytes a reading gives, when known (a file's size, or what the first
  // reading gave); for progress.
  virtual std::optional<std::uint64_t> Size() const = 0;
  // After the last reading: throws TRunError "Cannot read file ... The log
  // changed while it was read" when the file was shortened, replaced or
  // rewritten since the first reading ended. Appended lines are not part
  // of the run and change nothing.
  virtual void CheckUnchanged() const {}
  // Where the input is a file read at offsets (a file rewritten in place,
  // say): its state as the run took it, with as size the bytes the run read
  // of it from its start; nothing for a pipe, a kept stream or text. Known
  // once the first reading has ended.
  virtual std::optional<TFileState> FileRead() const { return std::nullopt; }
  // Whether a later reading may give other bytes than the first did (a
  // file that someone else may write over); a kept copy cannot.
  virtual bool MayChangeBetweenReadings() const { return false; }
  // The name that messages show: the full path, or "-".
  virtual const std::string& Shown() const = 0;
};

}  // namespace tvk
