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
  const std::size_t call = ++state_->reads;
  for (const auto& [failing_call, code] : state_->failing_reads) {
    // An injected EINTR is an interrupted read on every platform, so that the retry is tested on
    // Windows too, whose own codes have no such kind.
    if (failing_call == call) {
      return code == EINTR ? IoError(IoErrorKind::kInterrupted, IoError::OsCode{code}) : IoError::from_os_code(code);
    }
  }
  // A short read limits the call as a whole, as the system would.
  const std::size_t allowed = std::min(first.size() + second.size(), state_->max_read);
  const std::size_t into_first = copy_out(first.data(), std::min(first.size(), allowed));
  if (into_first < first.size()) return into_first;
  return into_first + copy_out(second.data(), allowed - into_first);
}

std::size_t MemoryFile::copy_out(std::byte* destination, std::size_t count) noexcept {
  const std::uint64_t size = state_->contents.size();
  if (position_ >= size) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - position_));
  if (n != 0) std::memcpy(destination, state_->contents.data() + position_, n);
  position_ += n;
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
