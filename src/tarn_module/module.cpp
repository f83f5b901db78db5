// The extension module tarn: single-phase initialisation, created once per process, refused to
// any interpreter but the first.
#include <Python.h>

#include <cstdint>

#include "tarn_module/event_reader.hpp"
#include "python/boundary.hpp"
#include "python/process_values.hpp"

namespace tarn {
namespace {

using python::PyRef;
using python::PythonError;

constexpr int kApiVersion = 1013;

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tarn",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

/// The module keeps process-wide state (the cached module and class), so only the interpreter that
/// imported it first may use it; the first one to get here is recorded for good.
Result<void, PythonError> check_first_interpreter() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return python::fetch_python_error();
  std::int64_t first = -1;
  if (python::process_values().first_interpreter_id.compare_exchange_strong(first, current) || first == current) {
    return {};
  }
  return PythonError::deferred(PyExc_ImportError,
                               "tarn does not support sub-interpreters yet: it can only be imported by the "
                               "interpreter that imported it first");
}

/// Called by Py_FinalizeEx, at its very end, for the interpreter that made the cached module.
void note_interpreter_finalized() { python::process_values().interpreter_finalized.store(true); }

/// An embedding program may finalize the interpreter and initialise a new one. Everything this
/// module keeps for the process (the cached module, the class, the interned keys, NumPy's table)
/// belongs to the finalized one, so the new one is refused with an ImportError rather than handed
/// a module whose objects are gone.
Result<void, PythonError> check_not_finalized() {
  if (!python::process_values().interpreter_finalized.load()) return {};
  return PythonError::deferred(PyExc_ImportError,
                               "tarn cannot be imported again after the interpreter that imported it first was "
                               "finalized: it keeps that interpreter's objects for the life of the process");
}

/// The module's __all__, made an empty list if it has none yet.
Result<PyRef, PythonError> module_all(PyObject* module) {
  if (PyObject* existing = PyObject_GetAttrString(module, "__all__")) return PyRef::steal(existing);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python::fetch_python_error();
  PyErr_Clear();
  TARN_TRY_ASSIGN(PyRef all, python::checked(PyList_New(0)));
  if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return python::fetch_python_error();
  return all;
}

Result<void, PythonError> fill_module(PyObject* module) {
  // Made now, while memory is there for it: a fault under memory exhaustion could not make it.
  TARN_TRY(python::create_fault_exception_class());
  TARN_TRY_ASSIGN(PyObject* event_reader, event_reader_class());
  TARN_TRY_ASSIGN(PyRef all, module_all(module));
  PyRef name = PyRef::steal(PyUnicode_FromString("EventReader"));
  if (!name || PyList_Append(all.get(), name.get()) != 0) {
    python::fault_with_python_error("failed to add EventReader to __all__", python::fetch_python_error());
  }
  if (PyModule_AddObjectRef(module, "EventReader", event_reader) != 0) return python::fetch_python_error();
  return {};
}

Result<PyObject*, PythonError> create_module() {
  TARN_TRY_ASSIGN(PyRef module, python::checked(PyModule_Create2(&module_definition, kApiVersion)));
#ifdef Py_GIL_DISABLED
  // Safe without the interpreter lock: the process's values are set once under their own locks,
  // and a reader's steps run under its critical section. (A single-phase module has no slot for it.)
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) != 0) return python::fetch_python_error();
#endif
  // A failure drops the half-filled module; a later import starts afresh.
  TARN_TRY(fill_module(module.get()));
  // Fails only when the interpreter's table of exit functions is full; a re-initialised
  // interpreter would then get the stale module, as before this check existed.
  static_cast<void>(Py_AtExit(note_interpreter_finalized));
  return module.release();
}

Result<PyRef, PythonError> initialize() {
  TARN_TRY(check_not_finalized());
  TARN_TRY(check_first_interpreter());
  // A re-import (after removal from sys.modules, say) gets the same module, untouched.
  TARN_TRY_ASSIGN(PyObject* module, python::process_values().module.get_or_init(create_module));
  return PyRef::borrow(module);
}

}  // namespace
}  // namespace tarn

PyMODINIT_FUNC PyInit_tarn() {
  return tarn::python::run_entry_point([] { return tarn::initialize(); });
}
