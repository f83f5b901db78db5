// POSIX (Linux): the kernel's thread id.
#include "platform/thread.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace tarn {

std::uint64_t current_thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace tarn
