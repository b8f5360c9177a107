/*
 * Cuts arriving bytes into lines, carrying an unfinished line from one Feed to the next until a
 * break or End closes it.
 */
#include "log/line_splitter.h"

namespace tvk {

void TLineSplitter::Feed(std::string_view bytes, const TSink& sink) {
  while (!bytes.empty()) {
    // For "a\r" then "\nb", the LF comes a call later; dropping it avoids an extra empty line.
    if (afterCr_) {
      afterCr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      Hold(bytes, sink);
      return;
    }
    EndLine(bytes.substr(0, end), sink);
    afterCr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
}

void TLineSplitter::End(const TSink& sink) {
  // Once pieces went out, held_ may be empty, yet the sink still needs a last piece marked as
  // ending.
  if (!held_.empty() || inPieces_) EndLine({}, sink);
  afterCr_ = false;
}

void TLineSplitter::Hold(std::string_view bytes, const TSink& sink) {
  held_.append(bytes);
  if (held_.size() <= mostHeld_) return;
  sink.piece(held_, false);
  held_.clear();
  inPieces_ = true;
}

void TLineSplitter::EndLine(std::string_view tail, const TSink& sink) {
  if (inPieces_) {
    held_.append(tail);
    sink.piece(held_, true);
    held_.clear();
    inPieces_ = false;
    return;
  }
  if (held_.empty()) {
    sink.line(std::string(tail));
    return;
  }
  held_.append(tail);
  std::string line;
  // Leaves held_ empty before the sink runs.
  line.swap(held_);
  sink.line(std::move(line));
}

}  // namespace tvk
