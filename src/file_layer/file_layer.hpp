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

/// Which file an open handle reads (see FileSource::identity).
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t file;
  bool operator==(const FileIdentity&) const = default;
};

/// Asked when a blocking open or read was interrupted by a signal before it could deliver anything,
/// and every few milliseconds by a thread that waits for the threads of a threaded decode: true to
/// retry the call (or go on waiting), false to give it up, which then fails with the kind
/// "operation interrupted". The embedding layer supplies it to run its own signal handling there (the Python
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

  /// Positional reads: read_at reads up to destination.size() bytes from byte `offset` on, and
  /// read_scattered_at fills `parts` in turn from there, with the rules of read and
  /// read_scattered. Neither uses nor moves the position that read and seek share, and any number
  /// of threads may call them at once, so that readers at different offsets share one open file.
  /// A file that has none (a pipe, the base class) fails with the kind "unsupported".
  virtual Result<std::size_t, IoError> read_at(std::span<std::byte> destination, std::uint64_t offset) {
    static_cast<void>(destination);
    static_cast<void>(offset);
    return IoError::with_fixed_message(IoErrorKind::kUnsupported, "positional reads are not supported");
  }
  virtual Result<std::size_t, IoError> read_scattered_at(std::span<const std::span<std::byte>> parts,
                                                         std::uint64_t offset) {
    return parts.empty() ? Result<std::size_t, IoError>(std::size_t{0}) : read_at(parts.front(), offset);
  }
  /// The file's size now, without moving its position; safe alongside positional reads.
  virtual Result<std::uint64_t, IoError> size() {
    return IoError::with_fixed_message(IoErrorKind::kUnsupported, "the size of this file is not known");
  }
  /// What tells this file apart from every other one on the system while it is open (POSIX: device
  /// and inode; Windows: volume serial number and file index), whatever path names it now.
  virtual Result<FileIdentity, IoError> identity() {
    return IoError::with_fixed_message(IoErrorKind::kUnsupported, "this file has no identity");
  }
};

/// One open file that several readers share, each through a FileCursor of its own.
using SharedFile = std::shared_ptr<FileSource>;

/// A read position of its own over a shared file: every read is a positional read of the file at
/// the cursor's position, so cursors on several threads read one file at once, each from where
/// it is, and all of them read the file that was opened, whatever the path names by then.
class FileCursor final : public FileSource {
 public:
  FileCursor(SharedFile file, std::uint64_t position) noexcept : file_(std::move(file)), position_(position) {}

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override;
  Result<std::size_t, IoError> read_vectored(std::span<std::byte> first, std::span<std::byte> second) override;
  Result<std::size_t, IoError> read_scattered(std::span<const std::span<std::byte>> parts) override;
  bool scatters() const noexcept override { return file_->scatters(); }
  /// Moves the cursor only; from the end, by the file's size now.
  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override;
  Result<std::size_t, IoError> read_at(std::span<std::byte> destination, std::uint64_t offset) override {
    return file_->read_at(destination, offset);
  }
  Result<std::size_t, IoError> read_scattered_at(std::span<const std::span<std::byte>> parts,
                                                 std::uint64_t offset) override {
    return file_->read_scattered_at(parts, offset);
  }
  Result<std::uint64_t, IoError> size() override { return file_->size(); }
  Result<FileIdentity, IoError> identity() override { return file_->identity(); }

 private:
  Result<std::size_t, IoError> advanced(Result<std::size_t, IoError> read) noexcept;

  SharedFile file_;
  std::uint64_t position_;
};

/// Opens an existing file for reading only (never created or truncated; not inherited by child
/// processes). A path containing a NUL character is refused before the system is touched; the rest
/// is the platform's (src/platform/file.hpp), which refuses a directory here rather than at its first
/// read. An open that blocks (a FIFO without a writer) and is interrupted asks `on_interrupt`.
Result<std::unique_ptr<FileSource>, IoError> open_read_only(std::string_view path,
                                                            InterruptCheck on_interrupt = nullptr);

}  // namespace tarn
