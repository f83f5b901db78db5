// Boundary handling: every function the interpreter calls runs through one of these templates.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "internal_fault/internal_fault.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

// A forced unwind carries no exception object: the C++ runtime binds the reference of its handler
// to null, as the unwinding ABI has it. UBSan's null check would report that binding, so the
// functions that hold such a handler are exempt from UBSan's checks (GCC does not take the null
// check alone); the code they call keeps its checks.
#define TARN_PASSES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

namespace tarn::python {

namespace detail {

/// Raises the internal-fault exception for a fault that reached the boundary.
void raise_fault_exception(std::string_view message);

/// What reaches the boundary besides InternalFault (std::bad_alloc from a container, say) is
/// treated as an internal fault too; its report is written here since nobody wrote one yet.
std::string report_foreign_exception(std::exception_ptr exception);

/// The trap: a fault while a fault is being handled cannot be reported to Python any more.
[[noreturn]] void uncaught_panic_at_boundary(
    std::source_location where = std::source_location::current()) noexcept;

/// The end of a fault that reached the boundary (its report is already written): raise it as the
/// internal-fault exception; if that itself faults, fire the trap (abort).
TARN_PASSES_FORCED_UNWIND inline void hand_fault_to_python(std::string_view message) {
  try {
    raise_fault_exception(message);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    uncaught_panic_at_boundary();
  }
}

TARN_PASSES_FORCED_UNWIND inline void hand_foreign_exception_to_python(std::exception_ptr exception) {
  try {
    raise_fault_exception(report_foreign_exception(exception));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    uncaught_panic_at_boundary();
  }
}

}  // namespace detail

// No C++ exception leaves these templates, with one exception that is not a C++ error: the forced
// unwind by which the thread library ends a thread (pthread_exit). CPython 3.13 ends a daemon
// thread that way when it asks for the interpreter lock after finalization has begun, which can
// happen inside a step (during the first step's NumPy import, say). That unwind must pass every
// catch untouched (catching it for good aborts the process) and must leave the entry point, so
// the templates are not noexcept. While it runs, the thread has no thread state: PyRef leaks the
// references it would drop, and nothing else on the way touches Python objects.

namespace detail {

/// Runs `body`, turning whatever C++ exception leaves it into a Python exception (an internal fault
/// into the internal-fault exception); only the forced unwind passes. True if `body` returned.
template <class Body>
TARN_PASSES_FORCED_UNWIND bool run_guarded(Body&& body) {
  try {
    body();
    return true;
  } catch (const InternalFault& fault) {
    hand_fault_to_python(fault.message());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    hand_foreign_exception_to_python(std::current_exception());
  }
  return false;
}

}  // namespace detail

/// Runs the body of an entry point with a result (module init, tp_new, tp_iter, tp_iternext).
/// The body returns Result<PyRef, PythonError>: a value is handed to the interpreter as a new reference, a
/// PythonError is raised, and an internal fault becomes the internal-fault exception. A null
/// PyRef without error means "NULL without an exception" (the quiet end of an iteration).
template <class Body>
PyObject* run_entry_point(Body&& body) {
  static_assert(std::is_same_v<std::invoke_result_t<Body>, Result<PyRef, PythonError>>);
  PyObject* returned = nullptr;
  detail::run_guarded([&] {
    Result<PyRef, PythonError> result = body();
    if (result) {
      returned = result->release();
    } else {
      raise_python_error(std::move(result).error());
    }
  });
  return returned;
}

/// Runs the body of a release slot (tp_dealloc). A fault is raised as the internal-fault exception
/// and at once reported through the unraisable-exception hook; the slot then returns normally.
template <class Body>
void run_release_slot(Body&& body) {
  if (!detail::run_guarded(body)) PyErr_WriteUnraisable(nullptr);
}

}  // namespace tarn::python
