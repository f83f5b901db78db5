// The arguments and results shared by the functions and methods of tarnkit._bulk: counts, the
// format name, stop and damage tuples, and the release of the interpreter lock around core calls.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "bulk/bulk_decoder.hpp"
#include "memory/core_allocator.hpp"
#include "python/io_errors.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

namespace tarn::bulk {

/// Runs `body` (returning Result<T, IoError>) with the interpreter lock released. Its I/O error
/// becomes the OSError naming `path`; an allocation that failed becomes MemoryError once the lock
/// is back; any other C++ exception is rethrown there, for the boundary.
template <class Body>
auto without_interpreter_lock(PyObject* path, Body&& body)
    -> Result<typename std::invoke_result_t<Body>::value_type, python::PythonError> {
  using python::PythonError;
  std::optional<std::invoke_result_t<Body>> done;
  std::exception_ptr caught;
  PyThreadState* state = PyEval_SaveThread();
  try {
    done.emplace(body());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending without the lock; nothing may touch the interpreter
  } catch (...) {
    caught = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (caught) {
    try {
      std::rethrow_exception(caught);
    } catch (const AllocationFault& fault) {
      return PythonError::deferred(PyExc_MemoryError, fault.message());
    } catch (const std::bad_alloc&) {
      return PythonError::deferred(PyExc_MemoryError, "memory allocation failed");
    }
  }
  if (!*done) return python::io_error_naming_file(std::move(*done).error(), path);
  return std::move(**done);
}

/// The most threads one decode uses: far more threads than cores decode no faster, so a larger
/// count asked for is taken as this one.
inline constexpr std::uint64_t kMaxThreads = 256;

/// The converter ("O&") of an event count or byte offset: an int from 0 to 2**64 - 1; anything
/// larger or negative is OverflowError, as for any C integer argument, never cut to 64 bits.
int to_count(PyObject* object, void* count);

/// The format named `reader_type` ("WD1" or "WD2"), else ValueError.
[[nodiscard]] Result<Format, python::PythonError> parse_format(const char* reader_type);

/// The arguments of an entry point, parsed; on failure the parser's error, taken over.
template <class... Targets>
[[nodiscard]] Result<void, python::PythonError> parse_arguments(PyObject* args, const char* format, Targets... targets) {
  if (!PyArg_ParseTuple(args, format, targets...)) return python::fetch_python_error();
  return {};
}

/// (event_index, byte_offset, reason text).
[[nodiscard]] Result<python::PyRef, python::PythonError> damage_tuple(const Damage& damage);

/// (reason, next_offset, trailing_bytes, damage | None); reason "end" | "events" | "bytes" | "damage".
[[nodiscard]] Result<python::PyRef, python::PythonError> stop_tuple(const DecodeEnd& end);

}  // namespace tarn::bulk
