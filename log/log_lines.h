// The log in memory: one buffer holding the input as read, and an index of
// lines as offsets into it (eight bytes a line). A line may be given a new
// head (the text that replaces its first field) without copying the line.
// Owned by the driver's run and called from the main thread; reading,
// splitting and writing a large log spread over threads of their own inside.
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

  std::size_t Count() const { return starts_.Size() == 0 ? 0 : starts_.Size() - 1; }
  // The bytes of the text as read.
  std::uint64_t TextSize() const { return starts_.Size() == 0 ? 0 : starts_[Count()]; }

  // The line's bytes after the part its head replaces, without the line break.
  std::string_view Tail(std::size_t i) const {
    const std::uint64_t begin = starts_[i] + Cut(i);
    return {text_.Data() + begin, static_cast<std::size_t>(ContentEnd(i) - begin)};
  }
  std::string_view Head(std::size_t i) const {
    const std::int32_t id = HeadId(i);
    return id < 0 ? std::string_view() : std::string_view(heads_[Index(id)].text);
  }
  // Head followed by tail, as one string; for tests and messages, not the hot path.
  std::string Line(std::size_t i) const;

  // Registers a text that lines can take as their head, in place of their
  // first cut bytes; returns its id.
  std::int32_t AddHead(std::string text, std::size_t cut);
  // Line i becomes head headId followed by the line without the head's cut
  // bytes. The line must be at least that long and must have no head yet.
  // Calls for different lines may run on different threads at once.
  void ReplaceHead(std::size_t i, std::int32_t headId) { headOfLine_[i] = headId + 1; }

  // Hands the whole text, every line followed by CR LF, to sink in order, in
  // pieces of about a megabyte (a single longer line may come whole). The
  // sink runs on a thread of its own, one piece at a time.
  void WriteText(const std::function<void(std::string_view)>& sink) const;

 private:
  friend TLogLines LoadLogLines(const std::string& path);

  struct THead {
    std::string text;
    std::size_t cut;
  };

  static std::size_t Index(std::int32_t id) { return static_cast<std::size_t>(id); }
  std::int32_t HeadId(std::size_t i) const {
    return i < headOfLine_.Size() ? headOfLine_[i] - 1 : -1;
  }
  std::size_t Cut(std::size_t i) const {
    const std::int32_t id = HeadId(i);
    return id < 0 ? 0 : heads_[Index(id)].cut;
  }
  // Where line i's content ends: its range runs to the next line's start and
  // ends with its break, if any. A CR before a final LF is always part of a
  // CR LF break, since a CR inside a line would have ended it.
  std::uint64_t ContentEnd(std::size_t i) const {
    const char* data = text_.Data();
    const std::uint64_t begin = starts_[i];
    std::uint64_t end = starts_[i + 1];
    if (end > begin && (data[end - 1] == '\n' || data[end - 1] == '\r')) {
      --end;
      if (data[end] == '\n' && end > begin && data[end - 1] == '\r') --end;
    }
    return end;
  }

  TLogLines(TMappedBuffer text, std::size_t length);
  static std::size_t NextLineStart(const char* data, std::size_t from, std::size_t length);
  static void SplitRange(const char* data, std::size_t begin, std::size_t end,
                         TMappedArray<std::uint64_t>& starts);
  void SplitLines(std::size_t length);
  template <class Hand, class Finish>
  void AssembleLines(std::size_t first, std::size_t last, const Hand& hand,
                     const Finish& finish) const;

  TMappedBuffer text_;
  // Where each line starts, and after the last one the end of the text.
  TMappedArray<std::uint64_t> starts_;
  // Per line, 0 for no head, else the head's id plus one, so that the zeroed
  // pages of a fresh array mean "no head" for free.
  TMappedArray<std::int32_t> headOfLine_;
  std::vector<THead> heads_;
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
