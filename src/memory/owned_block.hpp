// One block from the core allocator with a single owner: the move and free code of every buffer
// and column of the core.
#pragma once

#include <cstddef>
#include <utility>

#include "memory/core_allocator.hpp"

namespace tarn {

/// Owns a block from the core allocator (or nothing: null) and frees it when destroyed or
/// replaced. Move-only; a moved-from block owns nothing.
class OwnedBlock {
 public:
  OwnedBlock() noexcept = default;
  /// Takes over `block`, which must come from the core allocator.
  explicit OwnedBlock(void* block) noexcept : data_(static_cast<std::byte*>(block)) {}
  /// A new block of `bytes`; faults (memory allocation failed) when none can be had.
  static OwnedBlock allocate_or_fault(std::size_t bytes) { return OwnedBlock(allocate_bytes_or_fault(bytes)); }

  OwnedBlock(OwnedBlock&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  OwnedBlock& operator=(OwnedBlock&& other) noexcept {
    if (this != &other) {
      release_block();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  ~OwnedBlock() { release_block(); }

  std::byte* get() const noexcept { return data_; }
  template <class T>
  T* as() const noexcept {
    return reinterpret_cast<T*>(data_);
  }

  /// Grows or shrinks the block to `bytes`, keeping its contents; false when the memory cannot be
  /// had (the block is then unchanged).
  [[nodiscard]] bool try_resize(std::size_t bytes) noexcept {
    void* resized = try_reallocate_bytes(data_, bytes);
    if (resized == nullptr) return false;
    data_ = static_cast<std::byte*>(resized);
    return true;
  }
  /// try_resize, faulting (memory allocation failed) when it cannot.
  void resize_or_fault(std::size_t bytes) { data_ = static_cast<std::byte*>(reallocate_bytes_or_fault(data_, bytes)); }

  /// Hands the block on; nothing is owned afterwards.
  std::byte* release() noexcept { return std::exchange(data_, nullptr); }

 private:
  // Checked here, inline: most blocks an event passes through are moved-from or empty, and a call
  // of free_bytes for each would cost more than the event's own header decoding.
  void release_block() noexcept {
    if (data_ != nullptr) free_bytes(data_);
  }

  std::byte* data_ = nullptr;
};

}  // namespace tarn
