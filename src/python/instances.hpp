// Making and freeing instances of the module's heap types (EventReader, SampleBufferOwner).
#pragma once

#include <Python.h>

#include "internal_fault/internal_fault.hpp"
#include "python/py_ref.hpp"

namespace tarn::python {

/// A new instance of `type` with its fields zeroed, through the type's tp_alloc (the generic one
/// if it has none). Null with a Python error set on failure.
inline PyObject* allocate_instance(PyTypeObject* type) noexcept {
  const allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  return alloc(type, 0);
}

/// The last step of a tp_dealloc, after the instance's own fields are released: frees the memory
/// through the type's tp_free, then drops the reference that every instance of a heap type holds
/// to its type since its allocation (the type may go with it, so this comes last).
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_free == nullptr) raise_internal_fault("PyBaseObject_Type should have tp_free");
  type->tp_free(self);
  // Straight Py_DECREF, not a PyRef: a tp_dealloc runs only when a thread that has a thread state
  // drops the last reference, so the thread-state query of PyRef would be paid on every event for
  // nothing.
  Py_DECREF(type);
}

}  // namespace tarn::python
