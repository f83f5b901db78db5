// Buffered exact reads over one open data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "file_layer/file_layer.hpp"
#include "io_error/io_error.hpp"
#include "memory/owned_block.hpp"
#include "result/result.hpp"

namespace tarn {

/// Little-endian loads assembled from bytes, so results do not depend on the host's byte order
/// (compilers turn them into single loads on little-endian hosts).
inline std::uint32_t load_u32_le(const std::byte* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
inline std::uint64_t load_u64_le(const std::byte* bytes) noexcept {
  return static_cast<std::uint64_t>(load_u32_le(bytes)) | static_cast<std::uint64_t>(load_u32_le(bytes + 4)) << 32;
}

/// The buffered source of bytes over one file: one 8192-byte read-ahead buffer, exact reads that
/// deliver every requested byte or fail, and repositioning. Move-only; a moved-from ByteInput holds
/// no file and no buffer and may only be destroyed or assigned to. Releasing it closes the file.
class ByteInput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  /// Opens an existing file read-only. Reads nothing.
  /// A read or open that a signal interrupts asks `on_interrupt` whether to go on (see InterruptCheck).
  static Result<ByteInput, IoError> open(std::string_view path, InterruptCheck on_interrupt = nullptr);
  /// Wraps an already open file (tests and fuzzers pass in-memory files). Faults when the buffer
  /// cannot be allocated.
  static ByteInput over(std::unique_ptr<FileSource> file, InterruptCheck on_interrupt = nullptr);

  ByteInput(ByteInput&& other) noexcept;
  ByteInput& operator=(ByteInput&& other) noexcept;
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  ~ByteInput();

  /// Fills all of `destination` or fails; bytes delivered before a failure stay consumed.
  /// Running out of data gives the end-of-data error; an interrupted read is retried unless the
  /// interrupt check gives it up, which fails with the kind "operation interrupted".
  Result<void, IoError> read_exact(std::span<std::byte> destination) {
    std::size_t delivered;
    return read_exact_counting(destination, delivered);
  }

  /// read_exact that also tells, in `delivered`, how many bytes at the start of `destination` it
  /// filled (and consumed) before it failed, so that a caller whose read was given up for a signal
  /// can keep them and go on from there.
  Result<void, IoError> read_exact_counting(std::span<std::byte> destination, std::size_t& delivered) {
    if (read_buffered(destination)) return {};
    delivered = 0;
    return read_exact_refilling(destination.data(), destination.size(), delivered);
  }

  /// The common case of read_exact, inlined for the readers' header fields: fills `destination`
  /// from the buffer without touching the file when the buffer holds enough; otherwise false, with
  /// nothing consumed. After a read given up for a signal the buffer is empty, so this is false
  /// until the file has been read again.
  bool read_buffered(std::span<std::byte> destination) noexcept {
    const std::size_t count = destination.size();
    if (filled_ - pos_ < count) return false;
    if (count != 0) std::memcpy(destination.data(), buffer_.get() + pos_, count);
    pos_ += count;
    return true;
  }

  /// Reads 4 bytes exactly, least significant first.
  Result<std::uint32_t, IoError> read_u32_le() {
    std::byte bytes[4];
    TARN_TRY(read_exact(bytes));
    return load_u32_le(bytes);
  }
  /// Reads 8 bytes exactly, least significant first.
  Result<std::uint64_t, IoError> read_u64_le() {
    std::byte bytes[8];
    TARN_TRY(read_exact(bytes));
    return load_u64_le(bytes);
  }

  /// Consumes `count` bytes exactly as read_exact would, through a small scratch, so that skipping
  /// a claimed length never needs memory of that size.
  Result<void, IoError> skip_exact(std::uint64_t count);

  /// Repositions to `offset` bytes from the start; the buffer is emptied. Returns the new position.
  Result<std::uint64_t, IoError> seek_from_start(std::uint64_t offset);
  /// Repositions relative to the end of the file; the buffer is emptied.
  Result<std::uint64_t, IoError> seek_from_end(std::int64_t offset);
  /// Repositions relative to the logical read position (not the file's, which is ahead by what is buffered).
  Result<std::uint64_t, IoError> seek_from_current(std::int64_t distance);
  /// Back to offset 0 with nothing buffered.
  Result<std::uint64_t, IoError> rewind() { return seek_from_start(0); }

  /// Bytes buffered but not yet delivered.
  std::size_t buffered() const noexcept { return filled_ - pos_; }

 private:
  ByteInput(std::unique_ptr<FileSource> file, OwnedBlock buffer, InterruptCheck on_interrupt) noexcept;

  Result<void, IoError> read_exact_refilling(std::byte* destination, std::size_t count, std::size_t& delivered);
  Result<std::size_t, IoError> read_some(std::byte* destination, std::size_t count);
  Result<std::uint64_t, IoError> seek_emptying(SeekOrigin origin, std::int64_t offset);

  std::unique_ptr<FileSource> file_;
  OwnedBlock buffer_;            // kBufferSize bytes
  std::size_t pos_ = 0;          // next byte of buffer_ not yet delivered
  std::size_t filled_ = 0;       // bytes of buffer_ holding file data; the file is filled_ - pos_ ahead
  InterruptCheck on_interrupt_ = nullptr;
};

}  // namespace tarn
