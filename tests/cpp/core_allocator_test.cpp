// The core allocator's failure injection and tracking, and the sample buffer built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "internal_fault/internal_fault.hpp"
#include "memory/core_allocator.hpp"
#include "memory/owned_block.hpp"
#include "support/allocation_control.hpp"
#include "memory/sample_buffer.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

// Three requests of 100, 5000 and 300 bytes are made, and the reallocation counts as an allocation
// too. The count is therefore 3, and the largest request is 5000, not the size of the last
// request.
TEST(CoreAllocator, TracksCountAndLargestRequest) {
  test::AllocationTracking tracking;
  void* a = allocate_bytes_or_fault(100);
  void* b = try_allocate_bytes(5000);
  ASSERT_NE(b, nullptr);
  // After the reallocation, c owns the block that a held, so a is not freed; only b and c go back.
  void* c = reallocate_bytes_or_fault(a, 300);
  EXPECT_EQ(tracking.allocations(), 3u);
  EXPECT_EQ(tracking.largest_request(), 5000u);
  free_bytes(b);
  free_bytes(c);
  // A null pointer is passed on purpose: free_bytes must accept it.
  free_bytes(nullptr);
}

TEST(CoreAllocator, FailsExactlyTheChosenAllocation) {
  test::AllocationTracking tracking;
  // With 2, the first two requests succeed and the third fails; the injection then stops firing,
  // so the fourth request succeeds again.
  testing::fail_allocation_after(2);
  void* first = try_allocate_bytes(8);
  void* second = try_allocate_bytes(8);
  void* third = try_allocate_bytes(8);
  void* fourth = try_allocate_bytes(8);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);  // only one fails
  // third is null and is left out; every block that was handed out is freed before tracking ends.
  for (void* block : {first, second, fourth}) free_bytes(block);
}

TEST(CoreAllocator, FailureBecomesAnInternalFaultWithTheSize) {
  test::AllocationTracking tracking;
  // With 0, the very next request fails. Here that request is inside allocate_bytes_or_fault,
  // which turns the failure into an InternalFault instead of returning null.
  testing::fail_allocation_after(0);
  ::testing::internal::CaptureStderr();
  unsigned line = 0;
  try {
    // __LINE__ is read on the same line as the call, so it equals the caller location that the
    // report prints.
    line = __LINE__; allocate_bytes_or_fault(12345);
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "memory allocation of 12345 bytes failed");
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  // The report names the caller of the allocation.
  EXPECT_NE(report.find(") panicked at tests/cpp/core_allocator_test.cpp:" + std::to_string(line) +
                        ":"),
            std::string::npos)
      << report;
  // The message stands on its own line, directly after the location line.
  EXPECT_NE(report.find("\nmemory allocation of 12345 bytes failed\n"), std::string::npos) << report;
}

TEST(CoreAllocator, FailedReallocationKeepsTheOldBlock) {
  test::AllocationTracking tracking;
  auto* block = static_cast<unsigned char*>(allocate_bytes_or_fault(4));
  std::memcpy(block, "abcd", 4);
  testing::fail_allocation_after(0);
  try {
    // 1 << 20 is 1048576, the size the fault message must name.
    reallocate_bytes_or_fault(block, 1 << 20);
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "memory allocation of 1048576 bytes failed");
  }
  // The failed reallocation leaves the original 4 bytes in place and still owned, so they can be
  // compared and then freed.
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  free_bytes(block);
}

// There is no AllocationTracking guard here. Tracking is started and stopped by hand to show that
// stopping it also switches off a failure that was set but not yet used.
TEST(CoreAllocator, StopTrackingSwitchesInjectionOff) {
  testing::start_tracking();
  testing::fail_allocation_after(0);
  testing::stop_tracking();
  void* block = try_allocate_bytes(16);
  EXPECT_NE(block, nullptr);
  free_bytes(block);
}

TEST(OwnedBlock, FailedResizeKeepsTheBlockAndAssignmentFreesTheOldOne) {
  test::AllocationTracking tracking;
  auto block = OwnedBlock::allocate_or_fault(4);
  std::memcpy(block.get(), "abcd", 4);
  std::byte* const before = block.get();
  testing::fail_allocation_after(0);
  // try_resize reports the failure by returning false rather than faulting; the pointer and the
  // contents stay as they were.
  EXPECT_FALSE(block.try_resize(1 << 20));
  EXPECT_EQ(block.get(), before);
  EXPECT_EQ(std::memcmp(block.get(), "abcd", 4), 0);
  // The move leaves block null and gives other the original pointer.
  OwnedBlock other = std::move(block);
  EXPECT_EQ(block.get(), nullptr);  // NOLINT: the moved-from state is documented
  EXPECT_EQ(other.get(), before);
  // The block it held goes back when another takes its place (the sanitized run checks the leak).
  other = OwnedBlock::allocate_or_fault(8);
  EXPECT_NE(other.get(), nullptr);
}

TEST(SampleBuffer, EmptyBufferAllocatesNothingAndHasAnAlignedAddress) {
  test::AllocationTracking tracking;
  // A zero capacity makes no request at all, yet data() is still non-null and aligned for float.
  auto buffer = SampleBuffer<float>::with_capacity(0);
  EXPECT_EQ(tracking.allocations(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_NE(buffer.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(float), 0u);
}

TEST(SampleBuffer, ReserveKeepsTheSamples) {
  auto buffer = SampleBuffer<std::uint16_t>::with_capacity(2);
  buffer.data()[0] = 7;
  buffer.data()[1] = 9;
  // set_count marks the two written elements as live. reserve_exactly must carry them over to the
  // new storage, and it sets the capacity to exactly 1000.
  buffer.set_count(2);
  buffer.reserve_exactly(1000);
  EXPECT_EQ(buffer.capacity(), 1000u);
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.data()[0], 7);
  EXPECT_EQ(buffer.data()[1], 9);
}

TEST(SampleBuffer, MoveAndReleaseHandOwnershipOn) {
  auto buffer = SampleBuffer<float>::with_capacity(4);
  buffer.set_count(4);
  float* data = buffer.data();
  SampleBuffer<float> moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);    // NOLINT: the moved-from state is documented
  EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT
  EXPECT_EQ(moved.data(), data);
  // release hands out the pointer, count and capacity and leaves the buffer empty. From then on
  // the caller owns the memory and must return it with free_parts.
  auto parts = moved.release();
  EXPECT_EQ(parts.data, data);
  EXPECT_EQ(parts.count, 4u);
  EXPECT_EQ(parts.capacity, 4u);
  EXPECT_EQ(moved.capacity(), 0u);
  SampleBuffer<float>::free_parts(parts);
}

}  // namespace
}  // namespace tarn
