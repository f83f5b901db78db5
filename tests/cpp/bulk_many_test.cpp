// decode_many: files of every shape (uniform, zero-suppressed, torn, empty, damaged, missing, WD2
// of both layouts) decoded into one batch give, for every thread count and range size, each
// file's events and end exactly as a decode of that file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/many_files.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

// A zero-suppressed file that ends inside its last event: the header declares 200 payload bytes
// but only 3 follow, so the lone decode and decode_many must report the same torn tail.
Bytes wd1_torn() {
  Bytes out = zero_suppressed_wd1();
  test::append(out, test::wd1_header({.event_size = 24 + 200}));
  test::append(out, test::bytes({1, 2, 3}));
  return out;
}

// A header whose event_size of 3 is smaller than the 24 header bytes stands between two copies of
// wd1_file, so decoding stops at damage partway through the file.
Bytes wd1_damaged() {
  Bytes out = wd1_file();
  test::append(out, test::wd1_header({.event_size = 3}));
  test::append(out, wd1_file());
  return out;
}

// Three bytes after the last event are too few for a header, so the file ends in a cut header.
Bytes wd1_header_cut() {
  Bytes out = wd1_file();
  test::append(out, test::bytes({9, 0, 0}));
  return out;
}

/// Each file's events and end, decoded alone on one thread; the end of a missing file is its error.
struct Alone {
  std::vector<Row> rows;
  // When the probe fails, only error or damage is set and rows stays empty.
  FileEnd end;
};

// Probes the layout first: an IoError, as for a missing file, or Damage found by the probe ends it
// with that recorded. Otherwise it decodes from offset 0 in one call with an empty request, and
// takes that call's end as the file's outcome.
Alone decode_alone(const std::string& path, Format format) {
  Alone alone;
  auto probed = probe_layout(path, format);
  if (std::holds_alternative<IoError>(probed)) {
    alone.end.error = std::get<IoError>(probed);
    return alone;
  }
  if (const auto* damage = std::get_if<Damage>(&probed)) {
    alone.end.damage = *damage;
    return alone;
  }
  const Layout layout = std::get<Layout>(probed);
  auto reader = BulkReader::open(path, layout, 0, 0);
  EXPECT_TRUE(reader.has_value());
  EventBatch batch(layout);
  auto end = reader->decode({}, batch);
  EXPECT_TRUE(end.has_value());
  alone.end.damage = end->damage;
  alone.end.trailing_bytes = end->trailing_bytes;
  alone.end.events = batch.events;
  alone.rows = rows_of(batch);
  return alone;
}

struct ManyCase {
  const char* name;
  Format format;
  std::vector<Bytes (*)()> files;  // null: a file that does not exist
};

// These wrappers let the parametrised WD2 files fit the `Bytes (*)()` entries of a case.
Bytes wd2_one() { return wd2_file(1); }
Bytes wd2_three() { return wd2_file(3); }
Bytes wd2_zero_suppressed() { return zero_suppressed_wd2(2); }
Bytes empty() { return {}; }

// The parameters are the case, the thread count, and the minimum range size.
class DecodeMany : public ::testing::TestWithParam<std::tuple<ManyCase, unsigned, std::uint64_t>> {};

TEST_P(DecodeMany, EachFileAsDecodedAlone) {
  const auto& [many, threads, min_range_bytes] = GetParam();
  test::TempDir dir;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < many.files.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    // A null entry gives a path in the directory that is never written, so that file is missing.
    paths.push_back(many.files[i] != nullptr ? dir.write(name, many.files[i]()) : (dir.path() / name).string());
  }
  const std::vector<std::string_view> views(paths.begin(), paths.end());

  std::vector<Row> expected;
  std::vector<Alone> alone;
  for (const auto& path : paths) {
    alone.push_back(decode_alone(path, many.format));
    // A file whose lone decode failed adds none of its rows to the expected batch.
    if (!alone.back().end.failed()) expected.insert(expected.end(), alone.back().rows.begin(), alone.back().rows.end());
  }
  // One batch takes every file, even WD2 files of different channel counts.
  EventBatch batch(Layout{many.format, 1});
  std::vector<FileEnd> ends;
  const ManyOutcome outcome =
      decode_many(views, many.format, {.threads = threads, .min_range_bytes = min_range_bytes}, batch, ends);
  ASSERT_EQ(outcome, ManyOutcome::kDecoded);
  EXPECT_EQ(rows_of(batch), expected);
  // Offsets exist only for non-uniform events, one more than the event count, since event i spans
  // offset(i) to offset(i+1).
  EXPECT_EQ(batch.offsets.size(), batch.uniform ? 0 : batch.events + 1);
  ASSERT_EQ(ends.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const FileEnd& want = alone[i].end;
    // Error and damage are compared only for presence, and damage position only when both sides
    // have damage. Event counts and trailing bytes are compared only for files that did not fail.
    EXPECT_EQ(ends[i].error.has_value(), want.error.has_value());
    EXPECT_EQ(ends[i].damage.has_value(), want.damage.has_value());
    if (want.damage && ends[i].damage) {
      EXPECT_EQ(ends[i].damage->event_index, want.damage->event_index);
      EXPECT_EQ(ends[i].damage->byte_offset, want.damage->byte_offset);
    }
    if (!want.failed()) {
      EXPECT_EQ(ends[i].events, want.events);
      EXPECT_EQ(ends[i].trailing_bytes, want.trailing_bytes);
    }
  }

  // Asked to stop at a failure, a set with one decodes nothing.
  const bool any_failed = std::ranges::any_of(alone, [](const Alone& a) { return a.end.failed(); });
  EventBatch scanned_only(Layout{many.format, 1});
  EXPECT_EQ(decode_many(views, many.format, {.threads = threads, .decode_after_failure = false}, scanned_only, ends),
            any_failed ? ManyOutcome::kFailed : ManyOutcome::kDecoded);
  if (any_failed) {
    EXPECT_EQ(scanned_only.events, 0U);
  }
}

// Each case mixes good files with torn, cut, empty, damaged or missing ones. NoFiles checks that
// an empty list still gives kDecoded.
const ManyCase kManyCases[] = {
    {"Wd1Shapes", Format::kWd1, {wd1_file, zero_suppressed_wd1, empty, wd1_torn, wd1_header_cut, wd1_file}},
    {"Wd1Failures", Format::kWd1, {wd1_file, nullptr, wd1_damaged, zero_suppressed_wd1, empty}},
    {"Wd2Layouts", Format::kWd2, {wd2_one, wd2_three, wd2_zero_suppressed, empty, nullptr}},
    {"NoFiles", Format::kWd1, {}},
};

// Smaller minimum ranges of 4096 and 256 bytes split each file into more ranges than 1 MiB does.
INSTANTIATE_TEST_SUITE_P(Files, DecodeMany,
                         ::testing::Combine(::testing::ValuesIn(kManyCases), ::testing::Values(1U, 2U, 3U, 8U),
                                          ::testing::Values(std::uint64_t{1} << 20, std::uint64_t{4096}, std::uint64_t{256})),
                         [](const auto& info) {
                           // This builds names such as Wd1Shapes_2Threads_Range4096.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Threads_Range" +
                                  std::to_string(std::get<2>(info.param));
                         });

// A range is decoded only when its bytes hold what the scan planned: a file rewritten since (other
// event sizes) is refused, through the headers every range checks.
TEST(DecodePlannedRange, RefusesBytesUnlikeThePlan) {
  test::TempDir dir;
  const Bytes planned = wd1_file();
  const Alone alone = decode_alone(dir.write("planned", planned), Format::kWd1);
  std::size_t values = 0;
  for (const Row& row : alone.rows) values += row.samples.size();
  // The range covers the whole planned file as begin and end pairs of bytes, rows and values.
  const EventRange range{0, planned.size(), 0, alone.rows.size(), 0, values};
  // The planned bytes must decode. zero_suppressed_wd1, written under the same name, has other
  // event sizes and must be refused with false rather than an error.
  for (const auto& [contents, holds] : {std::pair{planned, true}, std::pair{zero_suppressed_wd1(), false}}) {
    EventBatch batch(Layout{Format::kWd1, 1});
    batch.materialise_offsets();  // events of many sizes
    // Rows and values are reserved up front to the planned end, since the range writes into that
    // slice.
    batch.reserve_rows(range.end_row);
    batch.values.reserve(range.end_value);
    auto input = BlockInput::open(dir.write("now", contents), 0);
    ASSERT_TRUE(input.has_value());
    // The byte limit keeps reads from going past the range's end.
    input->set_byte_limit(range.end);
    const std::atomic<bool> abandon{false};
    auto decoded = decode_planned_range(*input, {Format::kWd1, 1}, range, batch, abandon);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, holds);
    if (holds) {
      // Only a range that held makes its rows count; a refused one leaves nothing to compare.
      batch.set_rows(range.end_row, range.end_value);
      EXPECT_EQ(rows_of(batch), alone.rows);
    }
  }
}

}  // namespace
}  // namespace tarn::bulk
