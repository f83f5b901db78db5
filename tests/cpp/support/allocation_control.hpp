// Failure injection and tracking of the reader core's allocations, for tests and fuzzers.
#pragma once

#include <cstddef>

namespace tarn::testing {

/// From now on, let `successes` allocations through and fail the next one (and only it).
/// A negative value switches failure injection off.
void fail_allocation_after(long successes) noexcept;
/// Starts (or restarts) counting allocations and remembering the largest single request.
void start_tracking() noexcept;
/// Stops counting and switches failure injection off.
void stop_tracking() noexcept;
/// Allocations and reallocations requested since start_tracking.
unsigned long tracked_allocations() noexcept;
/// The largest single request, in bytes, since start_tracking.
std::size_t largest_tracked_request() noexcept;

}  // namespace tarn::testing
