// The internal-fault exception class and the fault side of the boundary.
#include "python/boundary.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "python/process_values.hpp"

namespace tarn::python {
namespace {

// A dotted name that tells a reader of a traceback where the fault came from. It is deliberately
// not an attribute of `tarn`: code is not meant to catch it, only to see it.
constexpr const char* kFaultExceptionName = "tarn_runtime.InternalFault";
constexpr const char* kFaultExceptionDoc =
    "Raised when tarn's own code fails while called from Python.\n\n"
    "It reports a fault inside the module, not a problem with your data or arguments. Like\n"
    "SystemExit it derives from BaseException rather than Exception, so that `except Exception`\n"
    "does not swallow it: it usually propagates all the way up and makes the interpreter exit.";
constexpr const char* kFaultWithoutMessage = "tarn's own code failed while called from Python";

}  // namespace

PyObject* fault_exception_class() {
  auto created = process_values().fault_exception_class.get_or_init([]() -> Result<PyObject*, PythonError> {
    PyObject* type = PyErr_NewExceptionWithDoc(kFaultExceptionName, kFaultExceptionDoc, PyExc_BaseException, nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      return PythonError::deferred(PyExc_SystemError, "");
    }
    return type;  // kept for the life of the process
  });
  if (!created) raise_internal_fault("Failed to initialize new exception type.");
  return *created;
}

namespace detail {

void raise_fault_exception(std::string_view message) {
  PyObject* type = fault_exception_class();
  if (message.empty()) message = kFaultWithoutMessage;
  raise_python_error(PythonError::deferred(type, std::string(message)));
}

std::string report_foreign_exception(std::exception_ptr exception) {
  std::string message;
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    message = "memory allocation failed";
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown C++ exception";
  }
  write_fault_report(message, std::source_location::current());
  return message;
}

void uncaught_panic_at_boundary(std::source_location where) noexcept {
  write_fault_report("uncaught panic at ffi boundary", where);
  std::abort();
}

}  // namespace detail
}  // namespace tarn::python
