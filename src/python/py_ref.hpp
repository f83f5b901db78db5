// An owning handle for PyObject*: the only place in the Python-facing code that drops references.
#pragma once

#include <Python.h>

#include <utility>

namespace tarn::python {

/// Holds one strong reference, or none. Made only by an explicit steal or borrow; a move empties
/// the source; release() hands the reference on to the caller (typically the interpreter).
/// Must be used with the interpreter lock held; a reference dropped by a thread that has no thread
/// state (one being torn down) is leaked rather than touched.
class PyRef {
 public:
  PyRef() noexcept = default;
  /// Takes over a new reference (possibly null).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  /// Takes a new reference to a borrowed object (possibly null).
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      drop(std::exchange(object_, std::exchange(other.object_, nullptr)));
    }
    return *this;
  }
  ~PyRef() { drop(object_); }

  /// A second strong reference to the same object.
  [[nodiscard]] PyRef new_reference() const noexcept { return borrow(object_); }

  /// Gives up ownership without dropping the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  static PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();  // the same function before 3.13 made it public
#endif
  }

  static void drop(PyObject* object) noexcept {
    // Immortal objects (None, small ints, the templates' values) need nothing, so the common drop
    // of a step costs no call for the thread state below.
    if (object == nullptr || _Py_IsImmortal(object)) return;
    // A thread without a thread state must not touch Python objects. The lock is held wherever a
    // PyRef is used, so this happens only while the thread library tears down a thread whose step
    // asked for the lock during the interpreter's finalization (see python/boundary.hpp): the
    // reference is then left as it is, which is all that can be done for it.
    if (current_thread_state() == nullptr) [[unlikely]] return;
    Py_DECREF(object);
  }

  PyObject* object_ = nullptr;
};

}  // namespace tarn::python
