// Failure injection and tracking through the core allocator's hook.
#include "support/allocation_control.hpp"

#include <atomic>

#include "memory/core_allocator.hpp"

namespace tarn::testing {
namespace {

// -1: injection off. Otherwise the number of allocations still allowed before one fails.
std::atomic<long> g_allocations_before_failure{-1};
std::atomic<unsigned long> g_tracked_allocations{0};
std::atomic<std::size_t> g_largest_request{0};

bool count_and_maybe_fail(std::size_t bytes) noexcept {
  g_tracked_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t largest = g_largest_request.load(std::memory_order_relaxed);
  while (bytes > largest && !g_largest_request.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
  }
  long remaining = g_allocations_before_failure.load(std::memory_order_relaxed);
  while (remaining >= 0 &&
         !g_allocations_before_failure.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) {
  }
  // Reaching zero picks this allocation; the counter is then -1, so injection is off again.
  return remaining == 0;
}

}  // namespace

void fail_allocation_after(long successes) noexcept {
  g_allocations_before_failure.store(successes, std::memory_order_relaxed);
  if (successes >= 0) set_allocation_hook(count_and_maybe_fail);
}

void start_tracking() noexcept {
  g_tracked_allocations.store(0, std::memory_order_relaxed);
  g_largest_request.store(0, std::memory_order_relaxed);
  set_allocation_hook(count_and_maybe_fail);
}

void stop_tracking() noexcept {
  g_allocations_before_failure.store(-1, std::memory_order_relaxed);
  set_allocation_hook(nullptr);
}

unsigned long tracked_allocations() noexcept { return g_tracked_allocations.load(std::memory_order_relaxed); }
std::size_t largest_tracked_request() noexcept { return g_largest_request.load(std::memory_order_relaxed); }

}  // namespace tarn::testing
