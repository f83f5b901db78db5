// An owned block of samples: address, count and capacity, moved from the event record to Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "memory/core_allocator.hpp"
#include "memory/owned_block.hpp"

namespace tarn {

/// Move-only owner of `capacity` elements of T, the first `count` of which hold samples.
/// A moved-from buffer is empty (count and capacity 0).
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
  SampleBuffer(SampleBuffer&& other) noexcept
      : block_(std::move(other.block_)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  SampleBuffer& operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
      block_ = std::move(other.block_);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~SampleBuffer() = default;

  /// A buffer with room for exactly `capacity` elements and a count of 0; faults when memory is short.
  static SampleBuffer with_capacity(std::size_t capacity) {
    SampleBuffer buffer;
    if (capacity > 0) {
      buffer.block_ = OwnedBlock::allocate_or_fault(capacity * sizeof(T));
      buffer.capacity_ = capacity;
    }
    return buffer;
  }

  /// Changes the room to `capacity` elements (never below the count), keeping the samples.
  void reserve_exactly(std::size_t capacity) {
    if (!try_reserve_exactly(capacity)) raise_allocation_fault(capacity * sizeof(T));
  }

  /// reserve_exactly, or false when memory is short (the buffer is then unchanged).
  [[nodiscard]] bool try_reserve_exactly(std::size_t capacity) noexcept {
    if (!block_.try_resize(capacity * sizeof(T))) return false;
    capacity_ = capacity;
    return true;
  }

  void set_count(std::size_t count) noexcept { count_ = count; }

  T* data() noexcept { return capacity_ > 0 ? block_.as<T>() : empty_address(); }
  const T* data() const noexcept { return capacity_ > 0 ? block_.as<T>() : empty_address(); }
  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::byte* bytes() noexcept { return reinterpret_cast<std::byte*>(data()); }

  /// Hands ownership on; the buffer is empty afterwards.
  Parts release() noexcept {
    const Parts parts{data(), std::exchange(count_, 0), std::exchange(capacity_, 0)};
    if (parts.capacity > 0) static_cast<void>(block_.release());
    block_ = OwnedBlock();
    return parts;
  }

  /// Frees released parts; nothing happens for a capacity of 0.
  static void free_parts(const Parts& parts) noexcept {
    if (parts.capacity > 0) free_bytes(parts.data);
  }

 private:
  // An empty buffer still has a non-null address aligned for T, which is never read or written.
  static T* empty_address() noexcept { return reinterpret_cast<T*>(alignof(T)); }

  OwnedBlock block_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarn
