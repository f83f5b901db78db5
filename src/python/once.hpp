// One-time initialisation of process-wide values that may run Python code.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "python/python_error.hpp"

namespace tarn::python {

/// The part of ProcessOnce that does not depend on the value: the lock, the thread that holds it,
/// and a link in the list of every ProcessOnce of the process, which a forked child goes through.
class OnceGuard {
 public:
  OnceGuard() noexcept;
  OnceGuard(const OnceGuard&) = delete;
  OnceGuard& operator=(const OnceGuard&) = delete;

  /// Whether the calling thread is inside this computation: Python code that the computation runs
  /// (an import hook, a finalizer) has come back to it. Waiting for the lock would never end.
  bool running_on_this_thread() const noexcept {
    return running_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  /// In a child of fork(): the threads that were inside a computation in the parent do not exist
  /// here, so their locks are made new and free, as CPython does for its own locks. A computation
  /// of the forking thread itself goes on in the child and keeps its lock.
  static void reset_all_after_fork() noexcept;

 protected:
  /// Holds the lock and marks the calling thread as the one computing, until destroyed (also when
  /// the thread is torn down by a forced unwind: the lock is then free for the next caller).
  class Running {
   public:
    explicit Running(OnceGuard& guard);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    OnceGuard& guard_;
    std::unique_lock<std::mutex> lock_;
  };

  /// RuntimeError for a re-entered computation.
  static PythonError reentry_error();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> running_{};
  OnceGuard* next_ = nullptr;
};

/// A value computed at most once per process. A failed computation stores nothing, so the next
/// caller tries again. A thread that must wait for another thread's computation waits without the
/// interpreter lock (the computing thread may need the lock, e.g. to import a module); the lock is
/// taken back inside the guard before any Python work. After the first success, reading the value
/// is a plain atomic load. The computing thread coming back to the computation (from Python code
/// that it runs) gets RuntimeError instead of waiting for itself.
template <class T>
class ProcessOnce : public OnceGuard {
 public:
  /// The stored value, or null when none is stored yet.
  const T* get() const noexcept { return done_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  /// The stored value, computing it with `init` (returning Result<T, PythonError>) if there is none yet.
  /// Must be called with the interpreter lock held; returns with it held.
  template <class Init>
  Result<T, PythonError> get_or_init(Init&& init) {
    if (const T* value = get()) return *value;
    if (running_on_this_thread()) return reentry_error();
    PyThreadState* saved = PyEval_SaveThread();
    const Running running(*this);
    PyEval_RestoreThread(saved);
    if (const T* value = get()) return *value;
    Result<T, PythonError> computed = init();
    if (computed) {
      value_ = *computed;
      done_.store(true, std::memory_order_release);
    }
    return computed;
  }

  /// Nothing when the value is stored or can be computed now; RuntimeError when the calling thread
  /// is inside this very computation, so that a caller can refuse before it starts anything.
  Result<void, PythonError> check_not_reentered() const {
    if (get() == nullptr && running_on_this_thread()) return reentry_error();
    return {};
  }

 private:
  std::atomic<bool> done_{false};
  T value_{};
};

}  // namespace tarn::python
