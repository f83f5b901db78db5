// Buffered exact reads: serve from the buffer, refill it, or bypass it for large reads.
#include "byte_input/byte_input.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "memory/core_allocator.hpp"

namespace tarn {

Result<ByteInput, IoError> ByteInput::open(std::string_view path, InterruptCheck on_interrupt) {
  TARN_TRY_ASSIGN(auto file, open_read_only(path, on_interrupt));
  return over(std::move(file), on_interrupt);
}

ByteInput ByteInput::over(std::unique_ptr<FileSource> file, InterruptCheck on_interrupt) {
  // Taken once, right after opening; if it faults, unwinding closes the file.
  return ByteInput(std::move(file), OwnedBlock::allocate_or_fault(kBufferSize), on_interrupt);
}

ByteInput::ByteInput(std::unique_ptr<FileSource> file, OwnedBlock buffer, InterruptCheck on_interrupt) noexcept
    : file_(std::move(file)), buffer_(std::move(buffer)), on_interrupt_(on_interrupt) {}

ByteInput::ByteInput(ByteInput&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)),
      filled_(std::exchange(other.filled_, 0)),
      on_interrupt_(other.on_interrupt_) {}

ByteInput& ByteInput::operator=(ByteInput&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    pos_ = std::exchange(other.pos_, 0);
    filled_ = std::exchange(other.filled_, 0);
    on_interrupt_ = other.on_interrupt_;
  }
  return *this;
}

ByteInput::~ByteInput() = default;

Result<std::size_t, IoError> ByteInput::read_some(std::byte* destination, std::size_t count) {
  assert(count >= 1 && pos_ <= filled_ && filled_ <= kBufferSize);
  // Bypass: nothing buffered and a large request, so read straight into the caller's memory.
  // The same call refills the buffer with what follows: after a large payload that is the next
  // header, which then costs no read of its own, and the payload's tail is not copied twice.
  if (pos_ == filled_ && count >= kBufferSize) {
    pos_ = filled_ = 0;
    auto read = file_->read_vectored({destination, count}, {buffer_.get(), kBufferSize});
    if (!read || *read <= count) return read;
    // Only `count` bytes are delivered; the rest is buffered like a refill.
    filled_ = *read - count;
    return count;
  }
  // Refill an exhausted buffer; a failed refill leaves it empty.
  if (pos_ >= filled_) {
    auto read = file_->read({buffer_.get(), kBufferSize});
    pos_ = 0;
    filled_ = read ? *read : 0;
    if (!read) return std::move(read).error();
  }
  // Serve what the buffer holds (possibly 0 bytes at the end of the data).
  const std::size_t n = std::min(filled_ - pos_, count);
  if (n != 0) std::memcpy(destination, buffer_.get() + pos_, n);
  pos_ += n;
  return n;
}

Result<void, IoError> ByteInput::read_exact_refilling(std::byte* destination, std::size_t count,
                                                      std::size_t& delivered) {
  while (count > 0) {
    auto n = read_some(destination, count);
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted && retry_after_interrupt(on_interrupt_)) continue;
      // Bytes delivered by earlier rounds stay consumed; `delivered` tells the caller how many.
      // Only a file read fails, and only when the buffer is exhausted: it is left empty.
      assert(pos_ == filled_);
      return std::move(n).error();
    }
    if (*n == 0) return IoError::end_of_data();
    destination += *n;
    count -= *n;
    delivered += *n;
  }
  return {};
}

Result<void, IoError> ByteInput::skip_exact(std::uint64_t count) {
  std::byte scratch[4096];
  while (count > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    TARN_TRY(read_exact({scratch, chunk}));
    count -= chunk;
  }
  return {};
}

Result<std::uint64_t, IoError> ByteInput::seek_emptying(SeekOrigin origin, std::int64_t offset) {
  auto position = file_->seek(origin, offset);
  // A failed seek leaves the buffer as it was.
  if (position) pos_ = filled_ = 0;
  return position;
}

Result<std::uint64_t, IoError> ByteInput::seek_from_start(std::uint64_t offset) {
  // Offsets beyond 2^63 - 1 become negative here and the system refuses them.
  return seek_emptying(SeekOrigin::kStart, static_cast<std::int64_t>(offset));
}

Result<std::uint64_t, IoError> ByteInput::seek_from_end(std::int64_t offset) {
  return seek_emptying(SeekOrigin::kEnd, offset);
}

Result<std::uint64_t, IoError> ByteInput::seek_from_current(std::int64_t distance) {
  // The file is R bytes ahead of the logical position, so move by d - R when that fits.
  const auto behind = static_cast<std::int64_t>(filled_ - pos_);
  if (distance >= std::numeric_limits<std::int64_t>::min() + behind) {
    return seek_emptying(SeekOrigin::kCurrent, distance - behind);
  }
  TARN_TRY(seek_emptying(SeekOrigin::kCurrent, -behind));
  return seek_emptying(SeekOrigin::kCurrent, distance);
}

}  // namespace tarn
