// The internal-fault exception class and the fault side of the boundary.
#include "python/boundary.hpp"

#include <cstdlib>
#include <new>
#include <string>


namespace tarn::python {
namespace {

constexpr const char* kFaultWithoutMessage = "tarn's own code failed while called from Python";

}  // namespace

namespace detail {

void raise_fault_exception(std::string_view message) {
  PyObject* type = fault_exception_class();
  // An empty message gets a fixed text, so the raised exception never has an empty one.
  if (message.empty()) message = kFaultWithoutMessage;
  raise_python_error(PythonError::deferred(type, std::string(message)));
}

std::string report_foreign_exception(std::exception_ptr exception) {
  std::string message;
  try {
    // Rethrowing sorts the exception by type. std::bad_alloc is tested before std::exception, its
    // base, so it gets a fixed text instead of its what().
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    message = "memory allocation failed";
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
    message = "unknown C++ exception";
  }
  // The report is written here, before the text is returned to be raised as the message.
  write_fault_report(message, std::source_location::current());
  return message;
}

void uncaught_panic_at_boundary(std::source_location where) noexcept {
  write_fault_report("uncaught panic at ffi boundary", where);
  std::abort();
}

}  // namespace detail
}  // namespace tarn::python
