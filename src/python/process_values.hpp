// Process-wide values, each created once and kept until the process ends.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "python/once.hpp"

namespace tarn::python {

/// The dictionary keys of both event formats, interned once per process.
struct EventKeys {
  PyObject* event_size;
  PyObject* board_id;
  PyObject* pattern;
  PyObject* board_channel;
  PyObject* event_counter;
  PyObject* timestamp;
  PyObject* samples;
  PyObject* sampling_period;
  PyObject* channels;
  PyObject* data;
};

/// What every event dictionary is made from: the interned keys and, per format, a template dict
/// that holds the format's keys in their order, each with the value None. A step copies the
/// template of its format and replaces the values, so the copy never grows its key table.
struct EventDictParts {
  EventKeys keys;
  /// Each format's keys in the order of its dictionaries (the order of its template).
  std::array<PyObject*, 7> wd1_order;
  std::array<PyObject*, 6> wd2_order;
  PyObject* wd1_template;
  PyObject* wd2_template;
};

/// NumPy's C-API function table, as loaded from the "_ARRAY_API" capsule.
using NumpyApiTable = void* const*;

/// Every once-created value of the module lives here. None is ever released.
struct ProcessValues {
  /// ID of the first interpreter that initialised the module; -1 until then. Changed only by CAS.
  std::atomic<std::int64_t> first_interpreter_id{-1};
  /// The module object of the first successful initialisation.
  ProcessOnce<PyObject*> module;
  /// The EventReader class.
  ProcessOnce<PyObject*> event_reader_class;
  /// The internal-fault exception class.
  ProcessOnce<PyObject*> fault_exception_class;
  /// The SampleBufferOwner type; the first thread to store one wins, a later one drops its own.
  std::atomic<PyObject*> sample_buffer_owner_type{nullptr};
  /// "numpy._core" or "numpy.core", then that name followed by ".multiarray".
  ProcessOnce<const char*> numpy_core_module_name;
  ProcessOnce<const char*> numpy_multiarray_module_name;
  /// NumPy's C-API table; the capsule holding it is kept alive for the process.
  ProcessOnce<NumpyApiTable> numpy_api_table;
  /// Interned dictionary keys and the per-format template dictionaries.
  ProcessOnce<EventDictParts> event_dict_parts;
};

namespace detail {
/// Made when the library is loaded, before the interpreter can call into it; never destroyed, so
/// the values outlive every interpreter callback, including those at exit.
extern ProcessValues& g_process_values;
}  // namespace detail

/// The values, reached with one load (this is on the path of every event).
inline ProcessValues& process_values() noexcept { return detail::g_process_values; }

}  // namespace tarn::python
