#include "log/chunk_writer.h"

#include <system_error>
#include <utility>

#include "base/signals.h"

namespace tvk {

TChunkWriter::TChunkWriter(TSink sink) : sink_(std::move(sink)) {}

bool TChunkWriter::StartThread() {
  if (thread_.joinable()) return true;
  if (noThread_) return false;
  try {
    const TTerminatingSignalsHeld held;
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: every chunk is written at once by the caller.
    noThread_ = true;
    return false;
  }
}

TChunkWriter::~TChunkWriter() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    WaitIdleLocked(lock);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TChunkWriter::AppendBeyondChunk(std::string_view bytes) {
  if (bytes.empty()) return;  // an absent head has no data pointer to copy from
  FlushChunk();
  if (bytes.size() > ChunkBytes) {
    Hand(bytes);
    return;
  }
  std::memcpy(chunks_[current_].Data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void TChunkWriter::Finish() {
  finishing_ = true;
  FlushChunk();
  std::unique_lock lock(mutex_);
  WaitIdleLocked(lock);
  RethrowFailureLocked();
}

void TChunkWriter::FlushChunk() {
  if (used_ == 0) return;
  Hand(std::string_view(chunks_[current_].Data(), used_));
  current_ ^= 1;
  used_ = 0;
}

void TChunkWriter::Hand(std::string_view bytes) {
  // A thread pays only where there is more to come: the last piece, or all
  // of a small output, is written at once by the caller.
  if ((finishing_ && !thread_.joinable()) || !StartThread()) {
    sink_(bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  WaitIdleLocked(lock);
  RethrowFailureLocked();
  piece_ = bytes;
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
}

void TChunkWriter::WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
}

void TChunkWriter::RethrowFailureLocked() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TChunkWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    const std::string_view piece = piece_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      sink_(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // After a failure the rest is not written: the run is failing anyway.
    if (failure && !failure_) failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tvk
