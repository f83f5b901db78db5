// Windows: files through CreateFileW/NtReadFile/ReadFile/SetFilePointerEx/GetFileSizeEx/CloseHandle.
#include "platform/file.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/windows/system_codes.hpp"

// ntdll's read, which mingw-w64's headers do not declare; ReadFile would do, but NtReadFile gives the
// NTSTATUS itself, so that the end of the file and a broken pipe are told apart from failures
// without a second look at GetLastError.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                                     PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                     PULONG key);

namespace tarn {
namespace {

constexpr NTSTATUS kStatusPending = static_cast<NTSTATUS>(0x00000103);
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS kStatusPipeBroken = static_cast<NTSTATUS>(0xC000014B);

// The length a path may have before it needs the long-path form: MAX_PATH counts the final NUL.
constexpr std::size_t kClassicPathLimit = MAX_PATH - 1;

IoError last_error() noexcept { return IoError::from_os_code(static_cast<std::int32_t>(::GetLastError())); }

/// The path as CreateFileW takes it. Within the classic limit it is handed over as given (the
/// system resolves a relative path against the current directory). A longer one is made absolute
/// and given the \\?\ prefix (\\?\UNC\ for a share), which lifts the limit; such paths are taken
/// literally, so GetFullPathNameW first turns '/' into '\' and resolves "." and "..".
Result<std::wstring, IoError> system_path(std::string_view path) {
  const std::u16string units = windows::utf8_to_utf16(path);
  std::wstring wide(units.begin(), units.end());
  if (wide.size() <= kClassicPathLimit || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_error();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // too small: length is the size needed, NUL included
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

class WindowsFile final : public FileSource {
 public:
  explicit WindowsFile(HANDLE handle) noexcept : handle_(handle) {}
  ~WindowsFile() override { ::CloseHandle(handle_); }

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override {
    // One call reads at most 4 GiB - 1 bytes; a shorter count is allowed of any read.
    const ULONG length = static_cast<ULONG>(std::min<std::size_t>(destination.size(), 0xFFFFFFFFu));
    IO_STATUS_BLOCK io_status{};
    NTSTATUS status = ::NtReadFile(handle_, nullptr, nullptr, nullptr, &io_status, destination.data(), length,
                                   nullptr, nullptr);
    if (status == kStatusPending) {
      // Only a handle opened for overlapped I/O answers so, and ours is not; wait all the same,
      // as the data is written into our buffer until the read completes.
      ::WaitForSingleObject(handle_, INFINITE);
      status = io_status.Status;
    }
    if (status == kStatusEndOfFile || status == kStatusPipeBroken) return std::size_t{0};
    if (!NT_SUCCESS(status)) return IoError::from_os_code(static_cast<std::int32_t>(::RtlNtStatusToDosError(status)));
    return static_cast<std::size_t>(io_status.Information);
  }

  // ReadFile with the offset in an OVERLAPPED: on a handle opened without FILE_FLAG_OVERLAPPED it
  // completes before returning, and the system orders calls of several threads on one handle. It
  // moves the handle's own position as well, which only read and seek use.
  Result<std::size_t, IoError> read_at(std::span<std::byte> destination, std::uint64_t offset) override {
    const DWORD length = static_cast<DWORD>(std::min<std::size_t>(destination.size(), 0xFFFFFFFFu));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_, destination.data(), length, &got, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
      return IoError::from_os_code(static_cast<std::int32_t>(code));
    }
    return static_cast<std::size_t>(got);
  }

  Result<std::uint64_t, IoError> size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Result<FileIdentity, IoError> identity() override {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_, &information)) return last_error();
    return FileIdentity{information.dwVolumeSerialNumber,
                        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
  }

  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override {
    const DWORD method = origin == SeekOrigin::kStart ? FILE_BEGIN : origin == SeekOrigin::kEnd ? FILE_END : FILE_CURRENT;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle_, distance, &position, method)) return last_error();
    return static_cast<std::uint64_t>(position.QuadPart);
  }

 private:
  HANDLE handle_;
};

}  // namespace

// CreateFileW is not interrupted by signals, so the interrupt check is never asked here.
Result<std::unique_ptr<FileSource>, IoError> open_platform_file(std::string_view path, InterruptCheck) {
  TARN_TRY_ASSIGN(const std::wstring wide, system_path(path));
  // Read-only, never created; shared so that writers may append and others may rename or delete the
  // file while we read; no security attributes, so child processes do not inherit the handle. A
  // directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: it fails here with the system's
  // own ERROR_ACCESS_DENIED.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  // Allocated without throwing, so that the handle is closed when no memory is left for it.
  std::unique_ptr<FileSource> file(new (std::nothrow) WindowsFile(handle));
  if (file == nullptr) {
    ::CloseHandle(handle);
    throw std::bad_alloc();
  }
  return file;
}

}  // namespace tarn
