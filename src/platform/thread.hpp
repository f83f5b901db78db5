// The calling thread's id as the system shows it (for the fault report), per platform.
#pragma once

#include <cstdint>

namespace tarn {

/// The system's id of the calling thread (the kernel's thread id on Linux, GetCurrentThreadId on Windows).
std::uint64_t current_thread_id() noexcept;

}  // namespace tarn
