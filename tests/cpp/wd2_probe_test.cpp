// Wd2Reader::probe: the channel decision, its failures, and the single-channel mend.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "internal_fault/internal_fault.hpp"
#include "test_files.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::Wd2Header;

constexpr std::uint64_t kPeriod = 1000;

Result<Wd2Reader, IoError> probe(const std::shared_ptr<MemoryFileState>& state) {
  return Wd2Reader::probe(test::memory_input(state));
}

/// Two multi-channel events with the given headers; payloads follow each header's own fields.
Bytes two_multi_events(const Wd2Header& first, const Wd2Header& second) {
  return test::concat({test::wd2_multi_event(first, test::ramp(std::size_t{first.samples} * first.channel_field)),
                       test::wd2_multi_event(second, test::ramp(std::size_t{second.samples} * second.channel_field))});
}

Wd2Header multi(std::uint32_t counter, std::uint32_t channels = 4, std::uint32_t samples = 3) {
  return {.counter = counter, .timestamp = 100 + counter, .samples = samples, .sampling_period = kPeriod,
          .channel_field = channels};
}

/// Three single-channel events of two samples each; the first sample of the first event is given by its bits.
Bytes single_channel_file(std::uint32_t first_sample_bits, std::size_t events = 3, std::uint32_t samples = 2) {
  Bytes file;
  for (std::uint32_t i = 0; i < events; ++i) {
    test::append(file, test::wd2_single_header(
                     {.counter = 40 + i, .timestamp = 7 * i, .samples = samples, .sampling_period = kPeriod}));
    for (std::uint32_t s = 0; s < samples; ++s) {
      test::put_f32_bits(file, i == 0 && s == 0 ? first_sample_bits : std::bit_cast<std::uint32_t>(10.0f * i + s));
    }
  }
  return file;
}

/// Reads the events that single_channel_file wrote and checks them, then the end.
void expect_single_channel_events(Wd2Reader& reader, std::uint32_t first_sample_bits, std::size_t events = 3,
                                  std::uint32_t samples = 2) {
  for (std::uint32_t i = 0; i < events; ++i) {
    auto event = test::take_event(reader.read_event());
    ASSERT_TRUE(event.has_value()) << "event " << i;
    EXPECT_EQ(event->event_counter, 40 + i);
    EXPECT_EQ(event->timestamp, 7u * i);
    EXPECT_EQ(event->samples, samples);
    EXPECT_EQ(event->sampling_period, kPeriod);
    EXPECT_EQ(event->channels, 1);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = 0; s < samples; ++s) {
      expected.push_back(i == 0 && s == 0 ? first_sample_bits : std::bit_cast<std::uint32_t>(10.0f * i + s));
    }
    EXPECT_EQ(test::bits_of(event->data), expected);
  }
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

/// The probe must fail with end-of-data, having closed the file.
void expect_end_of_data_failure(const std::shared_ptr<MemoryFileState>& state) {
  auto result = probe(state);
  ASSERT_FALSE(result.has_value()) << "channel_count " << result->channel_count();
  EXPECT_TRUE(test::is_end_of_data_error(result.error()));
  EXPECT_TRUE(state->closed);
}

/// The probe must raise "capacity overflow" with the file closed and a report written.
void expect_capacity_overflow(const std::shared_ptr<MemoryFileState>& state) {
  ::testing::internal::CaptureStderr();
  auto fault = test::catch_fault([&] { (void)probe(state); });
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "capacity overflow");
  EXPECT_TRUE(state->closed);
  EXPECT_NE(report.find("panicked at src/wd2_reader/wd2_reader.cpp:"), std::string::npos) << report;
  EXPECT_NE(report.find("\ncapacity overflow\n"), std::string::npos) << report;
}

// ---- The decision ----------------------------------------------------------------------------

TEST(Wd2Probe, CountersSevenAndEightWithFourChannels) {
  auto state = test::memory_state(two_multi_events(multi(7), multi(8)));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 4);
  EXPECT_FALSE(state->closed);
  EXPECT_EQ(state->seeks, 1u);  // the rewind

  // After the probe, reading starts again with the first event.
  auto first = test::take_event(result->read_event());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->event_counter, 7u);
  EXPECT_EQ(first->channels, 4);
  EXPECT_EQ(test::bits_of(first->data), test::bits_of(test::ramp(12)));
  auto second = test::take_event(result->read_event());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->event_counter, 8u);
  EXPECT_TRUE(test::is_no_more_events(result->read_event()));
}

TEST(Wd2Probe, CountersWrapModuloTwoToThe32) {
  auto result = probe(test::memory_state(two_multi_events(multi(0xFFFFFFFF), multi(0))));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 4);
}

TEST(Wd2Probe, TimestampsPlayNoPart) {
  Wd2Header first = multi(7), second = multi(8);
  first.timestamp = 0;
  second.timestamp = 0xFFFFFFFFFFFFFFFF;
  auto result = probe(test::memory_state(two_multi_events(first, second)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 4);
}

struct Mismatch {
  const char* name;
  Wd2Header second;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

class Wd2ProbeFallsBackToOne : public ::testing::TestWithParam<Mismatch> {};

TEST_P(Wd2ProbeFallsBackToOne, WhenTheSecondHeaderDoesNotFollow) {
  auto state = test::memory_state(two_multi_events(multi(7), GetParam().second));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 1);
  EXPECT_EQ(state->seeks, 1u);
}

Wd2Header with_period(Wd2Header h, std::uint64_t period) {
  h.sampling_period = period;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wd2ProbeFallsBackToOne,
    ::testing::Values(Mismatch{"CounterSkips", multi(9)}, Mismatch{"CounterRepeats", multi(7)},
                      Mismatch{"CounterGoesBack", multi(6)}, Mismatch{"SamplesDiffer", multi(8, 4, 2)},
                      Mismatch{"PeriodDiffersInHighBits", with_period(multi(8), kPeriod | std::uint64_t{1} << 40)},
                      Mismatch{"ChannelFieldsDiffer", multi(8, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wd2Probe, ChannelFieldsOfOneGiveOneAndTheSingleChannelLayout) {
  auto state = test::memory_state(two_multi_events(multi(7, 1), multi(8, 1)));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 1);
  // The events are then read with 24-byte headers: the channel field (1) becomes the first sample.
  auto event = test::take_event(result->read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_counter, 7u);
  EXPECT_EQ(event->channels, 1);
  ASSERT_EQ(event->data.size(), 3u);
  EXPECT_EQ(test::bits_of(event->data)[0], 1u);
}

TEST(Wd2Probe, ChannelFieldIsTakenWhateverItsValue) {
  // Zero channels: the first payload is empty, the second header follows right at offset 28.
  auto zero = probe(test::memory_state(two_multi_events(multi(7, 0), multi(8, 0))));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->channel_count(), 0);

  // 0xFFFFFFFF with 0 samples: P is 0, and the field is taken as signed.
  auto negative = probe(test::memory_state(two_multi_events(multi(7, 0xFFFFFFFF, 0), multi(8, 0xFFFFFFFF, 0))));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->channel_count(), -1);
}

// ---- Failures --------------------------------------------------------------------------------

class Wd2ProbeShortFile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Wd2ProbeShortFile, FailsWithEndOfDataAndClosesTheFile) {
  Bytes file = two_multi_events(multi(7), multi(8));
  file.resize(GetParam());
  expect_end_of_data_failure(test::memory_state(file));
}

INSTANTIATE_TEST_SUITE_P(ShorterThan28, Wd2ProbeShortFile, ::testing::Range<std::size_t>(0, 28));

TEST(Wd2Probe, FileOfExactlyOneEventFails) {
  expect_end_of_data_failure(test::memory_state(test::wd2_multi_event(multi(7), test::ramp(12))));
}

TEST(Wd2Probe, FileEndingInsideTheSecondHeaderFails) {
  Bytes file = two_multi_events(multi(7), multi(8));
  file.resize(28 + 48 + 27);
  expect_end_of_data_failure(test::memory_state(file));
}

TEST(Wd2Probe, ReadErrorFailsTheProbeAndClosesTheFile) {
  auto state = test::memory_state(two_multi_events(multi(7), multi(8)));
  state->failing_reads = {{1, EIO}};
  auto result = probe(state);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(test::is_os_error(result.error(), EIO));
  EXPECT_TRUE(state->closed);
}

TEST(Wd2Probe, ReadErrorAtTheSecondHeaderIsReturnedAsIs) {
  auto state = test::memory_state(two_multi_events(multi(7), multi(8)));
  state->max_read = 28 + 48;  // read 1: the whole first event; read 2: fails
  state->failing_reads = {{2, EIO}};
  auto result = probe(state);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(test::is_os_error(result.error(), EIO));
  EXPECT_EQ(state->seeks, 0u);  // not end-of-data: no single-channel test
  EXPECT_TRUE(state->closed);
}

TEST(Wd2Probe, FailedRewindFailsTheProbeAndClosesTheFile) {
  auto state = test::memory_state(two_multi_events(multi(7), multi(8)));
  auto result = Wd2Reader::probe(test::unseekable_input(state));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(test::is_os_error(result.error(), ESPIPE));
  EXPECT_EQ(result.error().kind(), IoErrorKind::kNotSeekable);
  EXPECT_TRUE(state->closed);
}

TEST(Wd2Probe, SingleChannelTestThatCannotRewindKeepsTheFault) {
  auto state = test::memory_state(single_channel_file(std::bit_cast<std::uint32_t>(1000.0f)));
  ::testing::internal::CaptureStderr();
  auto fault = test::catch_fault([&] { (void)Wd2Reader::probe(test::unseekable_input(state)); });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "capacity overflow");
  EXPECT_TRUE(state->closed);
}

TEST(Wd2Probe, InterruptedReadsAreInvisible) {
  auto state = test::memory_state(two_multi_events(multi(7), multi(8)));
  state->max_read = 10;
  state->failing_reads = {{1, EINTR}, {4, EINTR}};
  auto result = probe(state);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 4);
}

bool give_up_after_interrupt() { return false; }

TEST(Wd2Probe, InterruptionGivenUpWhileRecheckingAsSingleChannelEndsTheProbe) {
  // Read as multi-channel the header claims an impossible payload. The single-channel re-check's
  // read is interrupted and given up: that is the caller's choice, not an answer "no" (which would
  // end in capacity overflow), so the probe hands the interruption back.
  Bytes file = test::wd2_multi_header(multi(7, 1u << 28, 1000));
  test::append(file, test::pattern_bytes(100));
  auto state = test::memory_state(file);
  state->failing_reads = {{2, EINTR}};
  auto result = Wd2Reader::probe(test::memory_input(state, give_up_after_interrupt));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_interruption(result.error()));
  EXPECT_TRUE(state->closed);
}

TEST(Wd2Probe, HeaderClaimingAHugePayloadIsCapacityOverflow) {
  // Neither layout fits: 1000 samples × 2^28 channels; as single-channel, 4000 payload bytes
  // the file does not have.
  Bytes file = test::wd2_multi_header(multi(7, 1u << 28, 1000));
  test::append(file, test::pattern_bytes(100));
  expect_capacity_overflow(test::memory_state(file));
}

TEST(Wd2Probe, HugePayloadWhoseSingleChannelHeadersDoNotFollowIsCapacityOverflow) {
  // Read as single-channel: counter 7 then 9.
  Bytes file = test::wd2_single_event({.counter = 7, .samples = 2, .sampling_period = kPeriod}, {1000.0f, 1.0f});
  test::append(file, test::wd2_single_event({.counter = 9, .samples = 2, .sampling_period = kPeriod}, {2.0f, 3.0f}));
  test::append(file, test::wd2_single_event({.counter = 10, .samples = 2, .sampling_period = kPeriod}, {4.0f, 5.0f}));
  expect_capacity_overflow(test::memory_state(file));
}

struct PayloadBound {
  const char* name;
  std::uint32_t samples;
  std::uint32_t channels;
  bool overflows;
};

void PrintTo(const PayloadBound& b, std::ostream* os) {
  *os << b.samples << " samples x " << b.channels << " channels";
}

class Wd2ProbePayloadBound : public ::testing::TestWithParam<PayloadBound> {};

// A file of one multi-channel header and 64 more bytes, which do not read as single-channel events.
TEST_P(Wd2ProbePayloadBound, RefusesFromTwoToThe31) {
  Bytes file = test::wd2_multi_header(multi(7, GetParam().channels, GetParam().samples));
  test::append(file, test::pattern_bytes(64));
  auto state = test::memory_state(file);
  if (GetParam().overflows) {
    expect_capacity_overflow(state);
  } else {
    test::AllocationTracking tracking;
    expect_end_of_data_failure(state);
    EXPECT_LE(tracking.largest_request(), ByteInput::kBufferSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wd2ProbePayloadBound,
    ::testing::Values(PayloadBound{"JustBelow", 1, (1u << 29) - 1, false},  // P = 2^31 - 4: read, file too short
                      PayloadBound{"Exactly2To31", 1, 1u << 29, true},
                      PayloadBound{"Between31And32", 1, 3u << 28, true},
                      PayloadBound{"Exactly2To32", 1u << 30, 1, true},  // not taken modulo 2^32 (that would be 0)
                      PayloadBound{"Above2To32", 0xFFFFFFFF, 0xFFFFFFFF, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wd2Probe, FirstPayloadIsSkippedWithoutAScratchBlock) {
  const std::uint32_t samples = 1 << 16;  // × 4 channels × 4 bytes = 1 MiB
  auto state = test::memory_state(two_multi_events(multi(7, 4, samples), multi(8, 4, samples)));
  auto input = test::memory_input(state);
  test::AllocationTracking tracking;
  auto result = Wd2Reader::probe(std::move(input));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 4);
  EXPECT_EQ(tracking.allocations(), 0u);
}

// ---- Single-channel files --------------------------------------------------------------------

TEST(Wd2Probe, SingleChannelFileWhoseFirstSampleIsZero) {
  // D = 0: P = 0 and the "second header" is the 28 bytes from offset 28, which do not follow.
  auto state = test::memory_state(single_channel_file(0));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 1);
  expect_single_channel_events(*result, 0);
}

TEST(Wd2Probe, SingleChannelFileWhoseFirstSampleIs1000Opens) {
  // 0x447A0000 as a channel count: B × D × 4 is about 2^33. Opening writes no fault report.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(1000.0f);
  ASSERT_EQ(bits, 0x447A0000u);
  auto state = test::memory_state(single_channel_file(bits));
  ::testing::internal::CaptureStderr();
  auto result = probe(state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 1);
  EXPECT_FALSE(state->closed);
  expect_single_channel_events(*result, bits);
}

TEST(Wd2Probe, SingleChannelFileWithPayloadClaimBetweenTwoToThe31And32Opens) {
  // One sample per event; 0.5 is 0x3F000000, so B × D × 4 = 4227858432.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(0.5f);
  ASSERT_GE(std::uint64_t{bits} * 4, std::uint64_t{1} << 31);
  ASSERT_LT(std::uint64_t{bits} * 4, std::uint64_t{1} << 32);
  auto state = test::memory_state(single_channel_file(bits, 3, 1));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 1);
  expect_single_channel_events(*result, bits, 3, 1);
}

TEST(Wd2Probe, SingleChannelFileThatRunsThePayloadPastTheEndOpens) {
  // 4096 as a channel count: P = 2 × 4096 × 4 = 32768 bytes, below 2^31 but beyond the file.
  auto state = test::memory_state(single_channel_file(4096));
  auto result = probe(state);
  ASSERT_TRUE(result.has_value()) << io_error_message(result.error());
  EXPECT_EQ(result->channel_count(), 1);
  expect_single_channel_events(*result, 4096);
}

TEST(Wd2Probe, SingleChannelTestAllocatesNothing) {
  auto state = test::memory_state(single_channel_file(std::bit_cast<std::uint32_t>(1000.0f), 2, 100000));
  auto input = test::memory_input(state);
  test::AllocationTracking tracking;
  auto result = Wd2Reader::probe(std::move(input));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_count(), 1);
  EXPECT_EQ(tracking.allocations(), 0u);
}

TEST(Wd2Probe, OneEventSingleChannelFileStillFails) {
  // First sample 0.0: the multi-channel reading ends at offset 56 > 32; single-channel, the second header is missing.
  expect_end_of_data_failure(test::memory_state(single_channel_file(0, 1)));
  // A first sample claiming a payload below 2^31 that runs past the end: the same.
  expect_end_of_data_failure(test::memory_state(single_channel_file(4096, 1)));
}

TEST(Wd2Probe, OneEventSingleChannelFileWithAHugeClaimKeepsTheFault) {
  // Refused by both readings, the outcome stays the multi-channel reading's own: P >= 2^31 is "capacity overflow".
  expect_capacity_overflow(test::memory_state(single_channel_file(std::bit_cast<std::uint32_t>(1000.0f), 1)));
}

TEST(Wd2Probe, SingleChannelTestNeedsEqualSamplesAndPeriods) {
  Bytes file = test::wd2_single_event({.counter = 7, .samples = 2, .sampling_period = kPeriod}, {1000.0f, 1.0f});
  for (std::uint32_t counter : {8u, 9u}) {
    test::append(file, test::wd2_single_event({.counter = counter, .samples = 2, .sampling_period = kPeriod + 1},
                                              {2.0f, 3.0f}));
  }
  expect_capacity_overflow(test::memory_state(file));

  Bytes samples_differ =
      test::wd2_single_event({.counter = 7, .samples = 2, .sampling_period = kPeriod}, {1000.0f, 1.0f});
  test::append(samples_differ,
               test::wd2_single_event({.counter = 8, .samples = 3, .sampling_period = kPeriod}, {2.0f, 3.0f, 4.0f}));
  test::append(samples_differ,
               test::wd2_single_event({.counter = 9, .samples = 3, .sampling_period = kPeriod}, {5.0f, 6.0f, 7.0f}));
  expect_capacity_overflow(test::memory_state(samples_differ));
}

TEST(Wd2Probe, ReadErrorDuringTheSingleChannelTestKeepsTheFirstOutcome) {
  // One multi-channel event of 60 bytes: read 1 takes it all, read 2 finds the end, then the
  // single-channel test rewinds and its first read fails.
  auto state = test::memory_state(test::wd2_multi_event(multi(7, 4, 2), test::ramp(8)));
  state->failing_reads = {{3, EIO}};
  expect_end_of_data_failure(state);
  EXPECT_EQ(state->reads, 3u);
}

}  // namespace
}  // namespace tarn
