/*
 * Owns one mapping as a pointer and a byte count that change together: null goes with 0. The count
 * kept is the one rounded to whole pages, since GrowPages and UnmapPages are given it as the
 * mapping's size.
 */
#include "base/mapped_buffer.h"

#include <utility>

#include "base/page_memory.h"
#include "base/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void ThrowOutOfMemory() { throw TRunError("Out of memory"); }

}  // namespace

TMappedBuffer::TMappedBuffer(std::size_t capacity) {
  if (capacity == 0) return;
  const std::size_t bytes = RoundToPages(capacity);
  data_ = MapPages(bytes);
  if (data_ == nullptr) ThrowOutOfMemory();
  capacity_ = bytes;
}

TMappedBuffer::~TMappedBuffer() { Release(); }

TMappedBuffer::TMappedBuffer(TMappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

TMappedBuffer& TMappedBuffer::operator=(TMappedBuffer&& other) noexcept {
  // Moving onto itself would otherwise unmap the very pages it is to keep.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TMappedBuffer::Grow(std::size_t newCapacity) {
  if (newCapacity <= capacity_) return;
  // An empty buffer has no mapping to grow, so it takes over a fresh one by move.
  if (data_ == nullptr) {
    *this = TMappedBuffer(newCapacity);
    return;
  }
  const std::size_t bytes = RoundToPages(newCapacity);
  char* grown = GrowPages(data_, capacity_, bytes);
  if (grown == nullptr) ThrowOutOfMemory();
  data_ = grown;
  capacity_ = bytes;
}

void TMappedBuffer::Release() noexcept {
  if (data_ != nullptr) UnmapPages(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace tvk
