// Exception classes for I/O errors: one table by kind, one by the platform's family of an OS code.
#include "python/io_errors.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/os_error.hpp"

namespace tarn::python {
namespace {

/// One row of a table from a C++ value to a Python class: the address of the interpreter's
/// PyExc_* variable, which is set only once the interpreter runs.
template <class Key>
struct ClassRow {
  Key key;
  PyObject* const* exception_class;
};

/// Whether row i of a table holds key i, so that the table can be indexed by the key's number.
template <class Key, std::size_t N>
constexpr bool rows_in_key_order(const std::array<ClassRow<Key>, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].key) != i) return false;
  }
  return true;
}

/// Kind -> class, indexed by the kind's number like the kind -> text table (checked below).
constexpr std::array<ClassRow<IoErrorKind>, kIoErrorKindTable.size()> kKindClasses = {{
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

static_assert(rows_in_key_order(kKindClasses), "kind -> class table out of step with IoErrorKind");

PyObject* class_for_kind(IoErrorKind kind) noexcept {
  return *kKindClasses[static_cast<std::size_t>(kind)].exception_class;
}

/// The Python class for each family of OS-code classes, in the order of OsErrorClass (checked below).
constexpr std::array<ClassRow<OsErrorClass>, 15> kOsErrorClasses = {{
    {OsErrorClass::kOSError, &PyExc_OSError},
    {OsErrorClass::kFileNotFoundError, &PyExc_FileNotFoundError},
    {OsErrorClass::kPermissionError, &PyExc_PermissionError},
    {OsErrorClass::kFileExistsError, &PyExc_FileExistsError},
    {OsErrorClass::kIsADirectoryError, &PyExc_IsADirectoryError},
    {OsErrorClass::kNotADirectoryError, &PyExc_NotADirectoryError},
    {OsErrorClass::kBrokenPipeError, &PyExc_BrokenPipeError},
    {OsErrorClass::kConnectionRefusedError, &PyExc_ConnectionRefusedError},
    {OsErrorClass::kConnectionResetError, &PyExc_ConnectionResetError},
    {OsErrorClass::kConnectionAbortedError, &PyExc_ConnectionAbortedError},
    {OsErrorClass::kBlockingIOError, &PyExc_BlockingIOError},
    {OsErrorClass::kTimeoutError, &PyExc_TimeoutError},
    {OsErrorClass::kChildProcessError, &PyExc_ChildProcessError},
    {OsErrorClass::kProcessLookupError, &PyExc_ProcessLookupError},
    {OsErrorClass::kMemoryError, &PyExc_MemoryError},
}};

static_assert(rows_in_key_order(kOsErrorClasses) &&
                  static_cast<std::size_t>(OsErrorClass::kMemoryError) + 1 == kOsErrorClasses.size(),
              "OsErrorClass -> class table out of step with OsErrorClass");

PyObject* class_for_os_code(std::int32_t code) noexcept {
  return *kOsErrorClasses[static_cast<std::size_t>(os_error_class(code))].exception_class;
}

}  // namespace

PythonError io_error_to_python_error(IoError error) {
  const auto code = error.os_code();
  PyObject* exception_class = code ? class_for_os_code(*code) : class_for_kind(error.kind());
  return PythonError::deferred(exception_class, io_error_message(error));
}

}  // namespace tarn::python
