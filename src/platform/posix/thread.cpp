// POSIX (Linux): the kernel's thread id, and handlers for the child of fork().
#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarn {

std::uint64_t current_thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void run_in_child_after_fork(void (*handler)()) noexcept {
  // Fails only without memory for the registration; forks then keep the parent's state, as before.
  static_cast<void>(::pthread_atfork(nullptr, nullptr, handler));
}

}  // namespace tarn
