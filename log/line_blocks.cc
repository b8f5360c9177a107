#include "log/line_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu_limits.h"
#include "base/memory_limits.h"
#include "base/run_error.h"
#include "base/signals.h"

namespace tvk {
namespace {

constexpr std::size_t MaxThreads = 16;
// What a block reads past its end first, to find the end of its last line.
constexpr std::uint64_t ReadOnBytes = 4096;

// As many as the process may keep cores busy (its affinity mask, its
// cgroup's CPU quota), but no more blocks in hand (each its bytes and its
// rewritten lines) than a quarter of the memory the process may have: a
// small container gets fewer threads, not an OOM kill or threads that
// only wait for a core.
std::size_t ThreadCount(const TBlockOptions& options) {
  if (options.threads > 0) return std::min(options.threads, MaxThreads);
  const std::size_t cores = std::clamp<std::size_t>(UsableCores(), 1, MaxThreads);
  const std::size_t blocks = AvailableMemory() / 4 / (3 * options.blockBytes);
  return std::clamp<std::size_t>(blocks > 2 ? blocks - 2 : 1, 1, cores);
}

// Whether p (0 < p <= filled) is where a line starts: just after an LF, or
// after a CR that no LF follows. A CR at the very end counts as a break:
// the reader keeps a CR that ends a read back until it knows what follows.
bool IsLineStart(const char* data, std::size_t p, std::size_t filled) {
  const char before = data[p - 1];
  return before == '\n' || (before == '\r' && (p == filled || data[p] != '\n'));
}

// The last line start in (0, filled], or 0 when there is none.
std::size_t LastLineStart(const char* data, std::size_t filled) {
  for (std::size_t p = filled; p > 0; --p) {
    const char c = data[p - 1];
    if ((c == '\n' || c == '\r') && IsLineStart(data, p, filled)) return p;
  }
  return 0;
}

// Bytes read into, kept from block to block: growing it fills nothing in,
// as the bytes are read over at once.
class TBuffer {
 public:
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  void resize(std::size_t size) {
    if (size > capacity_) {
      const std::size_t capacity = std::max(size, capacity_ * 2);
      std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = capacity;
    }
    size_ = size;
  }
  char& operator[](std::size_t i) { return bytes_[i]; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// One block's buffer and where it stands.
struct TSlot {
  TBuffer buffer;
  TBlock block;
  bool done = false;  // its work has run (or needs none)
};

// The worker threads and the queue of blocks they take.
class TWorkers {
 public:
  using TJob = std::function<void(std::size_t slot)>;

  TWorkers(std::size_t count, TJob job, std::vector<TSlot>& slots)
      : job_(std::move(job)), slots_(slots) {
    const TTerminatingSignalsHeld held;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        break;  // fewer workers, or none: the main thread works then
      }
    }
  }
  ~TWorkers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // Queues the slot's block, or works it here when there is no worker.
  void Submit(std::size_t slot) {
    if (threads_.empty()) {
      job_(slot);
      slots_[slot].done = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(slot);
    }
    queued_.notify_one();
  }

  // Waits until the slot's block is worked; rethrows a worker's failure.
  void Wait(std::size_t slot) {
    std::unique_lock lock(mutex_);
    waitingFor_ = slot;
    finished_.wait(lock, [&] { return slots_[slot].done || failure_; });
    waitingFor_ = NoSlot;
    if (failure_) std::rethrow_exception(failure_);
  }

  void MarkDone(std::size_t slot) {
    std::lock_guard lock(mutex_);
    slots_[slot].done = true;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const std::size_t slot = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        job_(slot);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      slots_[slot].done = true;
      if (failure && !failure_) failure_ = failure;
      // Only the main thread waits for work to finish, and only for one slot.
      if (slot == waitingFor_ || failure) finished_.notify_one();
    }
  }

  const TJob job_;
  std::vector<TSlot>& slots_;
  static constexpr std::size_t NoSlot = static_cast<std::size_t>(-1);

  std::mutex mutex_;  // guards queue_, stop_, failure_, waitingFor_ and every slot's done
  std::condition_variable queued_;    // workers wait here for blocks
  std::condition_variable finished_;  // the main thread waits here for its slot
  std::size_t waitingFor_ = NoSlot;
  std::deque<std::size_t> queue_;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// Fills blocks from the source, in order, cut at line starts.
class TBlockReader {
 public:
  TBlockReader(TLogSource& source, std::size_t blockBytes)
      : source_(source), blockBytes_(blockBytes) {}

  // Reads the next block into buffer; false at the end of the log.
  bool Next(TBuffer& buffer, TBlock& block) {
    buffer.resize(std::max(blockBytes_, carry_.size() + 1));
    std::size_t filled = carry_.size();
    std::memcpy(buffer.data(), carry_.data(), filled);
    carry_.clear();
    while (filled < buffer.size() && !ended_) {
      const std::size_t got = source_.Read(buffer.data() + filled, buffer.size() - filled);
      if (got == 0) ended_ = true;
      filled += got;
    }
    block = {};
    block.offset = offset_;
    if (filled == 0) {
      if (!inLongLine_) return false;
      // The long line ended with the log, right after its last piece.
      block.kind = TBlock::TKind::Piece;
      block.lineEnds = true;
      inLongLine_ = false;
      return true;
    }
    // What follows a CR decides its break: keep it for the next read.
    std::string heldBack;
    if (!ended_ && buffer[filled - 1] == '\r') {
      heldBack = "\r";
      --filled;
    }
    const std::size_t cut = inLongLine_ ? CutPiece(buffer.data(), filled, heldBack, block)
                                        : CutLines(buffer.data(), filled, block);
    carry_.assign(buffer.data() + cut, filled - cut);
    carry_ += heldBack;
    block.text = std::string_view(buffer.data(), cut);
    offset_ += cut;
    return true;
  }

  std::uint64_t Offset() const { return offset_; }

 private:
  // Within a long line: up to the end of its break, or all that was read.
  std::size_t CutPiece(const char* data, std::size_t filled, const std::string& heldBack,
                       TBlock& block) {
    const std::size_t end = LineEnd(std::string_view(data, filled), 0);
    const bool hasBreak = end < filled || data[filled - 1] == '\n' || data[filled - 1] == '\r';
    block.kind = TBlock::TKind::Piece;
    block.lineEnds = hasBreak || (ended_ && heldBack.empty());
    inLongLine_ = !block.lineEnds;
    return hasBreak ? end : filled;
  }

  // Whole lines up to the last line start; a line that fills the whole
  // block comes in pieces.
  std::size_t CutLines(const char* data, std::size_t filled, TBlock& block) {
    if (ended_) return filled;
    const std::size_t cut = LastLineStart(data, filled);
    if (cut > 0) return cut;
    block.kind = TBlock::TKind::Piece;
    block.lineStarts = true;
    inLongLine_ = true;
    return filled;
  }

  TLogSource& source_;
  const std::size_t blockBytes_;
  std::string carry_;  // read, but not yet in a block
  bool ended_ = false;
  bool inLongLine_ = false;  // the last block was a piece of a line not yet ended
  std::uint64_t offset_ = 0;
};

}  // namespace

std::size_t LineEnd(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if (from >= size) return size;
  const void* lf = std::memchr(data + from, '\n', size - from);
  const std::size_t lfAt =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : size;
  const void* cr = std::memchr(data + from, '\r', lfAt - from);
  if (cr == nullptr) return lf ? lfAt + 1 : size;
  const std::size_t crAt = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
  return (crAt + 1 < size && data[crAt + 1] == '\n') ? crAt + 2 : crAt + 1;
}

namespace {

std::uint64_t Rotated(std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); }

std::uint64_t Load64(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

// Four lanes of multiply and rotate over 32 bytes at a time, as the fast
// non-cryptographic hashes do: several bytes a cycle, on one core.
std::uint64_t BlockDigest(std::string_view text, std::uint64_t offset) {
  constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
  constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
  const auto round = [](std::uint64_t lane, std::uint64_t input) {
    return Rotated(lane + input * P2, 31) * P1;
  };
  std::uint64_t lanes[4] = {offset + P1 + P2, offset + P2, offset, offset - P1};
  const char* at = text.data();
  std::size_t left = text.size();
  for (; left >= 32; at += 32, left -= 32) {
    lanes[0] = round(lanes[0], Load64(at));
    lanes[1] = round(lanes[1], Load64(at + 8));
    lanes[2] = round(lanes[2], Load64(at + 16));
    lanes[3] = round(lanes[3], Load64(at + 24));
  }
  std::uint64_t digest = Rotated(lanes[0], 1) + Rotated(lanes[1], 7) + Rotated(lanes[2], 12) +
                         Rotated(lanes[3], 18) + text.size();
  for (; left >= 8; at += 8, left -= 8) digest = Rotated(digest ^ round(0, Load64(at)), 27) * P1;
  for (; left > 0; ++at, --left) {
    digest = Rotated(digest ^ (static_cast<unsigned char>(*at) * P2), 11) * P1;
  }
  digest ^= digest >> 33;
  digest *= P2;
  digest ^= digest >> 29;
  return digest;
}

std::string_view WithoutBreak(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {

// Blocks read at offsets by the workers themselves, so that the copying
// out of the page cache spreads over the cores too. Block k is the lines
// that start in [k * B, (k + 1) * B): the worker finds the first line start
// there and reads on past the end to the end of the last such line. A line
// that goes on for more than a block past that end is left to the main
// thread, which hands it on in pieces.
class TOffsetBlocks {
 public:
  TOffsetBlocks(const TLogSource& source, std::uint64_t length, std::size_t blockBytes)
      : source_(source), length_(length), blockBytes_(blockBytes) {}

  std::uint64_t Count() const { return (length_ + blockBytes_ - 1) / blockBytes_; }

  // Worker threads: reads block k into buffer and describes it in block;
  // a long last line's start goes to longLineAt (else length_).
  void Read(std::uint64_t k, TBuffer& buffer, TBlock& block, std::uint64_t& longLineAt) const {
    const std::uint64_t start = k * blockBytes_;
    const std::uint64_t end = std::min(start + blockBytes_, length_);
    const std::uint64_t from = start == 0 ? 0 : start - 1;
    std::uint64_t have = std::min(end + 1, length_);
    Fill(buffer, from, 0, have);
    const char* data = buffer.data();
    const auto at = [&](std::uint64_t offset) { return static_cast<std::size_t>(offset - from); };
    block = {};
    longLineAt = length_;
    std::uint64_t first = start;
    if (first > 0) first = FirstStartFrom(data, from, first, end, have);
    if (first >= end) {
      block.offset = end;
      return;  // every byte here belongs to a line that began before
    }
    std::uint64_t last = first;  // where the block's lines end
    if (end < length_ && !IsLineStart(data, at(end), at(have))) {
      last = EndOfLineAround(buffer, from, end, have);
      data = buffer.data();
      if (last > length_) {
        longLineAt = LastStartBefore(data, from, first, end);
        last = longLineAt;
      }
    } else {
      last = end;
    }
    block.kind = TBlock::TKind::Lines;
    block.offset = first;
    block.text = std::string_view(data + at(first), static_cast<std::size_t>(last - first));
  }

  // Main thread: the long line at offset, in pieces of about a block each.
  // A CR that ends what was read waits for the next piece, where what
  // follows it decides its break.
  template <class Consume>
  void HandOnLongLine(std::uint64_t offset, TBuffer& buffer, const Consume& consume) const {
    for (std::uint64_t at = offset;;) {
      const std::uint64_t have = std::min(at + blockBytes_, length_);
      Fill(buffer, at, 0, have);
      const std::string_view text(buffer.data(), static_cast<std::size_t>(have - at));
      const void* lf = std::memchr(text.data(), '\n', text.size());
      const std::size_t lfAt =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
      const void* cr = std::memchr(text.data(), '\r', lfAt);
      std::size_t cut = text.size();
      bool lineEnds = have == length_;
      if (cr != nullptr) {
        const std::size_t x = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
        if (x + 1 < text.size()) {
          cut = x + 1 + (text[x + 1] == '\n');
          lineEnds = true;
        } else if (!lineEnds) {
          cut = x;
        }
      } else if (lf != nullptr) {
        cut = lfAt + 1;
        lineEnds = true;
      }
      TBlock piece;
      piece.kind = TBlock::TKind::Piece;
      piece.text = text.substr(0, cut);
      piece.offset = at;
      piece.lineStarts = at == offset;
      piece.lineEnds = lineEnds;
      consume(piece);
      if (lineEnds) return;
      at += cut;
    }
  }

 private:
  // Reads the log's bytes [from + begin, end) into buffer[begin, end - from).
  void Fill(TBuffer& buffer, std::uint64_t from, std::uint64_t begin, std::uint64_t end) const {
    buffer.resize(static_cast<std::size_t>(end - from));
    const std::size_t want = static_cast<std::size_t>(end - from - begin);
    if (source_.ReadAt(buffer.data() + begin, want, from + begin) != want) {
      throw TRunError("Cannot read file \"" + source_.Shown() +
                      "\". The log changed while it was read (it was shortened)");
    }
  }

  // The end of the line that holds the byte before offset end: reads on
  // up to a block past end; more than length_ when it goes on beyond that.
  std::uint64_t EndOfLineAround(TBuffer& buffer, std::uint64_t from, std::uint64_t end,
                                std::uint64_t& have) const {
    std::uint64_t look = end - 1;
    for (;;) {
      const char* data = buffer.data();
      const std::size_t begin = static_cast<std::size_t>(look - from);
      const std::size_t size = static_cast<std::size_t>(have - from);
      const void* lf = std::memchr(data + begin, '\n', size - begin);
      const void* cr = std::memchr(data + begin, '\r',
                                   (lf ? static_cast<const char*>(lf) - data : size) - begin);
      const char* hit = static_cast<const char*>(cr ? cr : lf);
      if (hit != nullptr) {
        const std::size_t x = static_cast<std::size_t>(hit - data);
        if (*hit == '\n') return from + x + 1;
        if (x + 1 < size) return from + x + 1 + (data[x + 1] == '\n');
        if (have == length_) return length_;
        // A CR at the end of what was read: what follows decides.
      }
      if (hit == nullptr && have == length_) return length_;
      if (have - end > blockBytes_) return length_ + 1;
      // The line most likely ends soon: read on a little, then more.
      const std::uint64_t more =
          std::min(have + std::max<std::uint64_t>(ReadOnBytes, have - end), length_);
      look = hit != nullptr ? have - 1 : have;
      Fill(buffer, from, have - from, more);
      have = more;
    }
  }

  // The first line start in [first, end), or end; first > from. Searches for
  // the breaks, so that a block inside a long line costs a scan, not a test
  // a byte.
  static std::uint64_t FirstStartFrom(const char* data, std::uint64_t from, std::uint64_t first,
                                      std::uint64_t end, std::uint64_t have) {
    const std::size_t filled = static_cast<std::size_t>(have - from);
    for (std::uint64_t p = first; p < end; ++p) {
      // A line starts at p when the byte before it is a break.
      const char* before = data + (p - 1 - from);
      const std::size_t count = static_cast<std::size_t>(end - p);
      const void* lf = std::memchr(before, '\n', count);
      const std::size_t lfAt =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - before) : count;
      const void* cr = std::memchr(before, '\r', lfAt);
      const char* hit = static_cast<const char*>(cr ? cr : lf);
      if (hit == nullptr) return end;
      p += static_cast<std::uint64_t>(hit - before);
      if (IsLineStart(data, static_cast<std::size_t>(p - from), filled)) return p;
    }
    return end;
  }

  // The last line start in [first, end): where the long line begins.
  std::uint64_t LastStartBefore(const char* data, std::uint64_t from, std::uint64_t first,
                                std::uint64_t end) const {
    for (std::uint64_t p = end - 1; p > first; --p) {
      const char c = data[p - 1 - from];
      if ((c == '\n' || c == '\r') && IsLineStart(data, static_cast<std::size_t>(p - from),
                                                  static_cast<std::size_t>(end + 1 - from))) {
        return p;
      }
    }
    return first;
  }

  const TLogSource& source_;
  const std::uint64_t length_;
  const std::size_t blockBytes_;
};

}  // namespace

namespace block_detail {

std::size_t SlotCount(const TBlockOptions& options) { return ThreadCount(options) + 2; }

namespace {

[[noreturn]] void ThrowWrittenOver(const TLogSource& source) {
  throw TRunError("Cannot read file \"" + source.Shown() +
                  "\". The log changed while it was read (it was written over)");
}

// Each block's digest, made where its bytes were read (on a worker, mostly)
// and taken in the log's order on the main thread.
class TBlockChecks {
 public:
  TBlockChecks(const TLogSource& source, TReadingDigests* digests, std::size_t slots)
      : source_(source), digests_(digests), ofSlot_(digests ? slots : 0) {
    if (digests_) digests_->Begin();
  }
  // A worker: the slot's block was read.
  void Made(std::size_t slot, const TBlock& block) {
    if (digests_) ofSlot_[slot] = BlockDigest(block.text, block.offset);
  }
  // The main thread: the slot's block is next in order.
  void Take(std::size_t slot) {
    if (digests_ && !digests_->Take(ofSlot_[slot])) ThrowWrittenOver(source_);
  }
  // The main thread: a piece of a long line, next in order.
  void TakePiece(const TBlock& piece) {
    if (digests_ && !digests_->Take(BlockDigest(piece.text, piece.offset))) {
      ThrowWrittenOver(source_);
    }
  }
  void End() {
    if (digests_ && !digests_->End()) ThrowWrittenOver(source_);
  }

 private:
  const TLogSource& source_;
  TReadingDigests* const digests_;
  std::vector<std::uint64_t> ofSlot_;
};

// In order, from the main thread: pipes on their first reading, and gzip.
void RunInOrder(TLogSource& source, const TBlockOptions& options, TSlotPass& pass) {
  source.Rewind();
  std::vector<TSlot> slots(pass.slots);
  TBlockChecks checks(source, options.digests.get(), slots.size());
  TBlockReader reader(source, std::max<std::size_t>(options.blockBytes, 2));
  const std::size_t threads = ThreadCount(options);
  TWorkers workers(
      threads == 1 ? 0 : threads,
      [&](std::size_t slot) {
        checks.Made(slot, slots[slot].block);
        pass.work(slots[slot].block, slot);
      },
      slots);
  std::size_t next = 0;    // the next slot to fill
  std::size_t oldest = 0;  // the next slot to consume
  std::size_t inFlight = 0;
  bool ended = false;
  for (;;) {
    while (!ended && inFlight < slots.size()) {
      TSlot& slot = slots[next];
      if (!reader.Next(slot.buffer, slot.block)) {
        ended = true;
        break;
      }
      slot.done = false;
      if (slot.block.kind == TBlock::TKind::Piece) {
        workers.MarkDone(next);
      } else {
        workers.Submit(next);
      }
      next = (next + 1) % slots.size();
      ++inFlight;
      if (options.progress) options.progress(reader.Offset());
    }
    if (inFlight == 0) break;
    workers.Wait(oldest);
    const TBlock& block = slots[oldest].block;
    if (block.kind == TBlock::TKind::Piece) {
      checks.TakePiece(block);
    } else {
      checks.Take(oldest);
    }
    pass.consume(block, oldest);
    oldest = (oldest + 1) % slots.size();
    --inFlight;
  }
  checks.End();
}

void RunAtOffsets(TLogSource& source, std::uint64_t length, const TBlockOptions& options,
                  TSlotPass& pass) {
  std::vector<TSlot> slots(pass.slots);
  std::vector<std::uint64_t> blockOf(slots.size());
  std::vector<std::uint64_t> longLineAt(slots.size());
  TBlockChecks checks(source, options.digests.get(), slots.size());
  const TOffsetBlocks blocks(source, length, std::max<std::size_t>(options.blockBytes, 2));
  const std::size_t threads = ThreadCount(options);
  TWorkers workers(
      threads == 1 ? 0 : threads,
      [&](std::size_t slot) {
        TSlot& s = slots[slot];
        blocks.Read(blockOf[slot], s.buffer, s.block, longLineAt[slot]);
        if (s.block.text.empty()) return;
        checks.Made(slot, s.block);
        pass.work(s.block, slot);
      },
      slots);
  TBuffer pieceBuffer;
  std::uint64_t next = 0;  // the next block to start
  std::uint64_t oldest = 0;
  for (; oldest < blocks.Count(); ++oldest) {
    while (next < blocks.Count() && next < oldest + slots.size()) {
      const std::size_t slot = static_cast<std::size_t>(next % slots.size());
      slots[slot].done = false;
      blockOf[slot] = next++;
      workers.Submit(slot);
    }
    const std::size_t slot = static_cast<std::size_t>(oldest % slots.size());
    workers.Wait(slot);
    if (!slots[slot].block.text.empty()) {
      checks.Take(slot);
      pass.consume(slots[slot].block, slot);
    }
    if (longLineAt[slot] < length) {
      blocks.HandOnLongLine(longLineAt[slot], pieceBuffer, [&](const TBlock& piece) {
        checks.TakePiece(piece);
        pass.consume(piece, slot);
      });
    }
    if (options.progress) options.progress(std::min(length, (oldest + 1) * options.blockBytes));
  }
  checks.End();
}

}  // namespace

void RunSlots(TLogSource& source, const TBlockOptions& options, TSlotPass& pass) {
  const std::optional<std::uint64_t> length =
      options.readInOrder ? std::nullopt : source.StartReadingAtOffsets();
  if (length) {
    RunAtOffsets(source, *length, options, pass);
  } else {
    RunInOrder(source, options, pass);
  }
}

}  // namespace block_detail
}  // namespace tvk
