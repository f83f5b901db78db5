// Large-block reads over one open file for the bulk decoder: headers are framed inside a block,
// payloads are copied out of it or read straight into the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "io_error/io_error.hpp"
#include "memory/owned_block.hpp"
#include "result/result.hpp"
#include "file_layer/file_layer.hpp"

namespace tarn::bulk {

/// Reads a file in blocks of kBlockSize bytes and keeps track of the file offset of every byte it
/// delivers. Reads never go past `byte_limit`: bytes beyond it count as not there (yet). Move-only.
class BlockInput {
 public:
  /// Big enough that the system call per block costs little against the copy, small enough to
  /// stay in the second-level cache of current machines while the events in it are framed.
  static constexpr std::size_t kBlockSize = std::size_t{256} << 10;
  /// Payload remainders at least this long bypass the block and land straight in their column.
  static constexpr std::size_t kDirectReadMinimum = kBlockSize / 4;
  static constexpr std::uint64_t kNoLimit = UINT64_MAX;

  /// Opens an existing file read-only, positioned at `offset`. An open or read that a signal
  /// interrupts asks `on_interrupt` whether to go on, as the byte input does (see InterruptCheck).
  static Result<BlockInput, IoError> open(std::string_view path, std::uint64_t offset,
                                          InterruptCheck on_interrupt = nullptr);
  /// Wraps an open file whose position is `offset` (tests pass in-memory files).
  static BlockInput over(std::unique_ptr<FileSource> file, std::uint64_t offset, InterruptCheck on_interrupt = nullptr);

  BlockInput(BlockInput&& other) noexcept;
  BlockInput& operator=(BlockInput&& other) noexcept;
  BlockInput(const BlockInput&) = delete;
  BlockInput& operator=(const BlockInput&) = delete;
  ~BlockInput();

  /// File offset of the next byte not yet delivered.
  std::uint64_t offset() const noexcept { return base_ + pos_; }
  /// The buffered bytes from offset() on.
  const std::byte* data() const noexcept { return buffer_.get() + pos_; }
  std::size_t available() const noexcept { return filled_ - pos_; }
  void consume(std::size_t count) noexcept { pos_ += count; }

  /// Makes at least `count` (at most kBlockSize) bytes available at data(), reading as needed;
  /// returns what is available, fewer than `count` only at the end of the data.
  Result<std::size_t, IoError> fill(std::size_t count) {
    if (available() >= count) return available();
    return fill_slowly(count);
  }

  /// Delivers up to `count` bytes into `destination` and returns how many; fewer only at the end
  /// of the data. Large remainders are read without passing through the block.
  Result<std::size_t, IoError> read_into(std::byte* destination, std::size_t count);

  /// Delivers `count` events of `header` + `payload` bytes each, lying one after another from
  /// offset(): every header into `headers` and every payload into `payloads`, each one after the
  /// other. The buffered bytes come first; the rest is read from the file straight to its places,
  /// and up to `behind` bytes after the events into the block in the same read (the next header,
  /// to be looked at before the next call). Returns the bytes of events delivered, fewer only at
  /// the end of the data; the block holds no more than what was read behind them afterwards.
  Result<std::size_t, IoError> read_events(std::byte* headers, std::size_t header, std::byte* payloads,
                                           std::size_t payload, std::size_t count, std::size_t behind = 0);
  /// Takes back the bytes [from, delivered) of the events the last read_events call delivered,
  /// gathered from their places (as that call left them) into the block before the bytes read
  /// behind them, so that offset() is the byte `from` of those events again and none of them is
  /// read twice. When they do not fit in the block, the file is read again from there instead.
  Result<void, IoError> give_back_events(const std::byte* headers, std::size_t header, const std::byte* payloads,
                                         std::size_t payload, std::size_t from, std::size_t delivered);
  /// Whether read_events reads many events per call from this file (see FileSource::scatters).
  bool scatters() const noexcept { return file_->scatters(); }
  /// The most parts one read_events call hands the file at once.
  static constexpr std::size_t kMostParts = 1024;

  /// Moves the position to `target` (forward or back), keeping buffered bytes where they serve.
  Result<void, IoError> seek_to(std::uint64_t target);

  /// Keeps the buffered bytes from `offset` (delivered or not) through the fills that follow, as
  /// long as they leave a fill the room it asks for, so that going back to `offset` reads nothing
  /// again: a look ahead of a few events that crosses the end of the block then costs no second
  /// read of the bytes it looked at. A look too long for the block gives up the hold at its fill.
  void hold(std::uint64_t offset) noexcept { held_ = offset; }
  void release() noexcept { held_ = kNoLimit; }

  /// Where the data ends now: the file's size or the byte limit, whichever is smaller.
  Result<std::uint64_t, IoError> data_end();

  void set_byte_limit(std::uint64_t limit) noexcept { limit_ = limit; }
  std::uint64_t byte_limit() const noexcept { return limit_; }

 private:
  BlockInput(std::unique_ptr<FileSource> file, OwnedBlock buffer, std::uint64_t offset,
             InterruptCheck on_interrupt) noexcept;

  Result<std::size_t, IoError> fill_slowly(std::size_t count);
  /// Bytes that may still be read from the file's current position without passing the limit.
  std::size_t readable(std::size_t wanted) const noexcept;
  /// One read from the file (interruptions retried while the interrupt check allows); 0 at the end of the data.
  Result<std::size_t, IoError> read_file(std::byte* destination, std::size_t count);

  std::unique_ptr<FileSource> file_;
  OwnedBlock buffer_;            // kBlockSize bytes
  std::uint64_t base_ = 0;       // file offset of buffer_[0]; the file's own position is base_ + filled_
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t limit_ = kNoLimit;
  std::uint64_t held_ = kNoLimit;  // see hold(); kNoLimit: none
  InterruptCheck on_interrupt_ = nullptr;
};

}  // namespace tarn::bulk
