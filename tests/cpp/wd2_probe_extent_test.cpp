// Wd2Reader::probe_extent: a file holding that many bytes gets the layout decision of its complete
// form, for every way the probe can decide; a file cut shorter can get another one.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "internal_fault/internal_fault.hpp"
#include "test_files.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;

constexpr std::uint64_t kPeriod = 1000;

/// What the probe makes of `file`: the channel count, the I/O error's message or the fault's.
std::string probe_outcome(const Bytes& file) {
  try {
    auto reader = Wd2Reader::probe(test::memory_input(test::memory_state(file)));
    if (!reader) return "error: " + io_error_message(reader.error());
    return "channels " + std::to_string(reader->channel_count());
  } catch (const InternalFault& fault) {
    return "fault: " + fault.message();
  }
}

Bytes prefix(const Bytes& file, std::uint64_t size) { return Bytes(file.begin(), file.begin() + size); }

/// Three single-channel events of `samples` values; the first value's bits are given.
Bytes single_channel_file(std::uint32_t first_bits, std::uint32_t samples) {
  Bytes file;
  for (std::uint32_t i = 0; i < 3; ++i) {
    test::append(file, test::wd2_single_header({.counter = 5 + i, .samples = samples, .sampling_period = kPeriod}));
    for (std::uint32_t s = 0; s < samples; ++s) test::put_f32_bits(file, i == 0 && s == 0 ? first_bits : 0x3f800000u);
  }
  return file;
}

/// Two multi-channel events of 4 channels x 3 samples (payloads of 48 bytes).
Bytes multi_channel_file() {
  return test::concat({test::wd2_multi_event({.counter = 7, .samples = 3, .sampling_period = kPeriod, .channel_field = 4},
                                             test::ramp(12)),
                       test::wd2_multi_event({.counter = 8, .samples = 3, .sampling_period = kPeriod, .channel_field = 4},
                                             test::ramp(12))});
}

/// A multi-channel file whose first payload, read in the single-channel layout, holds a header
/// that follows the first: the mend accepts a copy cut before the second multi-channel header.
Bytes multi_channel_file_with_a_single_channel_reading() {
  const std::uint32_t samples = 3;
  Bytes payload;
  // The single-channel reading takes the channel field and the first two values as the first
  // payload (3 x 4 bytes from offset 24), so its second header starts at payload value 2.
  for (int i = 0; i < 2; ++i) test::put_f32(payload, 0.5f);
  test::append(payload, test::wd2_single_header({.counter = 8, .samples = samples, .sampling_period = kPeriod}));
  while (payload.size() < samples * 4 * 4) test::put_f32(payload, 0.25f);
  const Bytes first = test::concat(
      {test::wd2_multi_header({.counter = 7, .samples = samples, .sampling_period = kPeriod, .channel_field = 4}), payload});
  const Bytes second =
      test::wd2_multi_header({.counter = 8, .samples = samples, .sampling_period = kPeriod, .channel_field = 4});
  return test::concat({first, second, payload});
}

struct ExtentCase {
  std::string name;
  Bytes file;
  std::uint64_t extent;
  std::string decision;  // of the complete file
};

std::ostream& operator<<(std::ostream& out, const ExtentCase& c) { return out << c.name; }

class ProbeExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(ProbeExtentTest, AFileHoldingTheExtentGetsTheCompleteFilesDecision) {
  const ExtentCase& c = GetParam();
  EXPECT_EQ(Wd2Reader::probe_extent(c.file), c.extent);
  ASSERT_LE(c.extent, c.file.size());
  EXPECT_EQ(probe_outcome(c.file), c.decision);
  EXPECT_EQ(probe_outcome(prefix(c.file, c.extent)), c.decision);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProbeExtentTest,
    ::testing::Values(
        // Both multi-channel events: header, 48 payload bytes, second header.
        ExtentCase{"MultiChannel", multi_channel_file(), 28 + 48 + 28, "channels 4"},
        ExtentCase{"MultiChannelThatReadsAsSingleWhenCut", multi_channel_file_with_a_single_channel_reading(),
                   28 + 48 + 28, "channels 4"},
        // A first sample of 1000.0 read as a channel count claims an impossible payload: the
        // mend reads two single-channel headers and the 2 x 4 bytes between them.
        ExtentCase{"SingleChannelOrdinaryFirstSample", single_channel_file(std::bit_cast<std::uint32_t>(1000.0f), 2),
                   24 + 8 + 24, "channels 1"},
        // A first sample of 0.0 claims no payload: the second multi-channel header is read at 28.
        ExtentCase{"SingleChannelZeroFirstSample", single_channel_file(0, 2), 28 + 28, "channels 1"},
        // A sample count whose single-channel payload is impossible too: the probe faults on the header.
        ExtentCase{"ImpossibleEitherWay",
                   test::concat({test::wd2_multi_header({.counter = 1, .samples = 0x80000000u, .channel_field = 2}),
                                 test::pattern_bytes(64)}),
                   28, "fault: capacity overflow"}),
    [](const ::testing::TestParamInfo<ExtentCase>& info) { return info.param.name; });

TEST(ProbeExtent, ACutCopyCanGetAnotherDecisionThanTheCompleteFile) {
  // Why followers wait for the extent: one byte short, the multi-channel reading ends early and
  // the single-channel mend accepts the file.
  const Bytes file = multi_channel_file_with_a_single_channel_reading();
  const std::uint64_t extent = *Wd2Reader::probe_extent(file);
  EXPECT_EQ(probe_outcome(prefix(file, extent - 1)), "channels 1");
  EXPECT_EQ(probe_outcome(file), "channels 4");
}

TEST(ProbeExtent, NothingBeforeTheFirstHeaderIsComplete) {
  const Bytes file = multi_channel_file();
  EXPECT_EQ(Wd2Reader::probe_extent(prefix(file, 27)), std::nullopt);
  EXPECT_EQ(Wd2Reader::probe_extent(prefix(file, 28)), 28u + 48 + 28);
}

}  // namespace
}  // namespace tarn
