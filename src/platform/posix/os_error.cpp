// POSIX: errno values as kinds, texts and exception classes.
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarn {

// Several errno values share a kind: EPERM and EACCES are both permission denied, and ENOSYS and
// EOPNOTSUPP are both unsupported. ENAMETOOLONG counts as an invalid filename. Any value not
// listed, zero included, comes back as kUncategorized.
IoErrorKind os_error_kind(std::int32_t code) noexcept {
  switch (code) {
    case ENOENT: return IoErrorKind::kNotFound;
    case EPERM:
    case EACCES: return IoErrorKind::kPermissionDenied;
    case ECONNREFUSED: return IoErrorKind::kConnectionRefused;
    case ECONNRESET: return IoErrorKind::kConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::kHostUnreachable;
    case ENETUNREACH: return IoErrorKind::kNetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::kConnectionAborted;
    case ENOTCONN: return IoErrorKind::kNotConnected;
    case EADDRINUSE: return IoErrorKind::kAddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::kAddrNotAvailable;
    case ENETDOWN: return IoErrorKind::kNetworkDown;
    case EPIPE: return IoErrorKind::kBrokenPipe;
    case EEXIST: return IoErrorKind::kAlreadyExists;
    case EAGAIN: return IoErrorKind::kWouldBlock;  // EWOULDBLOCK is the same number on Linux
    case ENOTDIR: return IoErrorKind::kNotADirectory;
    case EISDIR: return IoErrorKind::kIsADirectory;
    case ENOTEMPTY: return IoErrorKind::kDirectoryNotEmpty;
    case EROFS: return IoErrorKind::kReadOnlyFilesystem;
    case ELOOP: return IoErrorKind::kFilesystemLoop;
    case ESTALE: return IoErrorKind::kStaleNetworkFileHandle;
    case EINVAL: return IoErrorKind::kInvalidInput;
    case ETIMEDOUT: return IoErrorKind::kTimedOut;
    case ENOSPC: return IoErrorKind::kStorageFull;
    case ESPIPE: return IoErrorKind::kNotSeekable;
    case EDQUOT: return IoErrorKind::kQuotaExceeded;
    case EFBIG: return IoErrorKind::kFileTooLarge;
    case EBUSY: return IoErrorKind::kResourceBusy;
    case ETXTBSY: return IoErrorKind::kExecutableFileBusy;
    case EDEADLK: return IoErrorKind::kDeadlock;
    case EXDEV: return IoErrorKind::kCrossesDevices;
    case EMLINK: return IoErrorKind::kTooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::kInvalidFilename;
    case E2BIG: return IoErrorKind::kArgumentListTooLong;
    // EINTR has a kind of its own here, while os_error_class below leaves it a plain OSError.
    case EINTR: return IoErrorKind::kInterrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::kUnsupported;
    case ENOMEM: return IoErrorKind::kOutOfMemory;
    case EINPROGRESS: return IoErrorKind::kInProgress;
    default: return IoErrorKind::kUncategorized;
  }
}

std::string os_error_text(std::int32_t code) {
  // The buffer is used only when strerror_r fills it. Either way the text is copied into the
  // returned string before the buffer goes out of scope.
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer; take whichever it gives.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // A null text falls back to "OS Error" and the number, e.g. "OS Error 42", so the result is
  // never empty.
  return text != nullptr ? std::string(text) : std::string("OS Error ") + std::to_string(code);
}

// ESHUTDOWN joins EPIPE as a broken pipe, and EALREADY and EINPROGRESS join EAGAIN as
// BlockingIOError. ENOMEM is the one code that gives MemoryError.
OsErrorClass os_error_class(std::int32_t code) noexcept {
  switch (code) {
    case ENOENT: return OsErrorClass::kFileNotFoundError;
    case EACCES:
    case EPERM: return OsErrorClass::kPermissionError;
    case EEXIST: return OsErrorClass::kFileExistsError;
    case EISDIR: return OsErrorClass::kIsADirectoryError;
    case ENOTDIR: return OsErrorClass::kNotADirectoryError;
    case EPIPE:
    case ESHUTDOWN: return OsErrorClass::kBrokenPipeError;
    case ECONNREFUSED: return OsErrorClass::kConnectionRefusedError;
    case ECONNRESET: return OsErrorClass::kConnectionResetError;
    case ECONNABORTED: return OsErrorClass::kConnectionAbortedError;
    // EWOULDBLOCK gets its own label only where it differs from EAGAIN. Where both are one number,
    // a second label would be a duplicate case and fail to compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EALREADY:
    case EINPROGRESS: return OsErrorClass::kBlockingIOError;
    case ETIMEDOUT: return OsErrorClass::kTimeoutError;
    case ECHILD: return OsErrorClass::kChildProcessError;
    case ESRCH: return OsErrorClass::kProcessLookupError;
    case ENOMEM: return OsErrorClass::kMemoryError;
    // EINTR stays plain OSError on purpose (see the header).
    default: return OsErrorClass::kOSError;
  }
}

// The POSIX tables above take errno values, so an OSError built from them carries the code as
// errno.
bool os_codes_are_errno() noexcept { return true; }

}  // namespace tarn
