// Windows: the system's id of the calling thread; no fork(), so nothing to do in a child.
#include "platform/thread.hpp"

#include <windows.h>

namespace tarn {

std::uint64_t current_thread_id() noexcept { return ::GetCurrentThreadId(); }

void run_in_child_after_fork(void (*)()) noexcept {}

}  // namespace tarn
