// In-memory file with the semantics of a POSIX file descriptor.
#include "support/memory_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {

Result<std::size_t, IoError> MemoryFile::read(std::span<std::byte> destination) {
  return read_vectored(destination, {});
}

Result<std::size_t, IoError> MemoryFile::read_vectored(std::span<std::byte> first, std::span<std::byte> second) {
  const std::span<std::byte> parts[2] = {first, second};
  return read_scattered(parts);
}

Result<std::size_t, IoError> MemoryFile::read_scattered(std::span<const std::span<std::byte>> parts) {
  const std::size_t call = ++state_->reads;
  for (const auto& [failing_call, code] : state_->failing_reads) {
    // An injected EINTR is an interrupted read on every platform, so that the retry is tested on
    // Windows too, whose own codes have no such kind.
    if (failing_call == call) {
      return code == EINTR ? IoError(IoErrorKind::kInterrupted, IoError::OsCode{code}) : IoError::from_os_code(code);
    }
  }
  // A short read limits the call as a whole, as the system would.
  std::size_t allowed = state_->max_read;
  std::size_t done = 0;
  for (const std::span<std::byte> part : parts) {
    const std::size_t wanted = std::min(part.size(), allowed);
    const std::size_t got = copy_out(part.data(), wanted);
    done += got;
    allowed -= got;
    if (got < part.size()) break;
  }
  return done;
}

std::size_t MemoryFile::copy_out(std::byte* destination, std::size_t count) noexcept {
  const std::uint64_t size = state_->contents.size();
  if (position_ >= size) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - position_));
  if (n != 0) std::memcpy(destination, state_->contents.data() + position_, n);
  position_ += n;
  state_->bytes_read += n;
  return n;
}

Result<std::uint64_t, IoError> MemoryFile::seek(SeekOrigin origin, std::int64_t offset) {
  ++state_->seeks;
  const std::int64_t base = origin == SeekOrigin::kStart ? 0
                            : origin == SeekOrigin::kEnd ? static_cast<std::int64_t>(state_->contents.size())
                                                         : static_cast<std::int64_t>(position_);
  std::int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return IoError::from_os_code(EINVAL);
  position_ = static_cast<std::uint64_t>(target);
  return position_;
}

}  // namespace tarn
