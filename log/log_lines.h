// The log in memory: one buffer holding the input as read, and an index of
// lines as offsets into it. A line may be given a new head (the text that
// replaces its first field) without copying the line. Owned by the driver's
// run and used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/mapped_buffer.h"

namespace tvk {

class TLogLines {
 public:
  // Splits text into lines: CR LF, a lone LF and a lone CR each end one line;
  // a break at the very end adds no empty line. Every other byte, NUL
  // included, is line content.
  static TLogLines FromText(std::string_view text);

  std::size_t Count() const { return spans_.Size(); }

  // The line's bytes from its current start, without the head and without
  // the line break.
  std::string_view Tail(std::size_t i) const {
    const TSpan& span = spans_[i];
    return {text_.Data() + span.begin, static_cast<std::size_t>(span.end - span.begin)};
  }
  std::string_view Head(std::size_t i) const;
  // Head followed by tail, as one string; for tests and messages, not the hot path.
  std::string Line(std::size_t i) const;

  // Registers a text that lines can take as their head; returns its id.
  std::int32_t AddHead(std::string text);
  // Line i becomes head headId followed by its current tail without its
  // first cut bytes. The line must not have a head yet.
  void ReplaceHead(std::size_t i, std::size_t cut, std::int32_t headId);

  // Hands the whole text, every line followed by CR LF, to sink in chunks of
  // about a megabyte (a single longer line may come as a larger piece).
  void WriteText(const std::function<void(std::string_view)>& sink) const;

 private:
  friend TLogLines LoadLogLines(const std::string& path);

  struct TSpan {
    std::uint64_t begin;
    std::uint64_t end;
  };

  TLogLines(TMappedBuffer text, std::size_t length);
  void SplitLines(std::size_t length);

  TMappedBuffer text_;
  TMappedArray<TSpan> spans_;
  // Per line, 0 for no head, else the head's id plus one, so that the zeroed
  // pages of a fresh array mean "no head" for free.
  TMappedArray<std::int32_t> headOfLine_;
  std::vector<std::string> heads_;
};

// Reads the file whole, to its end whatever its size promised, and splits it.
// Throws TRunError with "Cannot open file ..." or "Cannot read file ...".
TLogLines LoadLogLines(const std::string& path);

// Replaces or creates the file at path with the text, never destroying an
// existing file before the new content is complete. Throws TRunError with
// "Cannot create file ..." or "Stream write error".
void SaveLogLines(const TLogLines& lines, const std::string& path);

// Writes the text to standard output through the console writer.
void PrintLogLines(const TLogLines& lines);

}  // namespace tvk
