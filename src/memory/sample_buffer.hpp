// An owned block of samples: address, count and capacity, moved from the event record to Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "memory/core_allocator.hpp"

namespace tarn {

/// Move-only owner of `capacity` elements of T, the first `count` of which hold samples.
/// A moved-from buffer is empty (count and capacity 0) and frees nothing.
template <class T>
class SampleBuffer {
 public:
  /// The raw parts of a buffer whose ownership has been handed on; free them with free_parts.
  struct Parts {
    T* data;
    std::size_t count;
    std::size_t capacity;
  };

  SampleBuffer() noexcept = default;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  SampleBuffer(SampleBuffer&& other) noexcept : parts_(std::exchange(other.parts_, empty_parts())) {}
  SampleBuffer& operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
      free_parts(parts_);
      parts_ = std::exchange(other.parts_, empty_parts());
    }
    return *this;
  }
  ~SampleBuffer() { free_parts(parts_); }

  /// A buffer with room for exactly `capacity` elements and a count of 0; faults when memory is short.
  static SampleBuffer with_capacity(std::size_t capacity) {
    SampleBuffer buffer;
    if (capacity > 0) {
      buffer.parts_.data = static_cast<T*>(allocate_bytes_or_fault(capacity * sizeof(T)));
      buffer.parts_.capacity = capacity;
    }
    return buffer;
  }

  /// Changes the room to `capacity` elements (never below the count), keeping the samples.
  void reserve_exactly(std::size_t capacity) {
    if (!try_reserve_exactly(capacity)) raise_allocation_fault(capacity * sizeof(T));
  }

  /// reserve_exactly, or false when memory is short (the buffer is then unchanged).
  [[nodiscard]] bool try_reserve_exactly(std::size_t capacity) noexcept {
    void* old_block = parts_.capacity > 0 ? parts_.data : nullptr;
    void* block = try_reallocate_bytes(old_block, capacity * sizeof(T));
    if (block == nullptr) return false;
    parts_.data = static_cast<T*>(block);
    parts_.capacity = capacity;
    return true;
  }

  void set_count(std::size_t count) noexcept { parts_.count = count; }

  T* data() noexcept { return parts_.data; }
  const T* data() const noexcept { return parts_.data; }
  std::size_t size() const noexcept { return parts_.count; }
  std::size_t capacity() const noexcept { return parts_.capacity; }
  std::byte* bytes() noexcept { return reinterpret_cast<std::byte*>(parts_.data); }

  /// Hands ownership on; the buffer is empty afterwards.
  Parts release() noexcept { return std::exchange(parts_, empty_parts()); }

  /// Frees released parts; nothing happens for a capacity of 0.
  static void free_parts(const Parts& parts) noexcept {
    if (parts.capacity > 0) free_bytes(parts.data);
  }

 private:
  // An empty buffer still has a non-null address aligned for T, which is never read or written.
  static Parts empty_parts() noexcept { return Parts{reinterpret_cast<T*>(alignof(T)), 0, 0}; }

  Parts parts_ = empty_parts();
};

}  // namespace tarn
