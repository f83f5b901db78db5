// Large-block reads: refill with compaction, direct reads with the next block read alongside.
#include "bulk/block_input.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "memory/core_allocator.hpp"

namespace tarn::bulk {

// Any nonzero offset is reached by one seek before the block is set up, so base_ starts equal to
// the file position and every later offset counts from the file's start.
Result<BlockInput, IoError> BlockInput::open(std::string_view path, std::uint64_t offset, InterruptCheck on_interrupt) {
  auto file = open_read_only(path, on_interrupt);
  if (!file) return std::move(file).error();
  if (offset != 0) TARN_TRY((*file)->seek(SeekOrigin::kStart, static_cast<std::int64_t>(offset)));
  return over(std::move(*file), offset, on_interrupt);
}

BlockInput BlockInput::over(std::unique_ptr<FileSource> file, std::uint64_t offset, InterruptCheck on_interrupt) {
  return BlockInput(std::move(file), OwnedBlock::allocate_or_fault(kBlockSize), offset, on_interrupt);
}

BlockInput::BlockInput(std::unique_ptr<FileSource> file, OwnedBlock buffer, std::uint64_t offset,
                       InterruptCheck on_interrupt) noexcept
    : file_(std::move(file)), buffer_(std::move(buffer)), base_(offset), on_interrupt_(on_interrupt) {}

// The moved-from input is left as a fresh, empty one: no buffered bytes, no limit and no held
// mark.
BlockInput::BlockInput(BlockInput&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      base_(std::exchange(other.base_, 0)),
      pos_(std::exchange(other.pos_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      limit_(std::exchange(other.limit_, kNoLimit)),
      held_(std::exchange(other.held_, kNoLimit)),
      on_interrupt_(other.on_interrupt_) {}

BlockInput& BlockInput::operator=(BlockInput&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    base_ = std::exchange(other.base_, 0);
    pos_ = std::exchange(other.pos_, 0);
    filled_ = std::exchange(other.filled_, 0);
    limit_ = std::exchange(other.limit_, kNoLimit);
    held_ = std::exchange(other.held_, kNoLimit);
    on_interrupt_ = other.on_interrupt_;
  }
  return *this;
}

BlockInput::~BlockInput() = default;

// Caps a read at limit_, measured from base_ + filled_, the file position where the next read into
// the block lands. For example, limit_ 100 with base_ 40 and filled_ 50 leaves 10 of 30 wanted
// bytes; at or past the limit it gives 0.
std::size_t BlockInput::readable(std::size_t wanted) const noexcept {
  const std::uint64_t file_position = base_ + filled_;
  if (file_position >= limit_) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit_ - file_position));
}

// Interruptions are retried for as long as retry_after_interrupt agrees; a result of any other
// kind, success or error, goes straight back to the caller.
Result<std::size_t, IoError> BlockInput::read_file(std::byte* destination, std::size_t count) {
  for (;;) {
    auto read = file_->read({destination, count});
    if (read || !is_interruption(read.error()) || !retry_after_interrupt(on_interrupt_)) return read;
  }
}

Result<std::size_t, IoError> BlockInput::fill_slowly(std::size_t count) {
  // Keep the undelivered bytes, and the held ones before them while the fill still has its room,
  // moved to the front, and read behind them.
  std::size_t keep_from = pos_;
  // The held mark counts only when it lies among bytes already delivered. Keeping them costs room:
  // with 500 bytes from the mark to pos_ and count 2000, the pair must fit in kBlockSize, or the
  // mark is dropped.
  if (held_ >= base_ && held_ < base_ + pos_) {
    const auto held = static_cast<std::size_t>(held_ - base_);
    if (pos_ - held + std::min(count, kBlockSize) <= kBlockSize) {
      keep_from = held;
    } else {
      held_ = kNoLimit;
    }
  }
  // Compaction slides base_ forward by what is discarded, so base_ + pos_ still names the same
  // file byte.
  if (keep_from != 0) {
    const std::size_t kept = filled_ - keep_from;
    if (kept != 0) std::memmove(buffer_.get(), buffer_.get() + keep_from, kept);
    base_ += keep_from;
    filled_ = kept;
    pos_ -= keep_from;
  }
  // Stops short of count when the block is full, the limit is reached or a read returns 0; the
  // caller sees only available(), which may be less than count.
  while (filled_ - pos_ < count) {
    const std::size_t room = readable(kBlockSize - filled_);
    if (room == 0) break;
    auto read = read_file(buffer_.get() + filled_, room);
    if (!read) return std::move(read).error();
    if (*read == 0) break;
    filled_ += *read;
  }
  return available();
}

// Returns fewer than count bytes only when the file or the limit ends first. Remainders below
// kDirectReadMinimum go through the block; larger ones skip it.
Result<std::size_t, IoError> BlockInput::read_into(std::byte* destination, std::size_t count) {
  std::size_t done = std::min(count, available());
  if (done != 0) std::memcpy(destination, data(), done);
  pos_ += done;
  while (done < count) {
    const std::size_t wanted = count - done;
    if (wanted < kDirectReadMinimum) {
      TARN_TRY(fill(std::min(wanted, kBlockSize)));
      const std::size_t n = std::min(wanted, available());
      if (n == 0) break;
      std::memcpy(destination + done, data(), n);
      pos_ += n;
      done += n;
      continue;
    }
    // The block is empty here: read the remainder in place, and whatever follows it into the
    // block in the same call, so the next header costs no read of its own.
    const std::size_t direct = readable(wanted);
    if (direct == 0) break;
    base_ += filled_;
    pos_ = filled_ = 0;
    // behind stays 0 when the limit already cut the direct read short or ends right at its end, so
    // no read goes past limit_.
    const std::uint64_t after = base_ + direct;
    const std::size_t behind =
        direct < wanted || after >= limit_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, limit_ - after));
    Result<std::size_t, IoError> read;
    do {
      read = file_->read_vectored({destination + done, direct}, {buffer_.get(), behind});
    } while (!read && is_interruption(read.error()) && retry_after_interrupt(on_interrupt_));
    if (!read) return std::move(read).error();
    if (*read == 0) break;
    // A short read fills only part of the destination and leaves filled_ at 0, so the loop asks
    // again for what is left. Bytes beyond direct are the start of the block.
    const std::size_t into_destination = std::min(*read, direct);
    done += into_destination;
    base_ += into_destination;
    filled_ = *read - into_destination;
  }
  return done;
}

namespace {

/// Where the byte `at` of events of `header` + `payload` bytes lies when their headers and payloads
/// are kept apart, and how many bytes of the same part follow it there.
template <class Byte>
std::span<Byte> event_place(Byte* headers, std::size_t header, Byte* payloads, std::size_t payload,
                            std::size_t at) noexcept {
  // With header 24 and payload 100, byte 130 is event 1, offset 6, so it maps to headers + 30 with
  // 18 header bytes left. Byte 150 maps to payloads + 102 with 98 left.
  const std::size_t event = header + payload;
  const std::size_t index = at / event;
  const std::size_t within = at % event;
  if (within < header) return {headers + index * header + within, header - within};
  return {payloads + index * payload + (within - header), event - within};
}

}  // namespace

// Delivers count events as one stream of header + payload bytes, split between the two arrays. It
// may return fewer than the total bytes at the end of the data or the limit, possibly mid-event.
Result<std::size_t, IoError> BlockInput::read_events(std::byte* headers, std::size_t header, std::byte* payloads,
                                                     std::size_t payload, std::size_t count, std::size_t behind) {
  const std::size_t total = count * (header + payload);
  const auto place = [&](std::size_t at) { return event_place(headers, header, payloads, payload, at); };
  // 1. The buffered bytes, copied.
  std::size_t done = 0;
  while (done < total && available() != 0) {
    const std::span<std::byte> to = place(done);
    const std::size_t n = std::min({to.size(), available(), total - done});
    std::memcpy(to.data(), data(), n);
    pos_ += n;
    done += n;
  }
  // 2. The rest read straight to its places, and what is read behind them into the block; until
  // then the block stays empty, so base_ is the file's position.
  behind = std::min(behind, kBlockSize);
  std::array<std::span<std::byte>, kMostParts> parts;
  while (done < total) {
    const std::size_t wanted = readable(total - done);
    if (wanted == 0) break;
    base_ += filled_;
    pos_ = filled_ = 0;
    std::size_t planned = 0;
    std::size_t used = 0;
    // One scattered read covers at most kMostParts pieces; when they run out, planned < wanted and
    // the outer loop reads again.
    while (planned < wanted && used < parts.size()) {
      const std::span<std::byte> to = place(done + planned);
      parts[used++] = to.first(std::min(to.size(), wanted - planned));
      planned += parts[used - 1].size();
    }
    // Read-ahead into the block is added only once this read reaches the last event byte and a
    // part is still free, and readable keeps it within limit_.
    const std::size_t extra = planned == total - done && used < parts.size() ? readable(planned + behind) - planned : 0;
    if (extra != 0) parts[used++] = {buffer_.get(), extra};
    Result<std::size_t, IoError> read;
    do {
      read = file_->read_scattered(std::span(parts).first(used));
    } while (!read && is_interruption(read.error()) && retry_after_interrupt(on_interrupt_));
    if (!read) return std::move(read).error();
    if (*read == 0) break;
    const std::size_t into_events = std::min(*read, planned);
    done += into_events;
    base_ += into_events;
    filled_ = *read - into_events;
  }
  return done;
}

// Makes the event bytes [from, delivered) the next ones read, by putting them before the buffered
// bytes or else by seeking back; delivered must not be below from.
Result<void, IoError> BlockInput::give_back_events(const std::byte* headers, std::size_t header,
                                                   const std::byte* payloads, std::size_t payload, std::size_t from,
                                                   std::size_t delivered) {
  const std::size_t count = delivered - from;
  // Prepending works only when nothing delivered sits at the block's front, so base_ is the
  // current position, and only when the old and returned bytes fit together.
  if (pos_ != 0 || count + filled_ > kBlockSize) return seek_to(offset() - count);
  if (filled_ != 0) std::memmove(buffer_.get() + count, buffer_.get(), filled_);
  for (std::size_t at = from; at < delivered;) {
    const std::span<const std::byte> part = event_place(headers, header, payloads, payload, at);
    const std::size_t n = std::min(part.size(), delivered - at);
    std::memcpy(buffer_.get() + (at - from), part.data(), n);
    at += n;
  }
  // The block now starts count bytes earlier in the file, and its first bytes are exactly the ones
  // given back.
  base_ -= count;
  filled_ += count;
  return {};
}

// A target anywhere in the buffered range, including bytes already delivered, costs no I/O. Any
// other target drops the block and seeks the file.
Result<void, IoError> BlockInput::seek_to(std::uint64_t target) {
  if (target >= base_ && target <= base_ + filled_) {
    pos_ = static_cast<std::size_t>(target - base_);
    return {};
  }
  TARN_TRY(file_->seek(SeekOrigin::kStart, static_cast<std::int64_t>(target)));
  base_ = target;
  pos_ = filled_ = 0;
  return {};
}

// Measuring the size moves the file to its end, so it is moved back to base_ + filled_ before
// returning. The result is never past limit_.
Result<std::uint64_t, IoError> BlockInput::data_end() {
  auto size = file_->seek(SeekOrigin::kEnd, 0);
  if (!size) return std::move(size).error();
  // Back to where the buffered bytes end, which is where the next read continues.
  TARN_TRY(file_->seek(SeekOrigin::kStart, static_cast<std::int64_t>(base_ + filled_)));
  return std::min(*size, limit_);
}

}  // namespace tarn::bulk
