// Every heap allocation of the reader core, in one place so that running out of memory is an
// internal fault instead of an abort, and so that tests can make any allocation fail.
#pragma once

#include <cstddef>
#include <source_location>

#include "internal_fault/internal_fault.hpp"

namespace tarn {

/// Returns a block of `bytes` bytes (at least 1), or null when none can be had.
void* try_allocate_bytes(std::size_t bytes) noexcept;
/// Grows or shrinks a block from this allocator; null when it cannot (the old block then stays valid).
void* try_reallocate_bytes(void* block, std::size_t bytes) noexcept;
/// Gives back a block from this allocator; null is ignored.
void free_bytes(void* block) noexcept;

/// Like try_allocate_bytes, but raises the internal fault "memory allocation of N bytes failed".
void* allocate_bytes_or_fault(std::size_t bytes, std::source_location where = std::source_location::current());
/// Like try_reallocate_bytes, with the same fault; the old block stays owned by the caller on a fault.
void* reallocate_bytes_or_fault(void* block, std::size_t bytes,
                                std::source_location where = std::source_location::current());

/// The internal fault of an allocation that failed: told apart from every other fault by its type,
/// so that a layer that raises MemoryError for it never has to read the message.
class AllocationFault : public InternalFault {
 public:
  using InternalFault::InternalFault;
};

/// The internal fault "memory allocation of N bytes failed" (an AllocationFault), for a caller that
/// tidied up after a try_ function failed before giving up.
[[noreturn]] void raise_allocation_fault(std::size_t bytes,
                                         std::source_location where = std::source_location::current());

/// Consulted before every allocation and reallocation while installed: returning true makes that
/// request fail as if the system had no memory left. Only test code installs one (see
/// tests/cpp/support/allocation_control.hpp); the extension never does. Null uninstalls.
using AllocationHook = bool (*)(std::size_t bytes) noexcept;
void set_allocation_hook(AllocationHook hook) noexcept;

}  // namespace tarn
