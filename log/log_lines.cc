#include "log/log_lines.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/parallel.h"
#include "base/run_error.h"
#include "log/chunk_writer.h"
#include "log/compression.h"
#include "log/input_file.h"
#include "base/output_file.h"

namespace tvk {
namespace {

constexpr std::string_view LineBreak = "\r\n";

// The first line start at or after from: the position just after the first
// complete line break found there. A CR there ends its break only when no LF
// follows; an LF always ends one. Returns length when none follows.
std::size_t NextLineStart(const char* data, std::size_t from, std::size_t length) {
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
void SplitRange(const char* data, std::size_t begin, std::size_t end,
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

}  // namespace

TLogLines::TLogLines(TMappedBuffer text, std::size_t length, std::size_t pieces)
    : text_(std::move(text)) {
  SplitLines(length, pieces == 0 ? PiecesFor(length) : pieces);
}

TLogLines TLogLines::FromText(std::string_view text, std::size_t pieces) {
  TMappedBuffer buffer(text.size());
  if (!text.empty()) std::memcpy(buffer.Data(), text.data(), text.size());
  return TLogLines(std::move(buffer), text.size(), pieces);
}

// A large text is cut at line starts into pieces that are split at once on
// several threads; every position just after a complete break is a line
// start, so each piece splits exactly as the whole text would there. Each
// piece's index is freed as soon as it is copied, so the index never needs
// much more than its own size.
void TLogLines::SplitLines(std::size_t length, std::size_t pieces) {
  const char* const data = text_.Data();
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

void TLogLines::SetHeads(std::vector<THead> heads, TMappedArray<std::int32_t> headOfLine) {
  if (headOfLine.Size() != Count()) {
    throw TRunError("Internal error: heads given for another number of lines");
  }
  heads_ = std::move(heads);
  headOfLine_ = std::move(headOfLine);
}

void TLogLines::WriteText(const std::function<void(std::string_view)>& sink) const {
  TChunkWriter out(sink);
  for (std::size_t i = 0; i < Count(); ++i) {
    out.Append(Head(i));
    out.Append(Tail(i));
    out.Append(LineBreak);
  }
  out.Finish();
}

TLogLines LoadLogLines(const std::string& path) {
  TInputText input = ReadInputFile(path);
  return TLogLines(std::move(input.buffer), input.length);
}

void SaveLogLines(const TLogLines& lines, const std::string& path) {
  TOutputFile file(path);
  if (WantsGzip(path)) {
    TGzipWriter gzip([&file](std::string_view bytes) { file.Write(bytes); });
    lines.WriteText([&gzip](std::string_view bytes) { gzip.Write(bytes); });
    gzip.Finish();
  } else {
    lines.WriteText([&file](std::string_view bytes) { file.Write(bytes); });
  }
  file.Commit();
}

}  // namespace tvk
