// What one tarnkit._bulk module object holds: its classes, made from their specs when it executes.
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// The module's classes (strong references, cleared with the module).
struct ModuleState {
  PyTypeObject* buffer_type;
  PyTypeObject* reader_type;
  PyTypeObject* push_decoder_type;
};

/// The state of a tarnkit._bulk module object, given to its functions as their first argument.
ModuleState& module_state(PyObject* module) noexcept;

/// The state of the module that made `type` (one of its classes), from a method of an instance.
ModuleState& module_state_of(PyTypeObject* type) noexcept;

}  // namespace tarn::bulk
