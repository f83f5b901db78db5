// BulkReader: the same events as the one-at-a-time readers, whatever the read sizes; damage,
// read errors, torn tails, byte limits, header scans, and memory against damaged lengths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

/// Every event the one-at-a-time reader gives before its end (or first fault).
std::vector<Row> reference_rows(const Bytes& contents, const Layout& layout) {
  std::vector<Row> rows;
  auto state = test::memory_state(contents);
  if (layout.format == Format::kWd1) {
    Wd1Reader reader(test::memory_input(state));
    try {
      for (auto outcome = reader.read_event(); auto* event = outcome.event(); outcome = reader.read_event()) {
        Row row{{std::uint32_t(event->event_size), std::uint32_t(event->board_id), std::uint32_t(event->pattern),
                 std::uint32_t(event->board_channel), std::uint32_t(event->event_counter),
                 std::uint32_t(event->timestamp)},
                {}};
        for (auto s : test::samples_of(event->data)) row.samples.push_back(s);
        rows.push_back(std::move(row));
      }
    } catch (const InternalFault&) {
    }
    return rows;
  }
  auto probed = Wd2Reader::probe(test::memory_input(state));
  EXPECT_TRUE(probed.has_value());
  EXPECT_EQ(probed->channel_count(), layout.channel_count);
  try {
    for (auto outcome = probed->read_event(); auto* event = outcome.event(); outcome = probed->read_event()) {
      rows.push_back(Row{{event->event_counter, event->timestamp, event->samples, event->sampling_period,
                          std::uint32_t(event->channels)},
                         test::bits_of(event->data)});
    }
  } catch (const InternalFault&) {
  }
  return rows;
}

struct FileCase {
  std::string name;
  Bytes contents;
  Layout layout;
};

/// The name of case `which`, known without building its file: names are made in every process
/// that lists or runs the tests, before any test runs.
const char* file_case_name(int which) {
  switch (which) {
    case 0: return "wd1";
    case 1: return "wd2_single";
    default: return "wd2_multi";
  }
}

/// The file of case `which` (0 to 2), built when a test asks for it.
FileCase file_case(int which) {
  switch (which) {
    case 0: return {file_case_name(which), wd1_file(), {Format::kWd1, 1}};
    case 1: return {file_case_name(which), wd2_file(1), {Format::kWd2, 1}};
    default: return {file_case_name(which), wd2_file(3), {Format::kWd2, 3}};
  }
}

class BulkMatchesReader : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {};

// Every event, then the torn tail, whatever the reads deliver at a time.
TEST_P(BulkMatchesReader, EventsAndTornTail) {
  const FileCase file = file_case(std::get<0>(GetParam()));
  const std::size_t cut = 5;
  Bytes contents = file.contents;
  contents.resize(contents.size() + cut, std::byte{0x5a});  // the start of a header that never ends
  const auto expected = reference_rows(contents, file.layout);
  ASSERT_GT(expected.size(), 3u);

  auto state = test::memory_state(contents);
  state->max_read = std::get<1>(GetParam());
  BulkReader reader = bulk_over(state, file.layout);
  EventBatch batch(file.layout);
  auto end = reader.decode({}, batch);
  ASSERT_TRUE(end.has_value()) << io_error_message(end.error());
  EXPECT_EQ(end->reason, StopReason::kEndOfData);
  EXPECT_EQ(end->next_offset, file.contents.size());
  EXPECT_EQ(end->trailing_bytes, cut);
  EXPECT_EQ(rows_of(batch), expected);
  EXPECT_EQ(reader.event_index(), expected.size());
}

// In steps of a few events, skipping some first: the same events, split anywhere.
TEST_P(BulkMatchesReader, StepsAndSkips) {
  const FileCase file = file_case(std::get<0>(GetParam()));
  const auto expected = reference_rows(file.contents, file.layout);
  auto state = test::memory_state(file.contents);
  state->max_read = std::get<1>(GetParam());
  BulkReader reader = bulk_over(state, file.layout);
  std::vector<Row> rows;
  bool first = true;
  for (;;) {
    EventBatch batch(file.layout);
    auto end = reader.decode({.skip_events = first ? 2u : 0u, .max_events = 3}, batch);
    ASSERT_TRUE(end.has_value());
    for (auto& row : rows_of(batch)) rows.push_back(std::move(row));
    first = false;
    if (end->reason == StopReason::kEndOfData) break;
    ASSERT_EQ(end->reason, StopReason::kEventLimit);
    ASSERT_EQ(batch.events, 3u);
  }
  EXPECT_EQ(rows, std::vector<Row>(expected.begin() + 2, expected.end()));
}

// The header scan finds every complete event's offset and value count.
TEST_P(BulkMatchesReader, ScanGivesOffsetsAndCounts) {
  const FileCase file = file_case(std::get<0>(GetParam()));
  const auto expected = reference_rows(file.contents, file.layout);
  auto state = test::memory_state(file.contents);
  state->max_read = std::get<1>(GetParam());
  BulkReader reader = bulk_over(state, file.layout);
  EventIndex index;
  auto end = reader.scan(UINT64_MAX, index);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, StopReason::kEndOfData);
  ASSERT_EQ(index.byte_offsets.size(), expected.size());
  // Decoding from each scanned offset, with the layout known, gives that event.
  for (std::size_t i = 0; i < expected.size(); i += 5) {
    ASSERT_EQ(index.value_counts.as<std::int64_t>()[i], static_cast<std::int64_t>(expected[i].samples.size()));
    const auto offset = static_cast<std::uint64_t>(index.byte_offsets.as<std::int64_t>()[i]);
    BulkReader from = bulk_over(test::memory_state(file.contents), file.layout, offset);
    EventBatch batch(file.layout);
    ASSERT_TRUE(from.decode({.max_events = 1}, batch).has_value());
    ASSERT_EQ(rows_of(batch), std::vector<Row>{expected[i]}) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BulkMatchesReader,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(SIZE_MAX, 4096, 1000, 7)),
                         [](const auto& info) {
                           const std::size_t reads = std::get<1>(info.param);
                           return std::string(file_case_name(std::get<0>(info.param))) + "_reads_" +
                                  (reads == SIZE_MAX ? std::string("whole") : std::to_string(reads));
                         });

constexpr Layout kWd1{Format::kWd1, 1};

// Damage is reported where the reader would fault: its event index and header offset, also
// when it lies among the skipped events, and after the events before it were kept.
TEST(BulkDamage, StopsAtTheDamagedHeader) {
  Bytes contents = test::concat({test::wd1_event({}, {1, 2}), test::wd1_event({}, {3})});
  const std::uint64_t damaged_at = contents.size();
  test::append(contents, test::wd1_header({.event_size = 0}));
  test::append(contents, test::wd1_event({}, {4}));
  for (std::uint64_t skip : {0u, 1u, 2u}) {
    auto state = test::memory_state(contents);
    BulkReader reader = bulk_over(state, kWd1);
    EventBatch batch(kWd1);
    auto end = reader.decode({.skip_events = skip}, batch);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, StopReason::kDamage);
    ASSERT_TRUE(end->damage.has_value());
    EXPECT_EQ(end->damage->event_index, 2u);
    EXPECT_EQ(end->damage->byte_offset, damaged_at);
    EXPECT_EQ(end->damage->reason, "capacity overflow");
    EXPECT_EQ(batch.events, 2 - skip);
  }
}

TEST(BulkDamage, Wd2PayloadsOf2To31BytesOrMore) {
  const Layout layout{Format::kWd2, 2};
  for (std::uint32_t samples : {1u << 28, 0xFFFFFFFFu}) {
    auto state = test::memory_state(test::wd2_multi_header({.samples = samples, .channel_field = 2}));
    BulkReader reader = bulk_over(state, layout);
    EventBatch batch(layout);
    auto end = reader.decode({}, batch);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->reason, StopReason::kDamage) << samples;
  }
  // Just below the limit is a length, not damage: the data simply ends.
  auto state = test::memory_state(test::wd2_multi_header({.samples = (1u << 28) - 1, .channel_field = 2}));
  BulkReader reader = bulk_over(state, layout);
  EventBatch batch(layout);
  auto end = reader.decode({}, batch);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, StopReason::kEndOfData);
  EXPECT_EQ(end->trailing_bytes, 28u);
}

// A read error is returned, never taken for the end of the data.
TEST(BulkErrors, ReadErrorsAreReturned) {
  Bytes contents;
  for (int i = 0; i < 40; ++i) test::append(contents, test::wd1_event({.event_counter = i}, wd1_ramp(20000, 1)));
  const auto counted = test::memory_state(contents);
  {
    EventBatch batch(kWd1);
    ASSERT_TRUE(bulk_over(counted, kWd1).decode({}, batch).has_value());
  }
  ASSERT_GE(counted->reads, 3u);
  for (std::size_t failing = 1; failing <= counted->reads; ++failing) {
    auto state = test::memory_state(contents);
    state->failing_reads = {{failing, EIO}};
    BulkReader reader = bulk_over(state, kWd1);
    EventBatch batch(kWd1);
    auto end = reader.decode({}, batch);
    ASSERT_FALSE(end.has_value()) << "read " << failing;
    EXPECT_TRUE(test::is_os_error(end.error(), EIO));
  }
  for (std::size_t failing : {1u, 2u, 5u}) {
    auto scan_state = test::memory_state(contents);
    scan_state->failing_reads = {{failing, EIO}};
    EventIndex index;
    auto scanned = bulk_over(scan_state, kWd1).scan(UINT64_MAX, index);
    ASSERT_FALSE(scanned.has_value()) << "read " << failing;
    EXPECT_TRUE(test::is_os_error(scanned.error(), EIO));
  }
}

// The interrupt check is asked after every interrupted read, block refills, direct reads and
// reads of several like events alike; the read is retried only if it says so.

TEST(BulkErrors, InterruptedReadsAskTheInterruptCheck) {
  Bytes contents;
  // Payloads of 200 kB: read past the block, straight into the values column.
  for (int i = 0; i < 6; ++i) test::append(contents, test::wd1_event({.event_counter = i}, wd1_ramp(100000, 1)));
  const auto counted = test::memory_state(contents);
  {
    EventBatch batch(kWd1);
    ASSERT_TRUE(bulk_over(counted, kWd1).decode({}, batch).has_value());
  }
  ASSERT_GE(counted->reads, 3u);
  for (const bool retry : {true, false}) {
    for (std::size_t failing = 1; failing <= counted->reads; ++failing) {
      SCOPED_TRACE(std::string(retry ? "retry" : "give up") + ", read " + std::to_string(failing));
      test::g_interrupt_checks = 0;
      test::g_retry_after_interrupt = retry;
      auto state = test::memory_state(contents);
      state->failing_reads = {{failing, EINTR}};
      BulkReader reader(BlockInput::over(std::make_unique<MemoryFile>(state), 0, test::counted_interrupt_check), kWd1, 0);
      EventBatch batch(kWd1);
      auto end = reader.decode({}, batch);
      EXPECT_EQ(test::g_interrupt_checks, 1);
      if (retry) {
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(batch.events, 6u);
      } else {
        ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(is_interruption(end.error()));
      }
    }
  }
}

// A header claiming nearly 2 GiB in a tiny file takes memory for what arrives, not the claim.
TEST(BulkMemory, ClaimedLengthsTakeOnlyWhatArrives) {
  Bytes contents = test::wd1_header({.event_size = 0x7FFFFFFE});
  test::append(contents, test::pattern_bytes(100));
  auto state = test::memory_state(contents);
  BulkReader reader = bulk_over(state, kWd1);
  EventBatch batch(kWd1);
  testing::start_tracking();
  auto end = reader.decode({}, batch);
  const std::size_t largest = testing::largest_tracked_request();
  testing::stop_tracking();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, StopReason::kEndOfData);
  EXPECT_EQ(end->trailing_bytes, contents.size());
  EXPECT_EQ(batch.events, 0u);
  EXPECT_LE(largest, 2 * BlockInput::kBlockSize);
}

// A file still being written: events wholly below the byte limit only; a torn event is read
// again once the rest of it is there.
TEST(BulkLiveFiles, ByteLimitAndGrowth) {
  const Bytes first = test::wd1_event({.event_counter = 1}, wd1_ramp(10, 1));
  const Bytes second = test::wd1_event({.event_counter = 2}, wd1_ramp(300000, 2));
  auto state = test::memory_state(test::concat({first, second}));
  BulkReader reader = bulk_over(state, kWd1);
  reader.set_byte_limit(first.size() + 30);
  EventBatch batch(kWd1);
  auto end = reader.decode({}, batch);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(batch.events, 1u);
  EXPECT_EQ(end->next_offset, first.size());
  EXPECT_EQ(end->trailing_bytes, 30u);

  reader.set_byte_limit(BlockInput::kNoLimit);
  state->contents.resize(first.size() + second.size() / 2);  // as if only half were written yet
  EventBatch torn(kWd1);
  end = reader.decode({}, torn);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(torn.events, 0u);
  EXPECT_EQ(end->next_offset, first.size());

  state->contents = test::concat({first, second});
  EventBatch grown(kWd1);
  end = reader.decode({}, grown);
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(grown.events, 1u);
  EXPECT_EQ(grown.headers[4].as<std::int32_t>()[0], 2);
  EXPECT_EQ(grown.values.size(), 300000u);
  EXPECT_EQ(grown.values.as<std::uint16_t>()[299999], wd1_ramp(300000, 2).back());
  EXPECT_EQ(end->next_offset, first.size() + second.size());
}

// A byte budget keeps each batch near its size: never past it, except for a single event.
TEST(BulkBudget, BatchesStayWithinTheirBytes) {
  Bytes contents;
  for (int i = 0; i < 20; ++i) test::append(contents, test::wd1_event({.event_counter = i}, wd1_ramp(100, 1)));
  test::append(contents, test::wd1_event({.event_counter = 20}, wd1_ramp(5000, 1)));
  BulkReader reader = bulk_over(test::memory_state(contents), kWd1);
  std::size_t total = 0;
  for (;;) {
    EventBatch batch(kWd1);
    auto end = reader.decode({.max_bytes = 1000}, batch);
    ASSERT_TRUE(end.has_value());
    const std::size_t bytes = batch.events * (24 + 8) + batch.values.size() * 2;
    EXPECT_TRUE(bytes <= 1000 || batch.events == 1) << bytes;
    total += batch.events;
    if (end->reason == StopReason::kEndOfData) break;
    EXPECT_EQ(end->reason, StopReason::kByteBudget);
  }
  EXPECT_EQ(total, 21u);
}

// ---- Stretches of like events ---------------------------------------------------------------

/// Runs of events of one size, of many lengths, each broken by an event of another size (an odd
/// event_size among them), after a first event with no samples so that the values column starts
/// empty; a damaged header ends the file.
Bytes like_event_stretches() {
  Bytes out;
  std::int32_t counter = 0;
  test::append(out, test::wd1_event({.event_counter = counter++}, {}));
  for (const std::size_t run : {1u, 2u, 5u, 64u, 1000u, 3u, 4000u}) {
    for (std::size_t i = 0; i < run; ++i) {
      test::append(out, test::wd1_event({.board_id = 1, .event_counter = counter}, wd1_ramp(64, std::uint16_t(counter))));
      ++counter;
    }
    test::append(out, test::wd1_header({.event_size = 27, .event_counter = counter++}));
    test::append(out, test::bytes({1, 2}));
    test::append(out, test::wd1_event({.event_counter = counter++}, wd1_ramp(run % 7, 5)));
  }
  test::append(out, test::wd1_header({.event_size = 0}));
  return out;
}

class BulkLikeEventStretches : public ::testing::TestWithParam<DecodeRequest> {};

// However an event limit, a byte budget or the columns' room cuts a stretch, the events and the
// damage at the end are the reader's.
TEST_P(BulkLikeEventStretches, CutByEveryLimit) {
  const Bytes contents = like_event_stretches();
  const auto expected = reference_rows(contents, kWd1);
  BulkReader reader = bulk_over(test::memory_state(contents), kWd1);
  std::vector<Row> rows;
  std::optional<DecodeEnd> end;
  for (int calls = 0; calls < 20000 && !(end && end->reason == StopReason::kDamage); ++calls) {
    EventBatch batch(kWd1);
    auto decoded = reader.decode(GetParam(), batch);
    ASSERT_TRUE(decoded.has_value());
    end = *decoded;
    const std::uint64_t bytes = batch.events * (24 + 8) + batch.values.size() * 2;
    EXPECT_TRUE(bytes <= GetParam().max_bytes || batch.events == 1) << bytes;
    EXPECT_LE(batch.events, GetParam().max_events);
    for (auto& row : rows_of(batch)) rows.push_back(std::move(row));
  }
  ASSERT_TRUE(end && end->damage);
  EXPECT_EQ(end->damage->event_index, expected.size());
  EXPECT_EQ(end->damage->byte_offset, contents.size() - 24);
  ASSERT_EQ(rows.size(), expected.size());
  EXPECT_TRUE(rows == expected);
}

// One batch that every call appends to, with room for more rows than the call may keep.
TEST(BulkLikeEventStretches, AppendedInStepsOfAFewEvents) {
  const Bytes contents = like_event_stretches();
  const auto expected = reference_rows(contents, kWd1);
  BulkReader reader = bulk_over(test::memory_state(contents), kWd1);
  EventBatch batch(kWd1);
  batch.reserve_rows(expected.size());
  std::optional<DecodeEnd> end;
  for (int calls = 0; calls < 20000 && !(end && end->reason == StopReason::kDamage); ++calls) {
    const std::size_t before = batch.events;
    auto decoded = reader.decode({.max_events = before + 5}, batch);
    ASSERT_TRUE(decoded.has_value());
    end = *decoded;
    ASSERT_LE(batch.events, before + 5);
  }
  ASSERT_TRUE(end && end->damage);
  EXPECT_TRUE(rows_of(batch) == expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, BulkLikeEventStretches,
                         ::testing::Values(DecodeRequest{}, DecodeRequest{.max_events = 3}, DecodeRequest{.max_events = 77},
                                           DecodeRequest{.max_bytes = 1000}, DecodeRequest{.max_bytes = 40000}));

/// Long events, read straight into the values column while they stay alike: stretches of two
/// sizes, one event of a third size alone, a damaged header, then more of them and a torn tail.
Bytes long_like_events(bool damaged) {
  Bytes out;
  std::int32_t counter = 0;
  const auto add = [&](std::size_t samples, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i, ++counter) {
      test::append(out, test::wd1_event({.event_counter = counter}, wd1_ramp(samples, std::uint16_t(counter))));
    }
  };
  add(2048, 40);
  add(5000, 1);
  add(2048, 3);
  add(3000, 200);
  add(2049, 1);
  add(3000, 20);
  if (damaged) test::append(out, test::wd1_header({.event_size = 1}));
  add(2048, 5);
  Bytes torn = test::wd1_event({.event_counter = counter}, wd1_ramp(2048, 1));
  torn.resize(torn.size() - 100);
  test::append(out, torn);
  return out;
}

class BulkLongLikeEvents : public ::testing::TestWithParam<std::tuple<bool, std::size_t, DecodeRequest>> {};

// The events, the end (damage or the torn tail's bytes) and the offset are the reader's, however
// short the reads, wherever a limit or the columns' room cuts the events read at once.
TEST_P(BulkLongLikeEvents, MatchTheReader) {
  const auto& [damaged, max_read, request] = GetParam();
  const Bytes contents = long_like_events(damaged);
  const auto expected = reference_rows(contents, kWd1);
  auto state = test::memory_state(contents);
  state->max_read = max_read;
  BulkReader reader = bulk_over(state, kWd1);
  std::vector<Row> rows;
  std::optional<DecodeEnd> end;
  for (int calls = 0; calls < 1000 && !(end && (end->reason == StopReason::kDamage || end->reason == StopReason::kEndOfData)); ++calls) {
    EventBatch batch(kWd1);
    auto decoded = reader.decode(request, batch);
    ASSERT_TRUE(decoded.has_value());
    end = *decoded;
    EXPECT_EQ(end->next_offset, reader.offset());
    for (auto& row : rows_of(batch)) rows.push_back(std::move(row));
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, damaged ? StopReason::kDamage : StopReason::kEndOfData);
  if (!damaged) {
    EXPECT_EQ(end->trailing_bytes, 24u + 2 * 2048 - 100);
  }
  ASSERT_EQ(rows.size(), expected.size());
  EXPECT_TRUE(rows == expected);
}

INSTANTIATE_TEST_SUITE_P(ReadsAndRequests, BulkLongLikeEvents,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(SIZE_MAX, 1000, 4120, 100000),
                                            ::testing::Values(DecodeRequest{}, DecodeRequest{.max_events = 17},
                                                              DecodeRequest{.max_bytes = 50000})));

// ---- Real-shaped files -----------------------------------------------------------------------

struct ShapedCase {
  const char* name;
  Bytes (*file)();
  Layout layout;
};

const ShapedCase kShapedCases[] = {
    {"Wd1", zero_suppressed_wd1, {Format::kWd1, 1}},
    {"Wd2Single", [] { return zero_suppressed_wd2(1); }, {Format::kWd2, 1}},
    {"Wd2Multi", [] { return zero_suppressed_wd2(4); }, {Format::kWd2, 4}},
};

class BulkShapedFiles : public ::testing::TestWithParam<ShapedCase> {};

// Every event of the file in one call, and again in steps of a few events or a few bytes.
TEST_P(BulkShapedFiles, MatchTheReaderInOneCallAndInSteps) {
  const Bytes contents = GetParam().file();
  const Layout layout = GetParam().layout;
  const auto expected = reference_rows(contents, layout);
  ASSERT_GT(expected.size(), 1000u);
  for (const DecodeRequest step : {DecodeRequest{}, DecodeRequest{.max_events = 100}, DecodeRequest{.max_bytes = 5000}}) {
    BulkReader reader = bulk_over(test::memory_state(contents), layout);
    std::vector<Row> rows;
    for (;;) {
      EventBatch batch(layout);
      auto end = reader.decode(step, batch);
      ASSERT_TRUE(end.has_value());
      for (auto& row : rows_of(batch)) rows.push_back(std::move(row));
      if (end->reason == StopReason::kEndOfData) break;
      ASSERT_GT(batch.events, 0u);
    }
    ASSERT_EQ(rows.size(), expected.size()) << "max_events " << step.max_events << " max_bytes " << step.max_bytes;
    EXPECT_TRUE(rows == expected);
  }
}

// Any allocation may fail, the ones made ahead from the first event's size included: the call
// then succeeds with every event or faults, and never writes past what a column holds.
TEST_P(BulkShapedFiles, EveryAllocationFailureFaultsOrIsSurvived) {
  const Bytes contents = GetParam().file();
  const Layout layout = GetParam().layout;
  const auto expected = reference_rows(contents, layout);
  testing::start_tracking();
  {
    EventBatch batch(layout);
    ASSERT_TRUE(bulk_over(test::memory_state(contents), layout).decode({}, batch).has_value());
  }
  const unsigned long allocations = testing::tracked_allocations();
  testing::stop_tracking();
  ASSERT_GT(allocations, 3u);
  ::testing::internal::CaptureStderr();  // the reports of the expected faults
  for (unsigned long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    BulkReader reader = bulk_over(test::memory_state(contents), layout);
    EventBatch batch(layout);
    test::AllocationTracking tracking;
    testing::fail_allocation_after(static_cast<long>(k));
    try {
      auto end = reader.decode({}, batch);
      testing::fail_allocation_after(-1);
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(rows_of(batch) == expected);
    } catch (const InternalFault& fault) {
      testing::fail_allocation_after(-1);
      EXPECT_NE(std::string(fault.what()).find("memory allocation of"), std::string::npos) << fault.what();
    }
  }
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(ZeroSuppressed, BulkShapedFiles, ::testing::ValuesIn(kShapedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::bulk
