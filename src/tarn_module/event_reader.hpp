// The EventReader class: one open data file, handed to Python one event dictionary at a time.
#pragma once

#include <Python.h>

#include "python/python_error.hpp"

namespace tarn {

/// The EventReader class (borrowed), created from its PyType_Spec on first need; a process value
/// (python/process_values.hpp).
[[nodiscard]] Result<PyObject*, python::PythonError> event_reader_class();

}  // namespace tarn
