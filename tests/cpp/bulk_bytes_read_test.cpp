// The bulk decoder reads each byte of a file once, in whole calls and in steps: runs of long events
// read straight into their column, broken by short ones, cost no second read of what was read ahead.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bulk/bulk_decoder.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

constexpr std::int32_t kEvents = 600;

/// Runs of twenty events of 16 KiB payloads (long enough to be read straight into their column,
/// many of them per read) between runs of thirty short ones: about 4 MiB.
Bytes runs_of_long_events() {
  Bytes out;
  for (std::int32_t i = 0; i < kEvents; ++i) {
    const std::size_t samples = i % 50 < 20 ? 8192 : static_cast<std::size_t>(i % 3);
    test::append(out, test::wd1_event({.event_counter = i}, wd1_ramp(samples, std::uint16_t(i))));
  }
  return out;
}

struct Steps {
  const char* name;
  DecodeRequest request;
};

class BulkBytesRead : public ::testing::TestWithParam<Steps> {};

TEST_P(BulkBytesRead, EachByteOnce) {
  const Bytes contents = runs_of_long_events();
  const auto state = test::memory_state(contents);
  BulkReader reader = bulk_over(state, Layout{Format::kWd1, 1});
  std::uint64_t events = 0;
  for (int call = 0; call < kEvents + 1; ++call) {
    EventBatch batch(reader.layout());
    auto end = reader.decode(GetParam().request, batch);
    ASSERT_TRUE(end.has_value());
    events += batch.events;
    if (end->reason == StopReason::kEndOfData) break;
  }
  EXPECT_EQ(events, std::uint64_t{kEvents});
  EXPECT_GE(state->bytes_read, contents.size());
  EXPECT_LE(state->bytes_read, contents.size() + 2 * BlockInput::kBlockSize)
      << state->bytes_read << " bytes read of a file of " << contents.size();
}

INSTANTIATE_TEST_SUITE_P(Calls, BulkBytesRead,
                         ::testing::Values(Steps{"Whole", {}}, Steps{"TenEvents", {.max_events = 10}},
                                           Steps{"FortyEvents", {.max_events = 40}},
                                           Steps{"OneMiB", {.max_bytes = std::uint64_t{1} << 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::bulk
