// POSIX: files through open/read/readv/pread/preadv/lseek/fstat/close.
#include "platform/file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarn {
namespace {

/// Parts per readv: Linux's IOV_MAX, on the stack.
constexpr std::size_t kMostParts = 1024;

Result<std::size_t, IoError> read_result(ssize_t n) {
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EPIPE) return std::size_t{0};  // a broken pipe is the end of the data
  return IoError::from_os_code(errno);
}

class PosixFile final : public FileSource {
 public:
  explicit PosixFile(int fd) noexcept : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override {
    return read_result(::read(fd_, destination.data(), destination.size()));
  }

  Result<std::size_t, IoError> read_vectored(std::span<std::byte> first, std::span<std::byte> second) override {
    const iovec parts[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    return read_result(::readv(fd_, parts, 2));
  }

  Result<std::size_t, IoError> read_scattered(std::span<const std::span<std::byte>> parts) override {
    std::array<iovec, kMostParts> vectors;
    const std::size_t count = std::min(parts.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) vectors[i] = {parts[i].data(), parts[i].size()};
    return read_result(::readv(fd_, vectors.data(), static_cast<int>(count)));
  }

  bool scatters() const noexcept override { return true; }

  Result<std::size_t, IoError> read_at(std::span<std::byte> destination, std::uint64_t offset) override {
    return read_result(::pread(fd_, destination.data(), destination.size(), static_cast<off_t>(offset)));
  }

  Result<std::size_t, IoError> read_scattered_at(std::span<const std::span<std::byte>> parts,
                                                 std::uint64_t offset) override {
    std::array<iovec, kMostParts> vectors;
    const std::size_t count = std::min(parts.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) vectors[i] = {parts[i].data(), parts[i].size()};
    return read_result(::preadv(fd_, vectors.data(), static_cast<int>(count), static_cast<off_t>(offset)));
  }

  Result<std::uint64_t, IoError> size() override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return IoError::from_os_code(errno);
    if (S_ISREG(status.st_mode)) return static_cast<std::uint64_t>(status.st_size);
    // A block device has no size in its status; its end is where a seek to it lands (the position
    // moves, which positional reads do not mind).
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return IoError::from_os_code(errno);
    return static_cast<std::uint64_t>(end);
  }

  Result<FileIdentity, IoError> identity() override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return IoError::from_os_code(errno);
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }

  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override {
    const int whence = origin == SeekOrigin::kStart ? SEEK_SET : origin == SeekOrigin::kEnd ? SEEK_END : SEEK_CUR;
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) return IoError::from_os_code(errno);
    return static_cast<std::uint64_t>(position);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<FileSource>, IoError> open_platform_file(std::string_view path, InterruptCheck on_interrupt) {
  const std::string c_path(path);
  int fd;
  do {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && retry_after_interrupt(on_interrupt));
  if (fd < 0) return IoError::from_os_code(errno);
  // Allocated without throwing, so that the descriptor is closed when no memory is left for it.
  std::unique_ptr<PosixFile> file(new (std::nothrow) PosixFile(fd));
  if (file == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  // POSIX lets a directory be opened read-only; refuse it now with EISDIR, as Python's own open() does.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return IoError::from_os_code(errno);
  if (S_ISDIR(status.st_mode)) return IoError::from_os_code(EISDIR);
  return std::unique_ptr<FileSource>(std::move(file));
}

}  // namespace tarn
