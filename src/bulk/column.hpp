// A growable column of fixed-width elements, owned until released to whoever wraps it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "memory/core_allocator.hpp"
#include "memory/owned_block.hpp"
#include "platform/memory.hpp"

namespace tarn::bulk {

/// `size` elements of `width` bytes each in one block from the core allocator, with room for
/// `capacity`. Growth at least doubles, so appending n elements costs O(n) copies at most (and
/// large blocks are moved by the system without copying). Move-only.
class Column {
 public:
  /// A block whose ownership has been handed on; free it with free_released.
  struct Released {
    std::byte* data;  // null when empty
    std::size_t bytes;
  };

  explicit Column(std::size_t width = 1) noexcept : width_(width) {}
  Column(Column&& other) noexcept
      : width_(other.width_),
        data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Column& operator=(Column&& other) noexcept {
    if (this != &other) {
      width_ = other.width_;
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() = default;

  std::size_t width() const noexcept { return width_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::byte* bytes() noexcept { return data_.get(); }
  template <class T>
  T* as() noexcept {
    return data_.as<T>();
  }
  template <class T>
  const T* as() const noexcept {
    return data_.as<const T>();
  }

  /// Room for at least `elements`; faults (memory allocation failed) when none can be had.
  void reserve(std::size_t elements) {
    if (elements <= capacity_) return;
    reserve_exactly(std::max({elements, capacity_ * 2, std::size_t{64}}));
  }
  void reserve_exactly(std::size_t elements) {
    // A size that does not fit the address space (32-bit hosts) is asked for as the largest one,
    // which fails like any other allocation the system cannot serve.
    const std::size_t bytes = elements > SIZE_MAX / width_ ? SIZE_MAX : std::max<std::size_t>(elements * width_, 1);
    data_.resize_or_fault(bytes);
    capacity_ = elements;
    advise(bytes);
  }
  /// Room for `elements` if the memory can be had; otherwise nothing changes (growth goes on by
  /// doubling). For sizes guessed ahead of the data, which must never fail a read.
  void try_reserve(std::size_t elements) noexcept {
    if (elements <= capacity_ || elements > SIZE_MAX / width_) return;
    if (data_.try_resize(std::max<std::size_t>(elements * width_, 1))) {
      capacity_ = elements;
      advise(elements * width_);
    }
  }
  void set_size(std::size_t elements) noexcept { size_ = elements; }

  /// Hands the elements on, trimmed to their size; the column is empty afterwards.
  Released release() noexcept {
    if (data_.get() != nullptr && capacity_ != size_ && size_ != 0) {
      // Trimming can only shrink; if the allocator declines, the larger block serves as well.
      static_cast<void>(data_.try_resize(size_ * width_));
    }
    Released released{size_ != 0 ? data_.release() : nullptr, size_ * width_};
    data_ = OwnedBlock();
    size_ = capacity_ = 0;
    return released;
  }
  static void free_released(const Released& released) noexcept { free_bytes(released.data); }

 private:
  /// Columns fill front to back; large ones get large pages where the system has them.
  static constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
  void advise(std::size_t bytes) noexcept {
    if (bytes >= kLargeBlock) advise_large_block(data_.get(), bytes);
  }

  std::size_t width_;
  OwnedBlock data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarn::bulk
