// The platform-neutral part of opening a file, and cursors over a shared one.
#include "file_layer/file_layer.hpp"

#include <limits>

#include "platform/file.hpp"

namespace tarn {

Result<std::unique_ptr<FileSource>, IoError> open_read_only(std::string_view path, InterruptCheck on_interrupt) {
  // Refused before the system sees the path, with one text on every platform (it names WinAPI even
  // on POSIX), so that callers that match the message need no case per platform.
  if (path.find('\0') != std::string_view::npos) {
    return IoError::with_fixed_message(IoErrorKind::kInvalidInput, "strings passed to WinAPI cannot contain NULs");
  }
  return open_platform_file(path, on_interrupt);
}

Result<std::size_t, IoError> FileCursor::advanced(Result<std::size_t, IoError> read) noexcept {
  if (read) position_ += *read;
  return read;
}

Result<std::size_t, IoError> FileCursor::read(std::span<std::byte> destination) {
  return advanced(file_->read_at(destination, position_));
}

Result<std::size_t, IoError> FileCursor::read_vectored(std::span<std::byte> first, std::span<std::byte> second) {
  const std::span<std::byte> parts[2] = {first, second};
  return advanced(file_->read_scattered_at(parts, position_));
}

Result<std::size_t, IoError> FileCursor::read_scattered(std::span<const std::span<std::byte>> parts) {
  return advanced(file_->read_scattered_at(parts, position_));
}

Result<std::uint64_t, IoError> FileCursor::seek(SeekOrigin origin, std::int64_t offset) {
  std::uint64_t base = position_;
  if (origin == SeekOrigin::kStart) base = 0;
  if (origin == SeekOrigin::kEnd) {
    TARN_TRY_ASSIGN(base, file_->size());
  }
  // As lseek: a position before the start is refused, one past the end is allowed.
  std::int64_t target = 0;
  if (base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(static_cast<std::int64_t>(base), offset, &target) || target < 0) {
    return IoError::with_fixed_message(IoErrorKind::kInvalidInput, "invalid seek to a negative or overflowing position");
  }
  position_ = static_cast<std::uint64_t>(target);
  return position_;
}

}  // namespace tarn
