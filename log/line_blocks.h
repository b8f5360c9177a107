// One reading of a log in blocks of whole lines, worked on by a few
// threads at once and handed back in order: the engine of both passes over
// the log. Memory is a fixed set of blocks, whatever the log's size.
//
// Where the source can be read at offsets (a file, a pipe already kept),
// each worker reads its own block, the lines that begin in a fixed stretch
// of the log, so that the copying spreads over the cores. Otherwise the
// main thread reads the source in order into a free block's buffer, cuts it
// at its last line start (the rest goes on into the next block), and
// queues it. Worker threads run the pass's Work on the blocks; the main
// thread hands every block, in the log's order, to the pass's Consume,
// then reuses its buffer. A line longer than a block comes as pieces, in
// order, which Consume alone sees (no Work), since a piece only makes sense
// after the one before it. Workers start with the terminating signals held, so
// the signals reach the main thread only; they are joined before Run
// returns, on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log_source.h"

namespace tvk {

// The digests of the blocks of a log's first reading, which every later
// reading checks its own blocks against: a file written over between the
// readings, with as many bytes as before or more, fails the reading that
// sees it rather than giving lines the first reading never saw. Blocks
// come in the same order on every reading of the same bytes. Main thread.
class TReadingDigests {
 public:
  // A reading starts: the first records, every later one checks.
  void Begin() {
    checking_ = recorded_;
    next_ = 0;
  }
  // The digest of the next block in order; false when it is not the one the
  // first reading had there.
  bool Take(std::uint64_t digest) {
    if (!checking_) {
      digests_.push_back(digest);
      return true;
    }
    return next_ < digests_.size() && digests_[next_++] == digest;
  }
  // The reading ended; false when a checking one had fewer blocks.
  bool End() {
    recorded_ = true;
    return !checking_ || next_ == digests_.size();
  }

 private:
  std::vector<std::uint64_t> digests_;
  std::size_t next_ = 0;
  bool recorded_ = false;
  bool checking_ = false;
};

// A fast digest of a block's bytes and where they are in the log, far
// faster than the copying it guards (not a defence against a forger).
std::uint64_t BlockDigest(std::string_view text, std::uint64_t offset);

struct TBlockOptions {
  // The bytes read into one block; tests make it tiny.
  std::size_t blockBytes = std::size_t{1} << 20;
  // Threads that work on blocks; 0: as many as the process may keep cores
  // busy (see base/cpu_limits.h), at most 16. With 1 the main thread does
  // the work itself, between reads.
  std::size_t threads = 0;
  // Called on the main thread after each block, with the bytes read so far.
  std::function<void(std::uint64_t)> progress;
  // Read the source in order on the main thread even where its bytes could
  // be read at offsets by the workers (tests hold the two ways together).
  bool readInOrder = false;
  // Where the blocks' digests are kept and checked, for a source that may
  // change between readings; none: no digests.
  std::shared_ptr<TReadingDigests> digests;
};

struct TBlock {
  enum class TKind {
    Lines,  // whole lines, each with its break (the log's last may have none)
    Piece,  // a piece of one line longer than a block
  };
  TKind kind = TKind::Lines;
  std::string_view text;
  std::uint64_t offset = 0;  // of text's first byte in the log
  bool lineStarts = false;   // Piece: the line begins with this piece
  bool lineEnds = false;     // Piece: the line (and its break, if any) ends with it
};

// What a pass does with the blocks. Work runs on a worker thread, on one
// Lines block at a time with its own result; Consume runs on the main
// thread, for every block in order, with the block's result (a Piece's as
// it was left by the block before in that slot: Consume should reset what
// it uses). A failure thrown by either ends the reading and is rethrown by
// Run once the workers have stopped.
template <class TResult>
struct TBlockPass {
  std::function<void(const TBlock&, TResult&)> work;
  std::function<void(const TBlock&, TResult&)> consume;
};

namespace block_detail {
// The engine, with results kept as opaque slots.
struct TSlotPass {
  std::size_t slots = 0;
  std::function<void(const TBlock&, std::size_t slot)> work;
  std::function<void(const TBlock&, std::size_t slot)> consume;
};
void RunSlots(TLogSource& source, const TBlockOptions& options, TSlotPass& pass);
std::size_t SlotCount(const TBlockOptions& options);
}  // namespace block_detail

// Reads the source once from its start and runs the pass over it.
template <class TResult>
void RunBlocks(TLogSource& source, const TBlockOptions& options, const TBlockPass<TResult>& pass) {
  block_detail::TSlotPass slots;
  slots.slots = block_detail::SlotCount(options);
  auto results = std::make_unique<TResult[]>(slots.slots);
  slots.work = [&](const TBlock& block, std::size_t slot) { pass.work(block, results[slot]); };
  slots.consume = [&](const TBlock& block, std::size_t slot) {
    pass.consume(block, results[slot]);
  };
  block_detail::RunSlots(source, options, slots);
}

// The line's content without its break.
std::string_view WithoutBreak(std::string_view line);

// Where the next line starts after the line that begins at from: just past
// its break (CR LF, LF or a lone CR), or end when it has none in [from, end).
std::size_t LineEnd(std::string_view text, std::size_t from);

// The lines of a block one after another. A block without any CR (as most
// logs are) ends its lines at LF alone, found with one scan a line.
class TLineCursor {
 public:
  explicit TLineCursor(std::string_view text, std::size_t from = 0)
      : text_(text), at_(from), hasCr_(std::memchr(text.data(), '\r', text.size()) != nullptr) {}
  bool Done() const { return at_ >= text_.size(); }
  // Skips a run of empty lines ended by LF alone; returns how many.
  std::size_t SkipEmptyLines() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] == '\n') ++at_;
    return at_ - from;
  }
  std::size_t At() const { return at_; }
  // The next line without its break; moves past its break.
  std::string_view Next() {
    const char* data = text_.data();
    const std::size_t from = at_;
    if (data[from] == '\n') {
      ++at_;  // an empty line, the common case of degenerate logs, costs no scan
      return text_.substr(from, 0);
    }
    if (!hasCr_) {
      const void* lf = std::memchr(data + from, '\n', text_.size() - from);
      const std::size_t end =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : text_.size();
      at_ = lf ? end + 1 : end;
      return text_.substr(from, end - from);
    }
    at_ = LineEnd(text_, from);
    return WithoutBreak(text_.substr(from, at_ - from));
  }

 private:
  std::string_view text_;
  std::size_t at_;
  bool hasCr_;
};

}  // namespace tvk
