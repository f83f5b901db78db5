// PushDecoder: a stream pushed in pieces cut anywhere gives the batches and end the file decoder
// gives for a file of the same bytes; a huge claimed payload gets no memory before its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bulk/push_decoder.hpp"
#include "bulk_files.hpp"
#include "support/allocation_control.hpp"
#include "test_files.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

/// One batch and how it ended, in comparable form.
struct Step {
  std::vector<Row> rows;
  StopReason reason;
  std::uint64_t next_offset;
  std::uint64_t trailing_bytes;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::string_view>> damage;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step) {
  out << step.rows.size() << " events, reason " << int(step.reason) << " at " << step.next_offset << ", "
      << step.trailing_bytes << " trailing";
  if (step.damage) out << ", damage at event " << std::get<0>(*step.damage);
  return out;
}

Step step_of(EventBatch batch, const DecodeEnd& end) {
  Step step{rows_of(batch), end.reason, end.next_offset, end.trailing_bytes, std::nullopt};
  if (end.damage) step.damage.emplace(end.damage->event_index, end.damage->byte_offset, end.damage->reason);
  return step;
}

bool batch_full(const DecodeEnd& end) {
  return end.reason == StopReason::kEventLimit || end.reason == StopReason::kByteBudget;
}

/// The file decoder's batches over the bytes as a file, with the layout its probe settles.
std::vector<Step> file_steps(const Bytes& contents, Format format, const BatchLimits& limits) {
  Layout layout{format, 1};
  if (format == Format::kWd2) {
    auto state = test::memory_state(contents);
    ByteInput input = test::memory_input(state);
    auto channel_count = Wd2Reader::probe_channel_count(input);
    EXPECT_TRUE(channel_count.has_value());
    if (!*channel_count) return {Step{{}, StopReason::kDamage, 0, 0, std::tuple{0u, 0u, kCapacityOverflow}}};
    layout.channel_count = **channel_count;
  }
  BulkReader reader = bulk_over(test::memory_state(contents), layout);
  std::vector<Step> steps;
  for (;;) {
    EventBatch batch(layout);
    auto end = reader.decode({.max_events = limits.max_events, .max_bytes = limits.max_bytes}, batch);
    EXPECT_TRUE(end.has_value());
    steps.push_back(step_of(std::move(batch), *end));
    if (!batch_full(*end)) return steps;
  }
}

/// The same bytes pushed in pieces ending at `cuts` (ascending), then the end of the stream.
std::vector<Step> pushed_steps(const Bytes& contents, Format format, const std::vector<std::size_t>& cuts,
                               const BatchLimits& limits) {
  PushDecoder decoder(format);
  std::vector<Step> steps;
  const std::span<const std::byte> all(contents);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : contents.size();
    auto stop = decoder.push(all.subspan(from, to - from), limits);
    EXPECT_TRUE(stop.has_value());
    from = to;
    while (*stop) {
      steps.push_back(step_of(decoder.take_batch(), **stop));
      if (!batch_full(**stop)) return steps;
      stop = decoder.push({}, limits);
    }
  }
  for (;;) {
    auto end = decoder.finish(limits);
    EXPECT_TRUE(end.has_value());
    steps.push_back(step_of(decoder.take_batch(), *end));
    if (!batch_full(*end)) return steps;
  }
}

/// A small run of every kind of event: empty ones, one long first, and a torn long one last.
Bytes small_stream(Format format, std::uint32_t channels, bool torn = true) {
  Bytes out;
  const std::uint32_t sizes[] = {9, 9, 0, 1, 0, 0, 5, 0, 2, 30};
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    if (format == Format::kWd1) {
      test::append(out, test::wd1_event({.event_counter = std::int32_t(i)}, wd1_ramp(sizes[i], std::uint16_t(i))));
    } else {
      const test::Wd2Header header{i, i * 3ull, sizes[i], 1000, channels};
      const auto values = test::ramp(std::size_t{sizes[i]} * channels, float(i));
      test::append(out, channels >= 2 ? test::wd2_multi_event(header, values) : test::wd2_single_event(header, values));
    }
  }
  out.resize(out.size() - (torn ? 7 : 30 * channels * (format == Format::kWd1 ? 2 : 4)));
  return out;
}

/// A damaged header after some events: WD1's negative size, WD2's impossible sample count.
Bytes damaged_stream(Format format, std::uint32_t channels) {
  Bytes out = small_stream(format, channels, false);
  if (format == Format::kWd1) {
    test::append(out, test::wd1_header({.event_size = 10, .event_counter = 50}));
  } else {
    const test::Wd2Header header{50, 0, 0x7fffffff, 1000, channels};
    test::append(out, channels >= 2 ? test::wd2_multi_header(header) : test::wd2_single_header(header));
  }
  test::append(out, test::pattern_bytes(100));
  return out;
}

struct StreamCase {
  std::string name;
  Format format;
  std::uint32_t channels;
  bool damaged;
};

void PrintTo(const StreamCase& stream, std::ostream* out) { *out << stream.name; }

const StreamCase kSmallCases[] = {
    {"wd1", Format::kWd1, 1, false},          {"wd2_single", Format::kWd2, 1, false},
    {"wd2_multi", Format::kWd2, 3, false},    {"wd1_damaged", Format::kWd1, 1, true},
    {"wd2_single_damaged", Format::kWd2, 1, true}, {"wd2_multi_damaged", Format::kWd2, 3, true},
};

const BatchLimits kLimits[] = {{}, {.max_events = 2}, {.max_bytes = 100}};

class PushAtEveryCut : public ::testing::TestWithParam<std::tuple<StreamCase, int>> {};

// Two pieces cut at every byte, and pieces of one byte each: always the file's batches.
TEST_P(PushAtEveryCut, SameAsFile) {
  const auto& [stream, limit] = GetParam();
  const Bytes contents =
      stream.damaged ? damaged_stream(stream.format, stream.channels) : small_stream(stream.format, stream.channels);
  const BatchLimits limits = kLimits[limit];
  const auto expected = file_steps(contents, stream.format, limits);
  std::size_t events = 0;
  for (const Step& step : expected) events += step.rows.size();
  ASSERT_GE(events, 5u);
  for (std::size_t cut = 0; cut <= contents.size(); ++cut) {
    ASSERT_EQ(pushed_steps(contents, stream.format, {cut}, limits), expected) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte(contents.size());
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
  EXPECT_EQ(pushed_steps(contents, stream.format, every_byte, limits), expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, PushAtEveryCut, ::testing::Combine(::testing::ValuesIn(kSmallCases), ::testing::Range(0, 3)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_limits" + std::to_string(std::get<1>(info.param));
                         });

class PushAtRandomCuts : public ::testing::TestWithParam<int> {};

// Zero-suppressed runs of thousands of events and a huge one, pushed in pieces of random sizes
// (a byte to a few blocks), in steps and whole.
TEST_P(PushAtRandomCuts, SameAsFile) {
  const int which = GetParam();
  const Format format = which == 0 ? Format::kWd1 : Format::kWd2;
  const Bytes contents = which == 0 ? zero_suppressed_wd1() : zero_suppressed_wd2(which == 1 ? 1 : 4);
  std::mt19937 random(1234 + which);
  for (const BatchLimits& limits : {BatchLimits{}, BatchLimits{.max_events = 500}, BatchLimits{.max_bytes = 100000}}) {
    const auto expected = file_steps(contents, format, limits);
    for (std::size_t largest : {std::size_t{7}, std::size_t{5000}, std::size_t{300000}}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < contents.size();) {
        at += std::uniform_int_distribution<std::size_t>(0, largest)(random);
        cuts.push_back(std::min(at, contents.size()));
      }
      ASSERT_EQ(pushed_steps(contents, format, cuts, limits), expected) << "pieces up to " << largest;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ZeroSuppressed, PushAtRandomCuts, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "wd1" : info.param == 1 ? "wd2_single" : "wd2_multi");
});

// A header claiming a payload of almost 2 GiB: the decoder holds the bytes that came, no more.
TEST(PushDecoder, HugeClaimedPayloadHoldsOnlyWhatArrived) {
  Bytes contents = test::wd1_event({.event_counter = 0}, wd1_ramp(4, 0));
  test::append(contents, test::wd1_header({.event_size = 0x7ffffff0, .event_counter = 1}));
  test::append(contents, test::pattern_bytes(1000));
  PushDecoder decoder(Format::kWd1);
  testing::start_tracking();
  for (std::size_t at = 0; at < contents.size(); at += 100) {
    auto stop = decoder.push(std::span<const std::byte>(contents).subspan(at, std::min<std::size_t>(100, contents.size() - at)));
    ASSERT_TRUE(stop.has_value());
    EXPECT_FALSE(*stop);
  }
  const std::size_t largest = testing::largest_tracked_request();
  testing::stop_tracking();
  EXPECT_LT(largest, 64u * 1024);
  EXPECT_EQ(decoder.held_bytes(), 24u + 1000);
  auto end = decoder.finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, StopReason::kEndOfData);
  EXPECT_EQ(end->trailing_bytes, 24u + 1000);
  EXPECT_EQ(decoder.take_batch().events, 1u);
}

// A WD2 stream that ends before the channel probe has its bytes fails as its file does; one whose
// first header is impossible either way is damage at event 0, with nothing decoded.
TEST(PushDecoder, Wd2StartsLikeItsFile) {
  const Bytes one_event = test::wd2_multi_event({1, 0, 2, 1000, 2}, test::ramp(4));
  PushDecoder short_stream(Format::kWd2);
  ASSERT_TRUE(short_stream.push(one_event).has_value());
  EXPECT_FALSE(short_stream.layout());
  auto failed = short_stream.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(test::is_end_of_data_error(failed.error()));

  Bytes impossible = test::wd2_multi_header({1, 0, 0xffffffff, 1000, 0xffff});
  test::append(impossible, test::pattern_bytes(200));
  EXPECT_EQ(pushed_steps(impossible, Format::kWd2, {3, 40}, {}), file_steps(impossible, Format::kWd2, {}));
  PushDecoder damaged(Format::kWd2);
  auto stop = damaged.push(impossible);
  ASSERT_TRUE(stop.has_value() && *stop);
  EXPECT_EQ((*stop)->reason, StopReason::kDamage);
}

}  // namespace
}  // namespace tarn::bulk
