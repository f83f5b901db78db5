// One-time initialisation of process-wide values that may run Python code.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "python/python_error.hpp"

namespace tarn::python {

/// A value computed at most once per process. A failed computation stores nothing, so the next
/// caller tries again. A thread that must wait for another thread's computation waits without the
/// interpreter lock (the computing thread may need the lock, e.g. to import a module); the lock is
/// taken back inside the guard before any Python work. After the first success, reading the value
/// is a plain atomic load.
template <class T>
class ProcessOnce {
 public:
  /// The stored value, or null when none is stored yet.
  const T* get() const noexcept { return done_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  /// The stored value, computing it with `init` (returning Result<T, PythonError>) if there is none yet.
  /// Must be called with the interpreter lock held; returns with it held.
  template <class Init>
  Result<T, PythonError> get_or_init(Init&& init) {
    if (const T* value = get()) return *value;
    PyThreadState* saved = PyEval_SaveThread();
    std::unique_lock lock(mutex_);
    PyEval_RestoreThread(saved);
    if (const T* value = get()) return *value;
    Result<T, PythonError> computed = init();
    if (computed) {
      value_ = *computed;
      done_.store(true, std::memory_order_release);
    }
    return computed;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  T value_{};
};

}  // namespace tarn::python
