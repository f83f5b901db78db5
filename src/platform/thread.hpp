// The calling thread's id as the system shows it (for the fault report), and work to do in a
// forked child, per platform.
#pragma once

#include <cstdint>

namespace tarn {

/// The system's id of the calling thread (the kernel's thread id on Linux, GetCurrentThreadId on Windows).
std::uint64_t current_thread_id() noexcept;

/// Has `handler` run in the child of every later fork(), before the child does anything else (on
/// POSIX through pthread_atfork). The handler may only reset process-local state; a platform
/// without fork() has no child to run it in and ignores it.
void run_in_child_after_fork(void (*handler)()) noexcept;

}  // namespace tarn
