// The error value of the Python-facing code, and taking errors over from the interpreter.
#pragma once

#include <Python.h>

#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "python/py_ref.hpp"
#include "result/result.hpp"

namespace tarn::python {

/// An exception to raise: ready (an exception object) or deferred (a class and one message that
/// becomes the exception's only argument when raised; costs no Python object until then).
/// Move-only; dropping it releases its references and leaves no trace.
class PythonError {
 public:
  /// Takes over an exception instance.
  static PythonError ready(PyRef exception) noexcept { return PythonError(Ready{std::move(exception)}); }
  /// `exception_class` is borrowed; the error keeps its own reference.
  static PythonError deferred(PyObject* exception_class, std::string message) {
    return PythonError(Deferred{PyRef::borrow(exception_class), std::move(message)});
  }

  bool is_ready() const noexcept { return std::holds_alternative<Ready>(state_); }
  /// The exception's class (borrowed).
  PyObject* exception_class() const noexcept;
  /// The exception instance of a ready error (borrowed), null for a deferred one.
  PyObject* ready_exception() const noexcept;
  /// The message of a deferred error (empty for a ready one).
  const std::string& deferred_message() const noexcept;
  /// The exception instance, creating it for a deferred error. Null with a Python error set on failure.
  PyRef to_exception() &&;

 private:
  struct Ready {
    PyRef exception;
  };
  struct Deferred {
    PyRef exception_class;
    std::string message;
  };
  explicit PythonError(std::variant<Ready, Deferred> state) noexcept : state_(std::move(state)) {}

  std::variant<Ready, Deferred> state_;
};

/// Makes the error the interpreter's current exception.
void raise_python_error(PythonError error) noexcept;

/// Takes over the interpreter's current exception, right after a C-API call reported failure.
/// None set: SystemError "attempted to fetch exception but none was set". An exception of the
/// internal-fault class itself resumes that fault (throws InternalFault; no second report).
PythonError fetch_python_error();

/// Creates the internal-fault exception class unless it exists. Module initialisation does this, so
/// that the class exists before a fault needs it: a fault under memory exhaustion could not make it.
Result<void, PythonError> create_fault_exception_class();

/// The internal-fault exception class (borrowed; made here if module initialisation has not made
/// it yet). If it cannot be created, that is itself the internal fault "Failed to initialize new
/// exception type.".
PyObject* fault_exception_class();

/// "'<type of object>' object cannot be cast as '<target>'", for a TypeError.
std::string conversion_failure_message(PyObject* object, std::string_view target);

/// The result of a C-API call that returns a new reference: the object, or the fetched error.
Result<PyRef, PythonError> checked(PyObject* new_reference);

/// str() of an object as UTF-8, for use inside messages; never fails.
std::string object_text(PyObject* object);

/// "PyErr { type: <class repr>, value: <exception repr>, traceback: <quoted text or None> }".
std::string debug_description(const PythonError& error);

/// A failed call into the interpreter that must not fail: raises the internal fault
/// "<what>: <debug description>".
[[noreturn]] void fault_with_python_error(std::string_view what, const PythonError& error,
                                          std::source_location where = std::source_location::current());

}  // namespace tarn::python
