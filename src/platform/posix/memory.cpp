// Large-block advice on POSIX systems: transparent huge pages where the kernel offers them.
#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarn {

void advise_large_block(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole pages inside the block; the advice is a hint, so a refusal changes nothing.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
#endif
}

}  // namespace tarn
