// An owning handle for PyObject*: the only place in the Python-facing code that drops references.
#pragma once

#include <Python.h>

#include <utility>

namespace tarn::python {

/// Holds one strong reference, or none. Made only by an explicit steal or borrow; a move empties
/// the source; release() hands the reference on to the caller (typically the interpreter).
/// Must be used with the interpreter lock held.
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
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  /// A second strong reference to the same object.
  [[nodiscard]] PyRef new_reference() const noexcept { return borrow(object_); }

  /// Gives up ownership without dropping the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace tarn::python
