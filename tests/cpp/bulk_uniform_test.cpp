// The uniform form of a batch's offsets: kept while every event has the same number of values,
// given up (the offsets written) at the first event of another, whichever path meets it - the
// steady run, the careful path, a thread's range, a later call appending to the batch, or the
// files of decode_many.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk/many_files.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

constexpr std::size_t kEvents = 64;
constexpr std::size_t kWidth = 8;
constexpr Layout kWd1{Format::kWd1, 1};

/// `count` WD1 events of `width` samples, but for event `odd` (if any) with `odd_width`, and the
/// rows the decoder should give for them.
struct File {
  Bytes bytes;
  std::vector<Row> rows;
};

File wd1_events(std::size_t count, std::size_t width, std::optional<std::size_t> odd = std::nullopt,
                std::size_t odd_width = 3, std::int32_t first_counter = 0) {
  File file;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i == odd ? odd_width : width;
    const auto counter = static_cast<std::int32_t>(first_counter + static_cast<std::int32_t>(i));
    const auto samples = wd1_ramp(n, static_cast<std::uint16_t>(counter));
    test::append(file.bytes, test::wd1_event({.board_id = 2, .event_counter = counter, .timestamp = counter * 5}, samples));
    Row row{{24 + 2 * n, 2, 0, 0, static_cast<std::uint64_t>(counter), static_cast<std::uint64_t>(counter * 5)}, {}};
    row.samples.assign(samples.begin(), samples.end());
    file.rows.push_back(std::move(row));
  }
  return file;
}

/// A reader whose threads each read a memory file of their own over `contents`.
BulkReader threaded_over(const Bytes& contents) {
  auto shared = std::make_shared<const Bytes>(contents);
  InputOpener opener = [shared](std::uint64_t offset) -> Result<BlockInput, IoError> {
    auto file = std::make_unique<MemoryFile>(test::memory_state(*shared));
    TARN_TRY(file->seek(SeekOrigin::kStart, static_cast<std::int64_t>(offset)));
    return BlockInput::over(std::move(file), offset);
  };
  return BulkReader(BlockInput::over(std::make_unique<MemoryFile>(test::memory_state(contents)), 0), kWd1, 0,
                    std::move(opener));
}

/// Whether the batch's form is the one its rows call for: uniform exactly when all have the same
/// number of values, with no offsets written; otherwise every offset written.
void expect_form_fits(EventBatch& batch, const std::vector<Row>& rows) {
  bool same = true;
  for (const Row& row : rows) same = same && row.samples.size() == rows.front().samples.size();
  EXPECT_EQ(batch.uniform, same);
  EXPECT_EQ(batch.offsets.size(), same ? 0 : rows.size() + 1);
  if (same && !rows.empty()) {
    EXPECT_EQ(batch.width, rows.front().samples.size());
  }
  EXPECT_LE(batch.events, batch.row_capacity());
}

struct UniformCase {
  const char* name;
  std::optional<std::size_t> odd;  // the event of another width
  unsigned threads = 1;
  std::size_t step = 0;  // events per call, appended to one batch; 0: one call
  DecodeRequest limits{};
  std::size_t width = kWidth;  // long payloads are read past the block, straight into the values
};

// With threads and no lower bound on a range, 64 events split at 32 for two threads.
const UniformCase kCases[] = {
    {.name = "uniform_file", .odd = std::nullopt},
    {.name = "uniform_file_threads", .odd = std::nullopt, .threads = 4},
    {.name = "other_first", .odd = 0},
    {.name = "other_second", .odd = 1},
    {.name = "other_middle", .odd = 40},
    {.name = "other_last", .odd = kEvents - 1},
    {.name = "other_middle_threads", .odd = 40, .threads = 3},
    {.name = "other_ends_first_range", .odd = kEvents / 2 - 1, .threads = 2},
    {.name = "other_starts_second_range", .odd = kEvents / 2, .threads = 2},
    {.name = "other_last_threads", .odd = kEvents - 1, .threads = 2},
    {.name = "event_limit_before_other", .odd = 50, .limits = {.max_events = 50}},
    {.name = "event_limit_before_other_threads", .odd = 50, .threads = 2, .limits = {.max_events = 50}},
    {.name = "event_limit_after_other", .odd = 20, .limits = {.max_events = 50}},
    {.name = "byte_budget_before_other", .odd = 50, .limits = {.max_bytes = 40 * (32 + 2 * kWidth)}},
    {.name = "byte_budget_before_other_threads", .odd = 50, .threads = 2, .limits = {.max_bytes = 40 * (32 + 2 * kWidth)}},
    {.name = "skip_past_other", .odd = 3, .limits = {.skip_events = 10}},
    {.name = "steps_uniform", .odd = std::nullopt, .step = 20},
    {.name = "steps_later_step_turns", .odd = 45, .step = 20},
    {.name = "steps_other_opens_step", .odd = 40, .step = 20},
    {.name = "steps_threads_later_step_turns", .odd = 45, .threads = 2, .step = 30},
    {.name = "long_payloads_other_middle", .odd = 40, .width = 9000},
    {.name = "long_payloads_other_middle_threads", .odd = 40, .threads = 2, .width = 9000},
    {.name = "long_payloads_other_first_threads", .odd = 0, .threads = 2, .width = 9000},
    {.name = "long_payloads_threads", .odd = std::nullopt, .threads = 2, .width = 9000},
};

class BulkUniform : public ::testing::TestWithParam<UniformCase> {};

// Every call's batch holds the events the file holds from where it started, in the form they call for.
TEST_P(BulkUniform, FormFollowsTheEventsAndRowsAreUnchanged) {
  const UniformCase& c = GetParam();
  const File file = wd1_events(kEvents, c.width, c.odd);
  BulkReader reader = threaded_over(file.bytes);
  DecodeRequest request = c.limits;
  request.threads = c.threads;
  request.min_range_bytes = 0;
  const std::size_t first = static_cast<std::size_t>(request.skip_events);
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(kEvents - first, request.max_events)) + first;
  std::size_t want = last - first;
  if (request.max_bytes != UINT64_MAX) want = std::min<std::size_t>(want, request.max_bytes / (32 + 2 * c.width));

  EventBatch batch(kWd1);
  for (std::size_t call = 0; batch.events < want; ++call) {
    ASSERT_LT(call, kEvents);
    if (c.step != 0) request.max_events = batch.events + c.step;
    auto end = reader.decode(request, batch);
    ASSERT_TRUE(end.has_value());
    request.skip_events = 0;
    const std::vector<Row> expected(file.rows.begin() + static_cast<std::ptrdiff_t>(first),
                                    file.rows.begin() + static_cast<std::ptrdiff_t>(first + batch.events));
    SCOPED_TRACE(batch.events);
    EXPECT_EQ(rows_of(batch), expected);
    expect_form_fits(batch, expected);
    if (c.step == 0) break;
  }
  EXPECT_EQ(batch.events, want);
  EXPECT_EQ(reader.event_index(), first + want);
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkUniform, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UniformCase>& info) { return std::string(info.param.name); });

// Giving up the form keeps the room the other columns had, so a run sized for them goes on.
TEST(BulkUniformBatch, MaterialisedOffsetsHaveTheRowsOfTheOtherColumns) {
  EventBatch batch(kWd1);
  batch.reserve_rows(1000);
  batch.width = 5;
  batch.set_rows(3, 15);
  batch.materialise_offsets();
  EXPECT_FALSE(batch.uniform);
  ASSERT_EQ(batch.offsets.size(), 4u);
  for (std::size_t row = 0; row <= 3; ++row) EXPECT_EQ(batch.offsets.as<std::int64_t>()[row], std::int64_t(row * 5));
  EXPECT_GE(batch.row_capacity(), 1000u);
}

struct ManyCase {
  const char* name;
  std::vector<std::size_t> widths;      // one file of these events each
  std::optional<std::size_t> odd_file;  // a file with one event of another width
  bool uniform;
};

const ManyCase kManyCases[] = {
    {"same_widths", {8, 8, 8}, std::nullopt, true},
    {"no_samples", {0, 0}, std::nullopt, true},
    {"other_width_file", {8, 8, 5}, std::nullopt, false},
    {"other_event_in_a_file", {8, 8, 8}, 1, false},
};

class BulkUniformMany : public ::testing::TestWithParam<std::tuple<ManyCase, unsigned>> {};

TEST_P(BulkUniformMany, OneBatchIsUniformOnlyWhenEveryFileIsWithTheSameWidth) {
  const auto& [c, threads] = GetParam();
  test::TempDir dir;
  std::vector<std::string> paths;
  std::vector<Row> expected;
  for (std::size_t f = 0; f < c.widths.size(); ++f) {
    const File file = wd1_events(kEvents, c.widths[f], f == c.odd_file ? std::optional<std::size_t>(kEvents / 2)
                                                                       : std::nullopt, 3, static_cast<std::int32_t>(f * 100));
    paths.push_back(dir.write("file" + std::to_string(f), file.bytes));
    expected.insert(expected.end(), file.rows.begin(), file.rows.end());
  }
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  EventBatch batch(kWd1);
  std::vector<FileEnd> ends;
  ASSERT_EQ(decode_many(views, Format::kWd1, {.threads = threads, .min_range_bytes = 0}, batch, ends),
            ManyOutcome::kDecoded);
  EXPECT_EQ(rows_of(batch), expected);
  EXPECT_EQ(batch.uniform, c.uniform);
  expect_form_fits(batch, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkUniformMany, ::testing::Combine(::testing::ValuesIn(kManyCases), ::testing::Values(1u, 4u)),
                         [](const ::testing::TestParamInfo<std::tuple<ManyCase, unsigned>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_threads_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tarn::bulk
