// Allocation with failure injection and tracking for tests.
#include "memory/core_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "internal_fault/internal_fault.hpp"

namespace tarn {
namespace {

// The hot path pays one relaxed load of this flag; everything else happens only while tests arm it.
std::atomic<bool> g_testing_armed{false};
// -1: injection off. Otherwise the number of allocations still allowed before one fails.
std::atomic<long> g_allocations_before_failure{-1};
std::atomic<unsigned long> g_tracked_allocations{0};
std::atomic<std::size_t> g_largest_request{0};

bool injected_failure_slow(std::size_t bytes) noexcept {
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

inline bool injected_failure(std::size_t bytes) noexcept {
  return g_testing_armed.load(std::memory_order_relaxed) && injected_failure_slow(bytes);
}

[[noreturn]] void allocation_fault(std::size_t bytes, std::source_location where) {
  raise_internal_fault("memory allocation of " + std::to_string(bytes) + " bytes failed", where);
}

}  // namespace

void* try_allocate_bytes(std::size_t bytes) noexcept {
  if (injected_failure(bytes)) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* try_reallocate_bytes(void* block, std::size_t bytes) noexcept {
  if (injected_failure(bytes)) return nullptr;
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void free_bytes(void* block) noexcept { std::free(block); }

void* allocate_bytes_or_fault(std::size_t bytes, std::source_location where) {
  void* block = try_allocate_bytes(bytes);
  if (block == nullptr) allocation_fault(bytes, where);
  return block;
}

void* reallocate_bytes_or_fault(void* block, std::size_t bytes, std::source_location where) {
  void* grown = try_reallocate_bytes(block, bytes);
  if (grown == nullptr) allocation_fault(bytes, where);
  return grown;
}

namespace testing {
void fail_allocation_after(long successes) noexcept {
  g_allocations_before_failure.store(successes, std::memory_order_relaxed);
  if (successes >= 0) g_testing_armed.store(true, std::memory_order_relaxed);
}
void start_tracking() noexcept {
  g_tracked_allocations.store(0, std::memory_order_relaxed);
  g_largest_request.store(0, std::memory_order_relaxed);
  g_testing_armed.store(true, std::memory_order_relaxed);
}
void stop_tracking() noexcept {
  g_allocations_before_failure.store(-1, std::memory_order_relaxed);
  g_testing_armed.store(false, std::memory_order_relaxed);
}
unsigned long tracked_allocations() noexcept { return g_tracked_allocations.load(std::memory_order_relaxed); }
std::size_t largest_tracked_request() noexcept { return g_largest_request.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace tarn
