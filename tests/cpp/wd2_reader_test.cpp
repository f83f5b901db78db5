// Wd2Reader::read_event: both layouts, bit-exact samples, end of data, payload overflow, errors.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "readers/sample_payload.hpp"
#include "internal_fault/internal_fault.hpp"
#include "test_files.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::Wd2Header;

constexpr std::uint64_t kPeriod = 250;

/// Probes the file; a failed probe or an unexpected channel count ends the test.
Wd2Reader probed(const std::shared_ptr<MemoryFileState>& state, std::int32_t expected_channel_count) {
  auto result = Wd2Reader::probe(test::memory_input(state));
  if (!result) throw std::runtime_error("probe failed: " + io_error_message(result.error()));
  if (result->channel_count() != expected_channel_count) {
    throw std::runtime_error("probe gave channel_count " + std::to_string(result->channel_count()));
  }
  return std::move(*result);
}

Wd2Header header(std::uint32_t counter, std::uint32_t samples, std::uint32_t channel_field = 0) {
  return {.counter = counter, .timestamp = 1000 + counter, .samples = samples, .sampling_period = kPeriod,
          .channel_field = channel_field};
}

/// A multi-channel event whose payload is samples × payload_channels ramp values starting at base.
Bytes multi_event(std::uint32_t counter, std::uint32_t samples, std::uint32_t channel_field,
                  std::uint32_t payload_channels, float base = 0.0f) {
  return test::wd2_multi_event(header(counter, samples, channel_field),
                               test::ramp(std::size_t{samples} * payload_channels, base));
}

/// A single-channel event of ramp values; give the first event a first sample of 1000.0 so that
/// the probe settles on one channel.
Bytes single_event(std::uint32_t counter, std::uint32_t samples, float base = 1000.0f) {
  return test::wd2_single_event(header(counter, samples), test::ramp(samples, base - 0.5f));
}

void expect_event(Wd2Reader& reader, std::uint32_t counter, std::uint32_t samples, std::int32_t channels,
                  const std::vector<float>& data) {
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value()) << "event " << counter;
  EXPECT_EQ(event->event_counter, counter);
  EXPECT_EQ(event->timestamp, 1000u + counter);
  EXPECT_EQ(event->samples, samples);
  EXPECT_EQ(event->sampling_period, kPeriod);
  EXPECT_EQ(event->channels, channels);
  EXPECT_EQ(test::bits_of(event->data), test::bits_of(data));
}

// ---- Layouts ---------------------------------------------------------------------------------

TEST(Wd2Reader, MultiChannelEventsInFileOrder) {
  auto state = test::memory_state(test::concat(
      {multi_event(1, 2, 3, 3, 0), multi_event(2, 2, 3, 3, 100), multi_event(3, 2, 3, 3, 200)}));
  Wd2Reader reader = probed(state, 3);
  expect_event(reader, 1, 2, 3, test::ramp(6, 0));
  expect_event(reader, 2, 2, 3, test::ramp(6, 100));
  expect_event(reader, 3, 2, 3, test::ramp(6, 200));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, SingleChannelEventsHave24ByteHeaders) {
  auto state = test::memory_state(test::concat({single_event(1, 3), single_event(2, 3, 5), single_event(3, 0)}));
  Wd2Reader reader = probed(state, 1);
  expect_event(reader, 1, 3, 1, test::ramp(3, 999.5f));
  expect_event(reader, 2, 3, 1, test::ramp(3, 4.5f));
  expect_event(reader, 3, 0, 1, {});
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, ChannelFieldFromTwoToThe31IsNegative) {
  auto state = test::memory_state(test::concat(
      {multi_event(1, 1, 2, 2), multi_event(2, 1, 2, 2), multi_event(3, 1, 0x80000005, 2, 7),
       multi_event(4, 1, 2, 2)}));
  Wd2Reader reader = probed(state, 2);
  expect_event(reader, 1, 1, 2, test::ramp(2));
  expect_event(reader, 2, 1, 2, test::ramp(2));
  expect_event(reader, 3, 1, -2147483643, test::ramp(2, 7));
  expect_event(reader, 4, 1, 2, test::ramp(2));
}

TEST(Wd2Reader, PayloadFollowsChannelCountNotTheEventsField) {
  // channel_count 3; the third event says 5 channels but holds samples × 3 values.
  auto state = test::memory_state(test::concat(
      {multi_event(1, 2, 3, 3), multi_event(2, 2, 3, 3), multi_event(3, 2, 5, 3, 50), multi_event(4, 2, 3, 3, 60)}));
  Wd2Reader reader = probed(state, 3);
  expect_event(reader, 1, 2, 3, test::ramp(6));
  expect_event(reader, 2, 2, 3, test::ramp(6));
  expect_event(reader, 3, 2, 5, test::ramp(6, 50));
  expect_event(reader, 4, 2, 3, test::ramp(6, 60));  // right after the 6 values
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, ZeroSamplesGiveAnEmptyEvent) {
  auto state = test::memory_state(
      test::concat({multi_event(1, 0, 4, 4), multi_event(2, 0, 4, 4), multi_event(3, 1, 4, 4, 9)}));
  Wd2Reader reader = probed(state, 4);
  expect_event(reader, 1, 0, 4, {});
  expect_event(reader, 2, 0, 4, {});
  expect_event(reader, 3, 1, 4, test::ramp(4, 9));
}

TEST(Wd2Reader, ChannelCountZeroReadsEmptySingleChannelEvents) {
  auto state = test::memory_state(test::concat({multi_event(7, 3, 0, 0), multi_event(8, 3, 0, 0)}));
  Wd2Reader reader = probed(state, 0);
  expect_event(reader, 7, 3, 0, {});
}

TEST(Wd2Reader, EventCountersAreNotCompared) {
  const std::uint32_t counters[] = {7, 8, 8, 3, 100};
  Bytes file;
  for (std::uint32_t c : counters) test::append(file, multi_event(c, 1, 2, 2, static_cast<float>(c)));
  Wd2Reader reader = probed(test::memory_state(file), 2);
  for (std::uint32_t c : counters) expect_event(reader, c, 1, 2, test::ramp(2, static_cast<float>(c)));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, LargePayloadsThroughShortReads) {
  auto state = test::memory_state(
      test::concat({multi_event(1, 50000, 2, 2, 0), multi_event(2, 50000, 2, 2, 3), multi_event(3, 50000, 2, 2, 6)}));
  Wd2Reader reader = probed(state, 2);
  state->max_read = 5000;
  expect_event(reader, 1, 50000, 2, test::ramp(100000, 0));
  expect_event(reader, 2, 50000, 2, test::ramp(100000, 3));
  expect_event(reader, 3, 50000, 2, test::ramp(100000, 6));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

// ---- Sample values ---------------------------------------------------------------------------

TEST(Wd2Reader, PayloadBytesDecodeAsLittleEndianFloats) {
  Bytes file = test::wd2_multi_header(header(1, 1, 2));
  test::append(file, test::bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  test::append(file, multi_event(2, 1, 2, 2));
  Wd2Reader reader = probed(test::memory_state(file), 2);
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(test::samples_of(event->data), (std::vector<float>{1.0f, -2.0f}));
}

TEST(Wd2Reader, SpecialValuesKeepTheirBits) {
  const std::vector<std::uint32_t> bits = {
      0x7FC00001,  // quiet NaN with a payload
      0xFFBFFFFF,  // negative signalling NaN, all payload bits set
      0x7F800001,  // signalling NaN
      0x80000000,  // -0.0
      0x7F800000,  // +inf
      0xFF800000,  // -inf
      0x00000001,  // smallest subnormal
      0x807FFFFF,  // largest negative subnormal
  };
  Bytes file;
  for (std::uint32_t counter : {1u, 2u}) {
    test::append(file, test::wd2_multi_header(header(counter, 2, 4)));
    for (std::uint32_t b : bits) test::put_f32_bits(file, b);
  }
  Wd2Reader reader = probed(test::memory_state(file), 4);
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(test::bits_of(event->data), bits);
  EXPECT_TRUE(std::signbit(event->data.data()[3]));
  EXPECT_EQ(event->data.data()[4], std::numeric_limits<float>::infinity());
}

// ---- End of data -----------------------------------------------------------------------------

struct Truncation {
  bool multi_channel;
  std::size_t cut;  // bytes of the third event left in the file
};

std::vector<Truncation> truncations() {
  std::vector<Truncation> out;
  for (std::size_t cut = 0; cut < 28 + 16; ++cut) out.push_back({true, cut});
  for (std::size_t cut = 0; cut < 24 + 8; ++cut) out.push_back({false, cut});
  return out;
}

void PrintTo(const Truncation& t, std::ostream* os) {
  *os << (t.multi_channel ? "multi-channel" : "single-channel") << ", " << t.cut << " bytes of the last event";
}

class Wd2TruncatedLastEvent : public ::testing::TestWithParam<Truncation> {};

TEST_P(Wd2TruncatedLastEvent, GivesTheCompleteEventsThenNoMoreEvents) {
  const Truncation& t = GetParam();
  Bytes file;
  std::size_t complete = 0;
  if (t.multi_channel) {
    file = test::concat({multi_event(1, 2, 2, 2), multi_event(2, 2, 2, 2)});
    complete = file.size();
    test::append(file, multi_event(3, 2, 2, 2));
  } else {
    file = test::concat({single_event(1, 2), single_event(2, 2, 5)});
    complete = file.size();
    test::append(file, single_event(3, 2, 7));
  }
  file.resize(complete + t.cut);
  Wd2Reader reader = probed(test::memory_state(file), t.multi_channel ? 2 : 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::take_event(reader.read_event()).has_value());
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

INSTANTIATE_TEST_SUITE_P(CutPositions, Wd2TruncatedLastEvent, ::testing::ValuesIn(truncations()),
                         [](const auto& info) {
                           return std::string(info.param.multi_channel ? "Multi" : "Single") + "Cut" +
                                  std::to_string(info.param.cut);
                         });

TEST(Wd2Reader, AppendedEventsAreReadAfterNoMoreEvents) {
  auto state = test::memory_state(test::concat({multi_event(1, 1, 2, 2), multi_event(2, 1, 2, 2)}));
  Wd2Reader reader = probed(state, 2);
  expect_event(reader, 1, 1, 2, test::ramp(2));
  expect_event(reader, 2, 1, 2, test::ramp(2));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  test::append(state->contents, multi_event(3, 1, 2, 2, 4));
  expect_event(reader, 3, 1, 2, test::ramp(2, 4));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

// ---- Payload overflow ------------------------------------------------------------------------

void expect_capacity_overflow(Wd2Reader& reader) {
  auto fault = test::catch_fault([&] { (void)reader.read_event(); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "capacity overflow");
}

class Wd2PayloadOverflow : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Wd2PayloadOverflow, IsCapacityOverflowThenTheNextEventFollowsTheHeader) {
  // channel_count 4; the third event claims samples × 4 × 4 >= 2^31 bytes and has no payload.
  auto state = test::memory_state(test::concat({multi_event(1, 1, 4, 4), multi_event(2, 1, 4, 4),
                                                test::wd2_multi_header(header(3, GetParam(), 4)),
                                                multi_event(4, 1, 4, 4, 8)}));
  Wd2Reader reader = probed(state, 4);
  expect_event(reader, 1, 1, 4, test::ramp(4));
  expect_event(reader, 2, 1, 4, test::ramp(4));
  expect_capacity_overflow(reader);
  expect_event(reader, 4, 1, 4, test::ramp(4, 8));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

INSTANTIATE_TEST_SUITE_P(Samples, Wd2PayloadOverflow,
                         ::testing::Values(1u << 27,         // exactly 2^31 bytes
                                           (1u << 27) + 1,   // just above
                                           1u << 28,         // 2^32 bytes: refused, not taken modulo 2^32
                                           0xFFFFFFFFu));    // about 2^34 bytes

TEST(Wd2Reader, SingleChannelPayloadOfTwoToThe31IsCapacityOverflow) {
  auto state = test::memory_state(test::concat(
      {single_event(1, 1), single_event(2, 1, 3), test::wd2_single_header(header(3, 1u << 29)),
       single_event(4, 1, 5)}));
  Wd2Reader reader = probed(state, 1);
  ASSERT_TRUE(test::take_event(reader.read_event()).has_value());
  ASSERT_TRUE(test::take_event(reader.read_event()).has_value());
  expect_capacity_overflow(reader);
  expect_event(reader, 4, 1, 1, test::ramp(1, 4.5f));
}

TEST(Wd2Reader, NegativeChannelCountIsCapacityOverflowThenReadingGoesOn) {
  // The probe reads two 28-byte headers with 0 samples and channel field 0xFFFFFFFF, so
  // channel_count is -1 and the events are then read with 24-byte headers:
  //   offset  0: counter 7, timestamp, samples 0, period          -> event, no payload
  //   offset 24: counter 0xFFFFFFFF (the first channel field), timestamp from the second header's
  //              counter and the low half of its timestamp, samples = the high half of that timestamp
  //              (3), period                                       -> 3 × -1 values: capacity overflow
  //   offset 48: the rest of the second header and 16 more bytes  -> samples 0: an event
  Bytes file = test::wd2_multi_header({.counter = 7, .timestamp = 1, .samples = 0, .sampling_period = kPeriod,
                                       .channel_field = 0xFFFFFFFF});
  test::append(file, test::wd2_multi_header({.counter = 8, .timestamp = std::uint64_t{3} << 32, .samples = 0,
                                             .sampling_period = kPeriod, .channel_field = 0xFFFFFFFF}));
  test::put_u32(file, 0);  // high half of the third event's timestamp
  test::put_u32(file, 0);  // its samples
  test::put_u64(file, 9);  // its sampling period
  Wd2Reader reader = probed(test::memory_state(file), -1);

  auto first = test::take_event(reader.read_event());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->event_counter, 7u);
  EXPECT_EQ(first->channels, -1);
  EXPECT_EQ(first->data.size(), 0u);

  expect_capacity_overflow(reader);

  auto third = test::take_event(reader.read_event());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->event_counter, 0u);  // the second header's high half of the sampling period
  EXPECT_EQ(third->timestamp, 0xFFFFFFFFu);
  EXPECT_EQ(third->samples, 0u);
  EXPECT_EQ(third->sampling_period, 9u);
  EXPECT_EQ(third->channels, -1);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, ClaimBelowTheLimitInAShortFileEndsWithBoundedMemory) {
  // (2^27 - 1) × 4 channels × 4 bytes = 2^31 - 16 bytes claimed; 100 bytes present.
  Bytes file = test::concat({multi_event(1, 1, 4, 4), multi_event(2, 1, 4, 4),
                             test::wd2_multi_header(header(3, (1u << 27) - 1, 4))});
  test::append(file, test::pattern_bytes(100));
  Wd2Reader reader = probed(test::memory_state(file), 4);
  ASSERT_TRUE(test::take_event(reader.read_event()).has_value());
  ASSERT_TRUE(test::take_event(reader.read_event()).has_value());
  test::AllocationTracking tracking;
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_LE(tracking.largest_request(), kExactPayloadLimit + 64);
}

// ---- Read errors and allocation failure ------------------------------------------------------

/// Three single-channel events of 48 bytes; the second one's 24 payload bytes are themselves a
/// single-channel header (counter 77, no samples), which a reader that lost the second header's
/// payload reads next.
Bytes file_with_embedded_header() {
  return test::concat({single_event(1, 6), test::wd2_single_header(header(2, 6)),
                       test::wd2_single_header(header(77, 0)), single_event(3, 6, 30)});
}

TEST(Wd2Reader, ReadErrorIsReturnedAndReadingResumesWhereItStopped) {
  auto state = test::memory_state(file_with_embedded_header());
  Wd2Reader reader = probed(state, 1);
  // Reads of 24 bytes: event 1 takes two, event 2's header one, and its payload read fails.
  state->max_read = 24;
  state->failing_reads = {{state->reads + 4, EIO}};
  expect_event(reader, 1, 6, 1, test::ramp(6, 999.5f));

  auto failed = reader.read_event();
  auto error = test::take_error(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(test::is_os_error(*error, EIO));

  // No finished state: the next call reads on behind the consumed header.
  expect_event(reader, 77, 0, 1, {});
  expect_event(reader, 3, 6, 1, test::ramp(6, 29.5f));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd2Reader, ReadErrorInAHeaderIsReturnedAndNothingIsLost) {
  auto state = test::memory_state(test::concat({multi_event(1, 1, 2, 2), multi_event(2, 1, 2, 2)}));
  Wd2Reader reader = probed(state, 2);
  state->failing_reads = {{state->reads + 1, ENOSPC}};
  auto failed = reader.read_event();
  auto error = test::take_error(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(test::is_os_error(*error, ENOSPC));
  expect_event(reader, 1, 1, 2, test::ramp(2));
  expect_event(reader, 2, 1, 2, test::ramp(2));
}

TEST(Wd2Reader, AllocationFailureIsAnInternalFaultAndTheReaderGoesOnWithTheNextEvent) {
  // The second event's payload holds a header (counter 77); it is skipped with the failed payload.
  auto state = test::memory_state(file_with_embedded_header());
  Wd2Reader reader = probed(state, 1);
  expect_event(reader, 1, 6, 1, test::ramp(6, 999.5f));
  {
    test::AllocationTracking tracking;
    testing::fail_allocation_after(0);
    auto fault = test::catch_fault([&] { (void)reader.read_event(); });
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->message(), "memory allocation of 24 bytes failed");
  }
  expect_event(reader, 3, 6, 1, test::ramp(6, 29.5f));
}

TEST(Wd2Reader, ReleaseClosesTheFile) {
  auto state = test::memory_state(test::concat({multi_event(1, 1, 2, 2), multi_event(2, 1, 2, 2)}));
  {
    Wd2Reader reader = probed(state, 2);
    EXPECT_FALSE(state->closed);
  }
  EXPECT_TRUE(state->closed);
}

}  // namespace
}  // namespace tarn
