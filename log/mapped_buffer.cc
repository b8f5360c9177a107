/*
 * Owns one anonymous private memory mapping as a growable byte buffer, its length kept in whole
 * pages. A move hands the mapping over and leaves the source empty, so one object unmaps it.
 * Growth keeps the bytes but may move them, so pointers taken before Grow may dangle after it.
 */
#include "log/mapped_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "app/run_error.h"

namespace tvk {
namespace {

std::size_t RoundToPages(std::size_t bytes) {
  // With 4096-byte pages, 5000 becomes 8192 and 4096 stays as it is.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Large buffers are filled front to back at once; huge pages cut the page
// faults that otherwise dominate reading a big log into fresh memory.
void AdviseHugePages(char* data, std::size_t bytes) {
  // Only a hint: the result is ignored, as the buffer works with ordinary pages too.
  if (bytes >= (std::size_t{4} << 20)) madvise(data, bytes, MADV_HUGEPAGE);
}

[[noreturn]] void ThrowOutOfMemory() { throw TRunError("Out of memory"); }

}  // namespace

TMappedBuffer::TMappedBuffer(std::size_t capacity) {
  if (capacity == 0) return;
  const std::size_t bytes = RoundToPages(capacity);
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) ThrowOutOfMemory();
  data_ = static_cast<char*>(data);
  capacity_ = bytes;
  AdviseHugePages(data_, capacity_);
}

TMappedBuffer::~TMappedBuffer() { Release(); }

TMappedBuffer::TMappedBuffer(TMappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

TMappedBuffer& TMappedBuffer::operator=(TMappedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TMappedBuffer::Grow(std::size_t newCapacity) {
  if (newCapacity <= capacity_) return;
  // mremap needs an existing mapping, so an empty buffer takes over a fresh one.
  if (data_ == nullptr) {
    *this = TMappedBuffer(newCapacity);
    return;
  }
  const std::size_t bytes = RoundToPages(newCapacity);
  void* moved = mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping in place, and the members still describe it.
  if (moved == MAP_FAILED) ThrowOutOfMemory();
  data_ = static_cast<char*>(moved);
  capacity_ = bytes;
  AdviseHugePages(data_, capacity_);
}

void TMappedBuffer::Release() noexcept {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace tvk
