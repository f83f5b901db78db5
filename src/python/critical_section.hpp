// The per-object lock that serialises one object's steps on a free-threaded CPython.
#pragma once

#include <Python.h>

namespace tarn::python {

/// Holds `object`'s critical section while it lives, as CPython's own objects serialise their
/// methods without the interpreter lock: a second thread waits for the first to finish. The
/// section is suspended while its holder blocks (waits for a lock, imports), at the points where
/// a build with the interpreter lock would let another thread in, so what a second thread can
/// meet mid-step is the same on both builds. With the interpreter lock it does nothing: the lock
/// already serialises (and such builds have no critical sections to take).
class ObjectCriticalSection {
 public:
  explicit ObjectCriticalSection(PyObject* object) noexcept {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&section_, object);
#else
    static_cast<void>(object);
#endif
  }
  ~ObjectCriticalSection() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&section_);
#endif
  }
  ObjectCriticalSection(const ObjectCriticalSection&) = delete;
  ObjectCriticalSection& operator=(const ObjectCriticalSection&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

}  // namespace tarn::python
