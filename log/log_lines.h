// The log in memory: one buffer holding the input as read, and an index of
// lines as offsets into it (eight bytes a line; four more once the lines are
// given heads). A line may be given a new head (the text that replaces its
// first field) without copying the line. Owned by the driver's run and called
// from the main thread; splitting and writing a large log spread over threads
// of their own inside.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_buffer.h"

namespace tvk {

class TLogLines {
 public:
  // A text that replaces the first cut bytes of the lines that take it:
  // text, or when inText is not empty, those bytes of the log's own text
  // (no copy of a long field is made to put it back).
  struct THead {
    std::string text;
    std::string_view inText;
    std::size_t cut = 0;
  };

  // Splits text into lines: CR LF, a lone LF and a lone CR each end one line;
  // a break at the very end adds no empty line. Every other byte, NUL
  // included, is line content. A large text is split in pieces on threads at
  // once (pieces 0: as many as its size calls for).
  static TLogLines FromText(std::string_view text, std::size_t pieces = 0);
  // The same for the first length bytes of a buffer, which the lines keep.
  TLogLines(TMappedBuffer text, std::size_t length, std::size_t pieces = 0);

  std::size_t Count() const { return starts_.Size() == 0 ? 0 : starts_.Size() - 1; }
  // The bytes of the text as read.
  std::uint64_t TextSize() const { return starts_.Size() == 0 ? 0 : starts_[Count()]; }

  // Line i as it was read, without its line break, whatever head it has.
  std::string_view LineAsRead(std::size_t i) const {
    return {text_.Data() + starts_[i], static_cast<std::size_t>(ContentEnd(i) - starts_[i])};
  }
  // Line i as it will be written: Head(i) followed by Tail(i), the line's
  // bytes after the part its head replaces. Without a head the tail is the
  // whole line.
  std::string_view Head(std::size_t i) const {
    const THead* head = HeadOf(i);
    if (head == nullptr) return {};
    return head->inText.empty() ? std::string_view(head->text) : head->inText;
  }
  std::string_view Tail(std::size_t i) const {
    const THead* head = HeadOf(i);
    return LineAsRead(i).substr(head == nullptr ? 0 : head->cut);
  }
  // Head followed by tail, as one string; for tests and messages, not the hot path.
  std::string Line(std::size_t i) const;

  // Gives the lines their heads: line i takes heads[headOfLine[i] - 1], or
  // none where headOfLine[i] is 0. Each line must be at least as long as its
  // head's cut; headOfLine must have one entry a line; a head's inText must
  // lie in this log's text. Replaces earlier heads.
  void SetHeads(std::vector<THead> heads, TMappedArray<std::int32_t> headOfLine);

  // Hands the whole text, every line followed by CR LF, to sink in order, in
  // chunks of about a megabyte (a single longer line may come whole), one
  // chunk at a time: on the chunk writer's thread, or on the caller when the
  // output is one chunk or no thread can be had.
  void WriteText(const std::function<void(std::string_view)>& sink) const;

 private:
  const THead* HeadOf(std::size_t i) const {
    if (i >= headOfLine_.Size() || headOfLine_[i] == 0) return nullptr;
    return &heads_[static_cast<std::size_t>(headOfLine_[i] - 1)];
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

  void SplitLines(std::size_t length, std::size_t pieces);

  TMappedBuffer text_;
  // Where each line starts, and after the last one the end of the text.
  TMappedArray<std::uint64_t> starts_;
  // Per line, 0 for no head, else the head's index plus one, so that the
  // zeroed pages of a fresh array mean "no head" for free.
  TMappedArray<std::int32_t> headOfLine_;
  std::vector<THead> heads_;
};

// Reads the file whole, to its end whatever its size promised, and splits it;
// "-" is standard input, and gzip input is decompressed (see input_file.h).
// Throws TRunError with "Cannot open file ..." or "Cannot read file ...".
TLogLines LoadLogLines(const std::string& path);

// Replaces or creates the file at path with the text, never destroying an
// existing file before the new content is complete; gzip-compressed when the
// name ends in ".gz". Throws TRunError with "Cannot create file ..." or
// "Stream write error".
void SaveLogLines(const TLogLines& lines, const std::string& path);

}  // namespace tvk
