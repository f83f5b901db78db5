// Exception classes for I/O errors: one table by kind, one by the platform's family of an OS code.
#include "python/io_errors.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/os_error.hpp"

namespace tarn::python {
namespace {

/// One row of a table from a C++ value to a Python class. The class is read through a function:
/// the interpreter sets its PyExc_* variables only once it runs, and where they are imported from
/// a DLL (Windows) not even their addresses are constants.
template <class Key>
struct ClassRow {
  // Must equal the row's index; rows_in_key_order checks this at compile time.
  Key key;
  // A plain function pointer: the captureless lambdas of the tables convert to it, which keeps the
  // tables constexpr.
  PyObject* (*exception_class)();
};

/// Whether row i of a table holds key i, so that the table can be indexed by the key's number.
template <class Key, std::size_t N>
constexpr bool rows_in_key_order(const std::array<ClassRow<Key>, N>& table) {
  // Example: a row holding key 3 at index 2 makes this false, and the static_assert below then
  // fails the build.
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].key) != i) return false;
  }
  return true;
}

/// Kind -> class, indexed by the kind's number like the kind -> text table (checked below).
constexpr std::array<ClassRow<IoErrorKind>, kIoErrorKindTable.size()> kKindClasses = {{
    {IoErrorKind::kNotFound, [] { return PyExc_FileNotFoundError; }},
    {IoErrorKind::kPermissionDenied, [] { return PyExc_PermissionError; }},
    {IoErrorKind::kConnectionRefused, [] { return PyExc_ConnectionRefusedError; }},
    {IoErrorKind::kConnectionReset, [] { return PyExc_ConnectionResetError; }},
    {IoErrorKind::kHostUnreachable, [] { return PyExc_OSError; }},
    {IoErrorKind::kNetworkUnreachable, [] { return PyExc_OSError; }},
    {IoErrorKind::kConnectionAborted, [] { return PyExc_ConnectionAbortedError; }},
    {IoErrorKind::kNotConnected, [] { return PyExc_OSError; }},
    {IoErrorKind::kAddrInUse, [] { return PyExc_OSError; }},
    {IoErrorKind::kAddrNotAvailable, [] { return PyExc_OSError; }},
    {IoErrorKind::kNetworkDown, [] { return PyExc_OSError; }},
    {IoErrorKind::kBrokenPipe, [] { return PyExc_BrokenPipeError; }},
    {IoErrorKind::kAlreadyExists, [] { return PyExc_FileExistsError; }},
    {IoErrorKind::kWouldBlock, [] { return PyExc_BlockingIOError; }},
    {IoErrorKind::kNotADirectory, [] { return PyExc_NotADirectoryError; }},
    {IoErrorKind::kIsADirectory, [] { return PyExc_IsADirectoryError; }},
    {IoErrorKind::kDirectoryNotEmpty, [] { return PyExc_OSError; }},
    {IoErrorKind::kReadOnlyFilesystem, [] { return PyExc_OSError; }},
    {IoErrorKind::kFilesystemLoop, [] { return PyExc_OSError; }},
    {IoErrorKind::kStaleNetworkFileHandle, [] { return PyExc_OSError; }},
    {IoErrorKind::kInvalidInput, [] { return PyExc_OSError; }},
    {IoErrorKind::kInvalidData, [] { return PyExc_OSError; }},
    {IoErrorKind::kTimedOut, [] { return PyExc_TimeoutError; }},
    {IoErrorKind::kWriteZero, [] { return PyExc_OSError; }},
    {IoErrorKind::kStorageFull, [] { return PyExc_OSError; }},
    {IoErrorKind::kNotSeekable, [] { return PyExc_OSError; }},
    {IoErrorKind::kQuotaExceeded, [] { return PyExc_OSError; }},
    {IoErrorKind::kFileTooLarge, [] { return PyExc_OSError; }},
    {IoErrorKind::kResourceBusy, [] { return PyExc_OSError; }},
    {IoErrorKind::kExecutableFileBusy, [] { return PyExc_OSError; }},
    {IoErrorKind::kDeadlock, [] { return PyExc_OSError; }},
    {IoErrorKind::kCrossesDevices, [] { return PyExc_OSError; }},
    {IoErrorKind::kTooManyLinks, [] { return PyExc_OSError; }},
    {IoErrorKind::kInvalidFilename, [] { return PyExc_OSError; }},
    {IoErrorKind::kArgumentListTooLong, [] { return PyExc_OSError; }},
    {IoErrorKind::kInterrupted, [] { return PyExc_InterruptedError; }},
    {IoErrorKind::kUnsupported, [] { return PyExc_OSError; }},
    {IoErrorKind::kUnexpectedEof, [] { return PyExc_OSError; }},
    {IoErrorKind::kOutOfMemory, [] { return PyExc_MemoryError; }},
    {IoErrorKind::kInProgress, [] { return PyExc_OSError; }},
    {IoErrorKind::kOther, [] { return PyExc_OSError; }},
    {IoErrorKind::kUncategorized, [] { return PyExc_OSError; }},
}};

// Because the rows are in key order, class_for_kind can index by the kind's number without
// searching.
static_assert(rows_in_key_order(kKindClasses), "kind -> class table out of step with IoErrorKind");

// Precondition: kind is one of the IoErrorKind values listed in the table, whose number is its
// row.
PyObject* class_for_kind(IoErrorKind kind) noexcept {
  return kKindClasses[static_cast<std::size_t>(kind)].exception_class();
}

/// The Python class for each family of OS-code classes, in the order of OsErrorClass (checked below).
constexpr std::array<ClassRow<OsErrorClass>, 15> kOsErrorClasses = {{
    {OsErrorClass::kOSError, [] { return PyExc_OSError; }},
    {OsErrorClass::kFileNotFoundError, [] { return PyExc_FileNotFoundError; }},
    {OsErrorClass::kPermissionError, [] { return PyExc_PermissionError; }},
    {OsErrorClass::kFileExistsError, [] { return PyExc_FileExistsError; }},
    {OsErrorClass::kIsADirectoryError, [] { return PyExc_IsADirectoryError; }},
    {OsErrorClass::kNotADirectoryError, [] { return PyExc_NotADirectoryError; }},
    {OsErrorClass::kBrokenPipeError, [] { return PyExc_BrokenPipeError; }},
    {OsErrorClass::kConnectionRefusedError, [] { return PyExc_ConnectionRefusedError; }},
    {OsErrorClass::kConnectionResetError, [] { return PyExc_ConnectionResetError; }},
    {OsErrorClass::kConnectionAbortedError, [] { return PyExc_ConnectionAbortedError; }},
    {OsErrorClass::kBlockingIOError, [] { return PyExc_BlockingIOError; }},
    {OsErrorClass::kTimeoutError, [] { return PyExc_TimeoutError; }},
    {OsErrorClass::kChildProcessError, [] { return PyExc_ChildProcessError; }},
    {OsErrorClass::kProcessLookupError, [] { return PyExc_ProcessLookupError; }},
    {OsErrorClass::kMemoryError, [] { return PyExc_MemoryError; }},
}};

// The second test ties the table's length to kMemoryError: its number 14 plus 1 makes 15 rows, so
// kMemoryError's row is the last one.
static_assert(rows_in_key_order(kOsErrorClasses) &&
                  static_cast<std::size_t>(OsErrorClass::kMemoryError) + 1 == kOsErrorClasses.size(),
              "OsErrorClass -> class table out of step with OsErrorClass");

// The platform's os_error_class picks the family from the raw code, and the row for that family
// gives the class.
PyObject* class_for_os_code(std::int32_t code) noexcept {
  return kOsErrorClasses[static_cast<std::size_t>(os_error_class(code))].exception_class();
}

}  // namespace

// PyErr_CheckSignals runs pending Python signal handlers and returns -1 with a handler's exception
// set. False therefore means stop, with that exception pending. The calling thread must hold its
// thread state.
bool run_signal_handlers() { return PyErr_CheckSignals() == 0; }

bool run_signal_handlers_taking_lock() {
  // For callers that run without the interpreter lock. An exception raised by a handler stays set
  // in this thread's state after the release.
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool go_on = run_signal_handlers();
  PyGILState_Release(state);
  return go_on;
}

std::optional<PythonError> signal_handler_exception(const IoError& error) {
  // Only an interruption with a pending Python exception qualifies, that is, one whose handler
  // raised. Any other error, or an interruption whose handlers all returned, gives nullopt.
  if (!is_interruption(error) || PyErr_Occurred() == nullptr) return std::nullopt;
  // The pending exception becomes the error itself, in place of an I/O exception.
  return fetch_python_error();
}

PythonError io_error_to_python_error(IoError error) {
  // A signal handler's exception wins over the I/O error.
  if (auto raised = signal_handler_exception(error)) return std::move(*raised);
  const auto code = error.os_code();
  // An OS code chooses the class by the platform's family of codes; otherwise the kind chooses it.
  // For example, kTimedOut without a code gives TimeoutError.
  PyObject* exception_class = code ? class_for_os_code(*code) : class_for_kind(error.kind());
  return PythonError::deferred(exception_class, io_error_message(error));
}

PythonError io_error_naming_file(IoError error, PyObject* filename) {
  // The code is read before error is moved into the conversion.
  const auto code = error.os_code();
  PythonError converted = io_error_to_python_error(std::move(error));
  // Left as it is: a handler's exception, or a class outside OSError, such as MemoryError from
  // kOutOfMemory.
  if (converted.is_ready() || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(converted.exception_class()),
                                                reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
    return converted;
  }
  // A reference into converted, which lives to the end of this function.
  const std::string& message = converted.deferred_message();
  PyRef number = code ? PyRef::steal(PyLong_FromLong(*code)) : PyRef::borrow(Py_None);
  if (!number) return fetch_python_error();
  // On errno platforms the call is Class(errno, message, filename). Otherwise the arguments are
  // (None, message, filename, winerror), the fourth being the Windows code. With no code, the
  // first form is used with None as the number.
  const bool as_errno = !code || os_codes_are_errno();
  PyObject* exception =
      as_errno ? PyObject_CallFunction(converted.exception_class(), "OsO", number.get(), message.c_str(), filename)
               : PyObject_CallFunction(converted.exception_class(), "OsOO", Py_None, message.c_str(), filename,
                                       number.get());
  TARN_TRY_ASSIGN(PyRef made, checked(exception));
  return PythonError::ready(std::move(made));
}

}  // namespace tarn::python
