// The reader core's allocator: malloc and realloc, with a hook through which tests fail requests.
#include "memory/core_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "internal_fault/internal_fault.hpp"

namespace tarn {
namespace {

// The hot path pays one relaxed load of this pointer; it is set only by tests.
std::atomic<AllocationHook> g_hook{nullptr};

inline bool injected_failure(std::size_t bytes) noexcept {
  const AllocationHook hook = g_hook.load(std::memory_order_relaxed);
  return hook != nullptr && hook(bytes);
}

}  // namespace

void raise_allocation_fault(std::size_t bytes, std::source_location where) {
  std::string message = "memory allocation of " + std::to_string(bytes) + " bytes failed";
  write_fault_report(message, where);
  throw AllocationFault(std::move(message), where);
}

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
  if (block == nullptr) raise_allocation_fault(bytes, where);
  return block;
}

void* reallocate_bytes_or_fault(void* block, std::size_t bytes, std::source_location where) {
  void* grown = try_reallocate_bytes(block, bytes);
  if (grown == nullptr) raise_allocation_fault(bytes, where);
  return grown;
}

void set_allocation_hook(AllocationHook hook) noexcept { g_hook.store(hook, std::memory_order_relaxed); }

}  // namespace tarn
