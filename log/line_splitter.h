// Cuts a stream of bytes that arrives in pieces (a live log) into lines,
// with the breaks of a whole-log run: CR LF, a lone LF and a lone CR end a
// line; a break at the very end adds no empty line; a last line without a
// break is a line once the stream ends. A line longer than the splitter
// holds comes out in pieces, so that memory stays bounded whatever a
// writer sends. One thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tvk {

class TLineSplitter {
 public:
  struct TSink {
    // A whole line, without its break.
    std::function<void(std::string&& line)> line;
    // A piece of a line too long to hold; ends: the line ends after it.
    std::function<void(std::string_view piece, bool ends)> piece;
  };

  // mostHeld: the longest line held whole; a longer one comes in pieces.
  explicit TLineSplitter(std::size_t mostHeld) : mostHeld_(mostHeld) {}

  void Feed(std::string_view bytes, const TSink& sink);
  // The stream ended (or the file was rotated or cut short): a line not yet
  // ended by a break ends here.
  void End(const TSink& sink);
  // The bytes of the line not yet ended.
  std::size_t Held() const { return held_.size(); }

 private:
  void Hold(std::string_view bytes, const TSink& sink);
  void EndLine(std::string_view tail, const TSink& sink);

  const std::size_t mostHeld_;
  std::string held_;
  // The last line ended at a CR: an LF right after it belongs to that break.
  bool afterCr_ = false;
  // The line not yet ended has gone out in pieces already.
  bool inPieces_ = false;
};

}  // namespace tvk
