// The per-object lock that serialises one object's steps on a free-threaded CPython.
#pragma once

#include <Python.h>

namespace tarn::python {

/// Runs `body` (a slot's entry point, returning PyObject*) holding `object`'s critical section,
/// as CPython's own objects serialise their methods without the interpreter lock: a second thread
/// waits for the first to finish. The section is suspended while its holder blocks (waits for a
/// lock, imports), at the points where a build with the interpreter lock would let another thread
/// in, so what a second thread can meet mid-step is the same on both builds. With the interpreter
/// lock it does nothing: the lock already serialises (and such builds have no critical sections).
template <class Body>
PyObject* run_serialised(PyObject* object, Body&& body) {
#ifdef Py_GIL_DISABLED
  PyCriticalSection section;
  PyCriticalSection_Begin(&section, object);
  PyObject* result = body();
  // Not reached when the thread is torn down inside (a daemon thread at exit): as for CPython's
  // own objects, the section goes with its thread state, which may be gone by then.
  PyCriticalSection_End(&section);
  return result;
#else
  static_cast<void>(object);
  return body();
#endif
}

}  // namespace tarn::python
