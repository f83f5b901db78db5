// An in-memory file for tests and fuzzers: shared contents that can grow, short reads, injected errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "file_layer/file_layer.hpp"

namespace tarn {

/// What a MemoryFile's owner can change while a ByteInput reads from it.
struct MemoryFileState {
  std::vector<std::byte> contents;
  /// Each read delivers at most this many bytes (models short reads from pipes and slow devices).
  std::size_t max_read = SIZE_MAX;
  /// Reads (counted from 1) that fail, with the errno each one reports.
  std::vector<std::pair<std::size_t, int>> failing_reads;
  std::size_t reads = 0;  // read calls (plain or vectored) made so far
  std::size_t seeks = 0;  // seek calls made so far
  std::uint64_t bytes_read = 0;  // bytes delivered by reads so far
  bool closed = false;    // set when the MemoryFile is released
};

class MemoryFile final : public FileSource {
 public:
  explicit MemoryFile(std::shared_ptr<MemoryFileState> state) noexcept : state_(std::move(state)) {}
  ~MemoryFile() override { state_->closed = true; }

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override;
  /// One call, like readv: counted, failed and shortened (max_read) as one read of both parts.
  Result<std::size_t, IoError> read_vectored(std::span<std::byte> first, std::span<std::byte> second) override;
  Result<std::size_t, IoError> read_scattered(std::span<const std::span<std::byte>> parts) override;
  bool scatters() const noexcept override { return true; }
  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;

 private:
  /// Copies up to `count` bytes from the position on and advances it.
  std::size_t copy_out(std::byte* destination, std::size_t count) noexcept;

  std::shared_ptr<MemoryFileState> state_;
  std::uint64_t position_ = 0;
};

}  // namespace tarn
