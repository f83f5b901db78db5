// The operating-system file services the byte input needs, behind an interface tests can replace.
// The platform files (src/platform/<platform>/file.cpp) implement it for real files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "io_error/io_error.hpp"
#include "result/result.hpp"

namespace tarn {

enum class SeekOrigin { kStart, kEnd, kCurrent };

/// Asked when a blocking open or read was interrupted by a signal before it could deliver anything:
/// true to retry the call, false to give it up, which then fails with the kind "operation
/// interrupted". The embedding layer supplies it to run its own signal handling there (the Python
/// layer runs the interpreter's signal handlers, and gives up when one of them raised). Null:
/// always retry.
using InterruptCheck = bool (*)();

/// Whether an interrupted call is retried, by `check`.
inline bool retry_after_interrupt(InterruptCheck check) { return check == nullptr || check(); }

/// One open file, read-only. Calls go through a virtual interface so that tests and fuzzers can
/// substitute in-memory files or inject failures; the byte input calls it once per refill, never per field.
class FileSource {
 public:
  FileSource() = default;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  /// Closes the file; a failure to close is ignored.
  virtual ~FileSource() = default;

  /// Reads up to destination.size() bytes; 0 means end of data. A broken pipe also counts as 0.
  virtual Result<std::size_t, IoError> read(std::span<std::byte> destination) = 0;
  /// One read into `first` and then `second`, as if they were one block: returns the bytes read in
  /// all, with the same end-of-data and error rules as read. A file that cannot do this in one call
  /// may fill only `first`.
  virtual Result<std::size_t, IoError> read_vectored(std::span<std::byte> first, std::span<std::byte> second) {
    static_cast<void>(second);
    return read(first);
  }
  /// One read into each of `parts` in turn, as if they were one block; the same rules as
  /// read_vectored. A file may fill fewer parts than given (the system's limit per call), at least
  /// the first.
  virtual Result<std::size_t, IoError> read_scattered(std::span<const std::span<std::byte>> parts) {
    return parts.empty() ? Result<std::size_t, IoError>(std::size_t{0}) : read(parts.front());
  }
  /// Whether read_scattered fills many parts in one call; where it does not, a read per part would
  /// cost more than the copy it saves.
  virtual bool scatters() const noexcept { return false; }
  /// Repositions the file and returns the new offset from its start.
  virtual Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) = 0;
};

/// Opens an existing file for reading only (never created or truncated; not inherited by child
/// processes). A path containing a NUL character is refused before the system is touched; the rest
/// is the platform's (src/platform/file.hpp), which refuses a directory here rather than at its first
/// read. An open that blocks (a FIFO without a writer) and is interrupted asks `on_interrupt`.
Result<std::unique_ptr<FileSource>, IoError> open_read_only(std::string_view path,
                                                            InterruptCheck on_interrupt = nullptr);

}  // namespace tarn
