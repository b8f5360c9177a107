// Growable memory for the log text and its line index, in whole pages from
// the system (page_memory.h). Pages cost memory only once touched, so a
// buffer sized generously costs only what is used. A buffer or array grows
// on one thread; threads may fill different elements of it at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tvk {

class TMappedBuffer {
 public:
  TMappedBuffer() = default;
  // Throws TRunError("Out of memory") when no mapping can be had.
  explicit TMappedBuffer(std::size_t capacity);
  ~TMappedBuffer();
  TMappedBuffer(TMappedBuffer&& other) noexcept;
  TMappedBuffer& operator=(TMappedBuffer&& other) noexcept;
  TMappedBuffer(const TMappedBuffer&) = delete;
  TMappedBuffer& operator=(const TMappedBuffer&) = delete;

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  std::size_t Capacity() const { return capacity_; }

  // Keeps the content; throws TRunError("Out of memory") on failure.
  void Grow(std::size_t newCapacity);

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// An append-only array of trivially copyable values over a TMappedBuffer.
// New elements start as all-zero bytes, as fresh mappings are.
template <class T>
class TMappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  TMappedArray() = default;
  TMappedArray(TMappedArray&& other) noexcept
      : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}
  TMappedArray& operator=(TMappedArray&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::size_t Size() const { return size_; }
  T& operator[](std::size_t i) { return Elements()[i]; }
  const T& operator[](std::size_t i) const { return Elements()[i]; }

  void PushBack(const T& value) {
    if (size_ == Room())
      buffer_.Grow(buffer_.Capacity() == 0 ? InitialBytes : 2 * buffer_.Capacity());
    std::memcpy(buffer_.Data() + size_ * sizeof(T), &value, sizeof(T));
    ++size_;
  }

  void Append(const TMappedArray& other) {
    if (size_ + other.size_ > Room())
      buffer_.Grow(std::max(2 * buffer_.Capacity(), (size_ + other.size_) * sizeof(T)));
    if (other.size_ > 0)
      std::memcpy(buffer_.Data() + size_ * sizeof(T), other.buffer_.Data(),
                  other.size_ * sizeof(T));
    size_ += other.size_;
  }

  // Grows to count elements; the new ones are zero.
  void ResizeZeroed(std::size_t count) {
    if (count > Room()) buffer_.Grow(count * sizeof(T));
    size_ = count;
  }

 private:
  static constexpr std::size_t InitialBytes = 1 << 20;

  std::size_t Room() const { return buffer_.Capacity() / sizeof(T); }
  T* Elements() { return reinterpret_cast<T*>(buffer_.Data()); }
  const T* Elements() const { return reinterpret_cast<const T*>(buffer_.Data()); }

  TMappedBuffer buffer_;
  std::size_t size_ = 0;
};

}  // namespace tvk
