// The lock side of one-time initialisation, and its reset in a forked child.
#include "python/once.hpp"

#include <new>

#include "platform/thread.hpp"

namespace tarn::python {
namespace {

constexpr const char* kReentryMessage = "tarn's one-time initialisation was re-entered by the thread that is running it";

/// Every OnceGuard of the process, newest first. Guards are made when the library is loaded and
/// never destroyed, so the list only grows, and only before any computation can run.
std::atomic<OnceGuard*> g_guards{nullptr};

/// Registered when the library is loaded: from then on every fork() resets the guards in the child.
const bool g_fork_reset_registered = (run_in_child_after_fork(&OnceGuard::reset_all_after_fork), true);

}  // namespace

OnceGuard::OnceGuard() noexcept : next_(g_guards.load(std::memory_order_relaxed)) {
  while (!g_guards.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

OnceGuard::Running::Running(OnceGuard& guard) : guard_(guard), lock_(guard.mutex_) {
  guard_.running_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

OnceGuard::Running::~Running() { guard_.running_.store(std::thread::id(), std::memory_order_relaxed); }

PythonError OnceGuard::reentry_error() { return PythonError::deferred(PyExc_RuntimeError, kReentryMessage); }

void OnceGuard::reset_all_after_fork() noexcept {
  static_cast<void>(g_fork_reset_registered);
  const std::thread::id forking_thread = std::this_thread::get_id();
  for (OnceGuard* guard = g_guards.load(std::memory_order_acquire); guard != nullptr; guard = guard->next_) {
    if (guard->running_.load(std::memory_order_relaxed) == forking_thread) continue;
    // The parent's holder, if any, does not exist here; its lock can only be replaced, not unlocked.
    guard->running_.store(std::thread::id(), std::memory_order_relaxed);
    new (&guard->mutex_) std::mutex();
  }
}

}  // namespace tarn::python
