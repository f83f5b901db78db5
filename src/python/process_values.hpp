// Process-wide values, each created once and kept until the process ends.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "python/once.hpp"

namespace tarn::python {

/// NumPy's C-API function table, as loaded from the "_ARRAY_API" capsule.
using NumpyApiTable = void* const*;

/// Every once-created value of the Python layer lives here (the event dictionaries' keys and
/// templates live beside their user, src/tarn_module/event_dict.cpp, under the same rule). None is ever
/// released, and neither is any Python object it refers to: such objects are kept for the life of
/// the process, so they outlive every interpreter callback, including those at exit, and no
/// thread ever has to wait for another to drop them.
///
/// Both extension modules link this layer, each into its own shared object, so each has its own
/// ProcessValues (and its own list of ProcessOnce guards, reset by its own fork handler). That is
/// by design for every value here but one: the module, its class, the interpreter checks and
/// NumPy's table belong to `tarn` alone (tarnkit._bulk never sets them). The fault class must be
/// one class for the whole process, since a fault fetched back from Python is recognised by it:
/// each copy caches it here, but it is made once and held in the interpreter (python_error.cpp).
struct ProcessValues {
  /// ID of the first interpreter that initialised the module; -1 until then. Changed only by CAS.
  std::atomic<std::int64_t> first_interpreter_id{-1};
  /// Set when that interpreter has been finalized (Py_FinalizeEx); from then on imports are refused.
  std::atomic<bool> interpreter_finalized{false};
  /// The module object of the first successful initialisation.
  ProcessOnce<PyObject*> module;
  /// The EventReader class.
  ProcessOnce<PyObject*> event_reader_class;
  /// The internal-fault exception class: this copy's handle on the one class of the process.
  ProcessOnce<PyObject*> fault_exception_class;
  /// The SampleBufferOwner type; the first thread to store one wins, a later one drops its own.
  std::atomic<PyObject*> sample_buffer_owner_type{nullptr};
  /// "numpy._core.multiarray" or "numpy.core.multiarray", by NumPy's major version.
  ProcessOnce<const char*> numpy_multiarray_module_name;
  /// NumPy's C-API table; the capsule holding it is kept alive for the process.
  ProcessOnce<NumpyApiTable> numpy_api_table;
};

namespace detail {
/// Made when the library is loaded, before the interpreter can call into it; never destroyed, so
/// the values outlive every interpreter callback, including those at exit.
extern ProcessValues& g_process_values;
}  // namespace detail

/// The values, reached with one load (this is on the path of every event).
inline ProcessValues& process_values() noexcept { return detail::g_process_values; }

}  // namespace tarn::python
