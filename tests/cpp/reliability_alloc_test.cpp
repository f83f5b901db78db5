// A failing allocation at every point of a run: each allocation of the reader core (the read buffer,
// each payload's sample buffer, each growth of a large one) fails in turn. Every one must be the
// internal fault "memory allocation of N bytes failed", never an abort, and leave the reader usable.
//
// The failed event is never delivered, and the rest of its payload is skipped before the fault is
// raised, so the next call reads the event after it (and not the payload's bytes as headers). The
// checks compare every step after the fault with a reference decoding started at that event.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers/sample_payload.hpp"
#include "reliability_model.hpp"
#include "test_files.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;

/// One allocation the readers make, in order: its size, during which event (none for the read
/// buffer), and where reading goes on when it fails.
struct PlannedAllocation {
  std::size_t bytes;
  std::size_t event;       // index of the event being read; SIZE_MAX for the read buffer
  std::size_t resume_at;   // offset of the first byte not consumed when it fails: the next event
};

/// The allocations of a run over an intact file: the read buffer, then per event with a payload one
/// block of its exact size or, above kExactPayloadLimit, a first block of that size grown by at most
/// doubling, each growth after the block before it has been filled.
template <class Expected>
std::vector<PlannedAllocation> allocation_plan(const std::vector<Expected>& events, std::size_t element_size,
                                               auto payload_bytes) {
  std::vector<PlannedAllocation> plan{{ByteInput::kBufferSize, SIZE_MAX, 0}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::size_t total = payload_bytes(events[i]);
    if (total == 0) continue;
    std::size_t block = total <= kExactPayloadLimit ? total : kExactPayloadLimit / element_size * element_size;
    plan.push_back({block, i, events[i].end});
    while (block < total) {
      block = std::min(total, 2 * block);
      plan.push_back({block, i, events[i].end});
    }
  }
  return plan;
}

std::string allocation_failure(std::size_t bytes) {
  return "memory allocation of " + std::to_string(bytes) + " bytes failed";
}

/// Runs `read` (a construction or a read_event) and expects the allocation fault for `bytes`.
template <class Action>
void expect_allocation_fault(Action&& read, std::size_t bytes) {
  auto fault = test::catch_fault(read);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), allocation_failure(bytes));
}

// ---- The files -------------------------------------------------------------------------------

// Each file has small payloads, one above 8 KiB and one of more than 2 MiB whose buffer grows (from
// 1 MiB, doubling, to its full length), so that every kind of allocation the readers make is in the plan.
constexpr std::uint32_t kGrowingSamples = 1'300'000;

Bytes wd1_file() {
  return test::file_of_events({3, 0, 5000, kGrowingSamples, 2}, [](std::uint32_t i, std::uint32_t n) {
    std::vector<std::uint16_t> samples(n);
    for (std::size_t j = 0; j < n; ++j) samples[j] = static_cast<std::uint16_t>(i * 13 + j * 7);
    const auto counter = static_cast<std::int32_t>(i);
    return test::wd1_event({.board_id = 2, .event_counter = counter, .timestamp = 10 * counter}, samples);
  });
}

test::Wd2Header wd2_header(std::uint32_t counter, std::uint32_t samples, std::uint32_t channel_field = 0) {
  return {.counter = counter, .timestamp = 77 * std::uint64_t{counter}, .samples = samples, .sampling_period = 16,
          .channel_field = channel_field};
}

/// Distinct values whose bits, read as a header's `samples` field, claim a payload larger than the file
/// yet below the refused lengths: a reader resuming inside such a payload reads to the end in one
/// step instead of faulting every few bytes. (They are the smallest normal floats and up.)
std::vector<float> wd2_growing_values(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(0x0080'0000 + i));
  return out;
}

/// The values of event `counter` with n samples per channel; the large event gets wd2_growing_values.
std::vector<float> wd2_values(std::uint32_t index, std::size_t n, float base) {
  return n >= kGrowingSamples / 2 ? wd2_growing_values(n) : test::ramp(n, base + static_cast<float>(index));
}

Bytes wd2_multi_channel_file() {
  return test::file_of_events({3, 3, 2000, 0, kGrowingSamples / 2, 1}, [](std::uint32_t i, std::uint32_t n) {
    return test::wd2_multi_event(wd2_header(9 + i, n, 2), wd2_values(i, 2 * std::size_t{n}, 0.0f));
  });
}

Bytes wd2_single_channel_file() {
  return test::file_of_events({4, 4, 3000, kGrowingSamples / 2, 1}, [](std::uint32_t i, std::uint32_t n) {
    return test::wd2_single_event(wd2_header(i, n), wd2_values(i, n, 999.5f));
  });
}

// ---- The runs --------------------------------------------------------------------------------

/// What differs between the formats: how a reader is made, the reference decoding, payload sizes.
struct Wd1Format {
  using Expected = test::ExpectedWd1;
  static constexpr std::size_t kElementSize = 2;
  static Wd1Reader open(ByteInput input, std::int32_t) { return Wd1Reader(std::move(input)); }
  static auto steps(const Bytes& file, std::size_t from, std::int32_t) { return test::wd1_steps(file, from); }
  static std::size_t payload_bytes(const Expected& event) { return 2 * event.samples.size(); }
};

struct Wd2Format {
  using Expected = test::ExpectedWd2;
  static constexpr std::size_t kElementSize = 4;
  static Wd2Reader open(ByteInput input, std::int32_t channel_count) {
    auto reader = Wd2Reader::probe(std::move(input));
    if (!reader) throw std::runtime_error("probe failed: " + io_error_message(reader.error()));
    EXPECT_EQ(reader->channel_count(), channel_count);
    return std::move(*reader);
  }
  static auto steps(const Bytes& file, std::size_t from, std::int32_t channel_count) {
    return test::wd2_steps(file, from, channel_count);
  }
  static std::size_t payload_bytes(const Expected& event) { return 4 * event.bits.size(); }
};

template <class Format>
void check_every_allocation_failure(const Bytes& file, std::int32_t channel_count) {
  const auto intact = Format::steps(file, 0, channel_count);
  const auto events = test::events_of(intact);
  ASSERT_EQ(events.size(), intact.size()) << "the intact file decodes without faults";
  const auto plan = allocation_plan(events, Format::kElementSize, Format::payload_bytes);

  ::testing::internal::CaptureStderr();  // the reports of the expected faults
  for (std::size_t k = 0; k <= plan.size(); ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(plan.size()) + " fails");
    auto state = test::memory_state(file);
    test::AllocationTracking tracking;
    testing::fail_allocation_after(static_cast<long>(k));

    if (k == plan.size()) {  // past the last allocation: an undisturbed run, with no allocation unplanned
      auto reader = Format::open(test::memory_input(state), channel_count);
      EXPECT_TRUE(test::reads_steps_then_ends(reader, intact));
      EXPECT_EQ(tracking.allocations(), plan.size());
      continue;
    }
    const PlannedAllocation& failing = plan[k];
    if (failing.event == SIZE_MAX) {  // the read buffer: construction fails, and the file is closed again
      expect_allocation_fault([&] { (void)Format::open(test::memory_input(state), channel_count); }, failing.bytes);
      EXPECT_TRUE(state->closed);
      continue;
    }
    {
      auto reader = Format::open(test::memory_input(state), channel_count);
      for (std::size_t i = 0; i < failing.event; ++i) ASSERT_TRUE(test::reads_event(reader, events[i])) << i;
      expect_allocation_fault([&] { (void)reader.read_event(); }, failing.bytes);
      EXPECT_TRUE(test::reads_steps_then_ends(reader, Format::steps(file, failing.resume_at, channel_count)));
    }
    EXPECT_TRUE(state->closed);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(Wd1AllocationFailure, EveryFailedAllocationIsAFaultAndReadingGoesOnBehindTheConsumedBytes) {
  check_every_allocation_failure<Wd1Format>(wd1_file(), 0);
}

struct Wd2AllocCase {
  const char* name;
  Bytes (*file)();
  std::int32_t channel_count;
};
void PrintTo(const Wd2AllocCase& param, std::ostream* out) { *out << param.name; }

class Wd2AllocationFailure : public ::testing::TestWithParam<Wd2AllocCase> {};

TEST_P(Wd2AllocationFailure, EveryFailedAllocationIsAFaultAndReadingGoesOnBehindTheConsumedBytes) {
  check_every_allocation_failure<Wd2Format>(GetParam().file(), GetParam().channel_count);
}

INSTANTIATE_TEST_SUITE_P(Files, Wd2AllocationFailure,
                         ::testing::Values(Wd2AllocCase{"MultiChannel", wd2_multi_channel_file, 2},
                                           Wd2AllocCase{"SingleChannel", wd2_single_channel_file, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn
