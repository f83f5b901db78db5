// Every heap allocation of the reader core, in one place so that running out of memory is an
// internal fault instead of an abort, and so that tests can make the k-th allocation fail.
#pragma once

#include <cstddef>
#include <source_location>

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

namespace testing {
/// From now on, let `successes` allocations through and fail the next one (and only it).
/// A negative value switches failure injection off. Not for use by the extension itself.
void fail_allocation_after(long successes) noexcept;
/// Starts (or restarts) counting allocations and remembering the largest single request.
void start_tracking() noexcept;
/// Stops counting and switches failure injection off.
void stop_tracking() noexcept;
/// Allocations and reallocations requested since start_tracking.
unsigned long tracked_allocations() noexcept;
/// The largest single request, in bytes, since start_tracking.
std::size_t largest_tracked_request() noexcept;
}  // namespace testing

}  // namespace tarn
