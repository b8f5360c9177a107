// Writing the output in chunks of about a megabyte on a background thread,
// so that the kernel's copy of one chunk overlaps with filling the next; an
// output of one chunk is written by the caller, with no thread at all.
// Owned and called by one thread (the main thread); the sink runs on the
// writer's own thread, one chunk at a time and in order, or on the caller
// when no thread can be had.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/mapped_buffer.h"

namespace tvk {

class TChunkWriter {
 public:
  using TSink = std::function<void(std::string_view)>;
  static constexpr std::size_t ChunkBytes = std::size_t{1} << 20;

  explicit TChunkWriter(TSink sink);
  // Waits for the chunk in hand and stops the thread; a failure not yet
  // reported by Append or Finish is dropped, as the caller is leaving anyway.
  ~TChunkWriter();
  TChunkWriter(const TChunkWriter&) = delete;
  TChunkWriter& operator=(const TChunkWriter&) = delete;

  // Adds bytes to the output. Bytes longer than a chunk are handed to the
  // sink as they are, so they must stay valid until Finish. Rethrows the
  // failure of an earlier chunk. Inline: it runs three times a line.
  void Append(std::string_view bytes) {
    if (!bytes.empty() && bytes.size() <= ChunkBytes - used_) {
      std::memcpy(chunks_[current_].Data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
    AppendBeyondChunk(bytes);
  }
  // Writes what is left, waits for it and rethrows any failure.
  void Finish();

 private:
  void AppendBeyondChunk(std::string_view bytes);
  // Starts the writer's thread once; false when none can be had.
  bool StartThread();
  void FlushChunk();
  // Waits until the previous piece is written, rethrowing its failure, then
  // starts writing bytes.
  void Hand(std::string_view bytes);
  void WaitIdleLocked(std::unique_lock<std::mutex>& lock);
  void RethrowFailureLocked();
  void Run();

  const TSink sink_;
  // Two chunks in turn: one may be in the sink while the other fills.
  TMappedBuffer chunks_[2] = {TMappedBuffer(ChunkBytes), TMappedBuffer(ChunkBytes)};
  std::size_t current_ = 0;
  std::size_t used_ = 0;
  bool finishing_ = false;  // Finish has begun
  bool noThread_ = false;   // a thread was asked for and none could be had

  std::mutex mutex_;  // guards piece_, busy_, stop_ and failure_
  std::condition_variable changed_;
  std::string_view piece_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // started with the first chunk that has another after it
};

}  // namespace tvk
