// What an operating-system error code means, per platform (src/platform/<platform>/os_error.cpp).
// The codes are the platform's own: errno values on POSIX, GetLastError values on Windows.
#pragma once

#include <cstdint>
#include <string>

#include "io_error/io_error_kind.hpp"

namespace tarn {

/// The kind of I/O error a code stands for; a code the platform does not list is kUncategorized.
IoErrorKind os_error_kind(std::int32_t code) noexcept;

/// The system's message text for a code, without any suffix; never fails, never empty.
std::string os_error_text(std::int32_t code);

/// The family of Python exception a code raises, named without Python so that the table stays plain
/// C++ (the Python layer maps each to its class). No code gives InterruptedError: that class belongs
/// to the kind "operation interrupted" alone.
enum class OsErrorClass : std::uint8_t {
  kOSError,
  kFileNotFoundError,
  kPermissionError,
  kFileExistsError,
  kIsADirectoryError,
  kNotADirectoryError,
  kBrokenPipeError,
  kConnectionRefusedError,
  kConnectionResetError,
  kConnectionAbortedError,
  kBlockingIOError,
  kTimeoutError,
  kChildProcessError,
  kProcessLookupError,
  kMemoryError,
};

/// The class for a code, as CPython's own OSError would pick it on this platform, plus MemoryError
/// for the platform's out-of-memory codes.
OsErrorClass os_error_class(std::int32_t code) noexcept;

/// Whether the codes are errno values (POSIX); if not, they are the system's own codes (Windows),
/// which an OSError carries as `winerror`.
bool os_codes_are_errno() noexcept;

}  // namespace tarn
