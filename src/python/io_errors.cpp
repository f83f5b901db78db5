// Exception classes for I/O errors: one table by kind, one switch by errno.
#include "python/io_errors.hpp"

#include <array>
#include <cerrno>
#include <cstddef>

namespace tarn::python {
namespace {

struct KindClass {
  IoErrorKind kind;
  PyObject* const* exception_class;  // address of the interpreter's PyExc_* variable
};

/// Kind -> class, indexed by the kind's number like the kind -> text table (checked below).
constexpr std::array<KindClass, kIoErrorKindTable.size()> kKindClasses = {{
    {IoErrorKind::kNotFound, &PyExc_FileNotFoundError},
    {IoErrorKind::kPermissionDenied, &PyExc_PermissionError},
    {IoErrorKind::kConnectionRefused, &PyExc_ConnectionRefusedError},
    {IoErrorKind::kConnectionReset, &PyExc_ConnectionResetError},
    {IoErrorKind::kHostUnreachable, &PyExc_OSError},
    {IoErrorKind::kNetworkUnreachable, &PyExc_OSError},
    {IoErrorKind::kConnectionAborted, &PyExc_ConnectionAbortedError},
    {IoErrorKind::kNotConnected, &PyExc_OSError},
    {IoErrorKind::kAddrInUse, &PyExc_OSError},
    {IoErrorKind::kAddrNotAvailable, &PyExc_OSError},
    {IoErrorKind::kNetworkDown, &PyExc_OSError},
    {IoErrorKind::kBrokenPipe, &PyExc_BrokenPipeError},
    {IoErrorKind::kAlreadyExists, &PyExc_FileExistsError},
    {IoErrorKind::kWouldBlock, &PyExc_BlockingIOError},
    {IoErrorKind::kNotADirectory, &PyExc_NotADirectoryError},
    {IoErrorKind::kIsADirectory, &PyExc_IsADirectoryError},
    {IoErrorKind::kDirectoryNotEmpty, &PyExc_OSError},
    {IoErrorKind::kReadOnlyFilesystem, &PyExc_OSError},
    {IoErrorKind::kFilesystemLoop, &PyExc_OSError},
    {IoErrorKind::kStaleNetworkFileHandle, &PyExc_OSError},
    {IoErrorKind::kInvalidInput, &PyExc_OSError},
    {IoErrorKind::kInvalidData, &PyExc_OSError},
    {IoErrorKind::kTimedOut, &PyExc_TimeoutError},
    {IoErrorKind::kWriteZero, &PyExc_OSError},
    {IoErrorKind::kStorageFull, &PyExc_OSError},
    {IoErrorKind::kNotSeekable, &PyExc_OSError},
    {IoErrorKind::kQuotaExceeded, &PyExc_OSError},
    {IoErrorKind::kFileTooLarge, &PyExc_OSError},
    {IoErrorKind::kResourceBusy, &PyExc_OSError},
    {IoErrorKind::kExecutableFileBusy, &PyExc_OSError},
    {IoErrorKind::kDeadlock, &PyExc_OSError},
    {IoErrorKind::kCrossesDevices, &PyExc_OSError},
    {IoErrorKind::kTooManyLinks, &PyExc_OSError},
    {IoErrorKind::kInvalidFilename, &PyExc_OSError},
    {IoErrorKind::kArgumentListTooLong, &PyExc_OSError},
    {IoErrorKind::kInterrupted, &PyExc_InterruptedError},
    {IoErrorKind::kUnsupported, &PyExc_OSError},
    {IoErrorKind::kUnexpectedEof, &PyExc_OSError},
    {IoErrorKind::kOutOfMemory, &PyExc_MemoryError},
    {IoErrorKind::kInProgress, &PyExc_OSError},
    {IoErrorKind::kOther, &PyExc_OSError},
    {IoErrorKind::kUncategorized, &PyExc_OSError},
}};

constexpr bool kind_classes_match_enum() {
  for (std::size_t i = 0; i < kKindClasses.size(); ++i) {
    if (static_cast<std::size_t>(kKindClasses[i].kind) != i) return false;
  }
  return true;
}
static_assert(kind_classes_match_enum(), "kind -> class table out of step with IoErrorKind");

PyObject* class_for_kind(IoErrorKind kind) noexcept {
  return *kKindClasses[static_cast<std::size_t>(kind)].exception_class;
}

/// The subclass CPython's OSError picks for errno, plus MemoryError for ENOMEM. EINTR is left
/// plain OSError on purpose: InterruptedError is reserved for the kind "operation interrupted".
PyObject* class_for_errno(int code) noexcept {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EPIPE:
    case ESHUTDOWN: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EALREADY:
    case EINPROGRESS: return PyExc_BlockingIOError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case ECHILD: return PyExc_ChildProcessError;
    case ESRCH: return PyExc_ProcessLookupError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

PythonError io_error_to_python_error(IoError error) {
  const auto code = error.os_code();
  PyObject* exception_class = code ? class_for_errno(*code) : class_for_kind(error.kind());
  return PythonError::deferred(exception_class, io_error_message(error));
}

}  // namespace tarn::python
