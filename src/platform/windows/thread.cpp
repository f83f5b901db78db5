// Windows: the system's id of the calling thread.
#include "platform/thread.hpp"

#include <windows.h>

namespace tarn {

std::uint64_t current_thread_id() noexcept { return ::GetCurrentThreadId(); }

}  // namespace tarn
