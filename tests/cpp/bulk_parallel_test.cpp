// BulkReader with threads: for every thread count, the same events, stops, damage, torn tails
// and reader positions as one thread, on uniform, zero-suppressed, damaged, torn and tiny files,
// in one call and in steps; and what happens when a thread's input fails or memory runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using namespace bulk_files;

/// How the inputs of the threads behave.
enum class Inputs { kGood, kReadsFail, kOpensFail };

/// A reader over `contents` whose threads each read a memory file of their own (a memory file's
/// state counts its reads, so threads must not share one), of `threads_see` if given (a file
/// rewritten since the reader looked); `opens` counts the inputs they asked for.
BulkReader parallel_over(const Bytes& contents, const Layout& layout, std::atomic<int>& opens,
                         Inputs inputs = Inputs::kGood, const Bytes* threads_see = nullptr) {
  auto shared = std::make_shared<const Bytes>(threads_see != nullptr ? *threads_see : contents);
  InputOpener opener = [shared, &opens, inputs](std::uint64_t offset) -> Result<BlockInput, IoError> {
    ++opens;
    if (inputs == Inputs::kOpensFail) return IoError::from_os_code(EMFILE);
    auto state = test::memory_state(*shared);
    if (inputs == Inputs::kReadsFail) state->failing_reads = {{1, EIO}};
    auto file = std::make_unique<MemoryFile>(state);
    TARN_TRY(file->seek(SeekOrigin::kStart, static_cast<std::int64_t>(offset)));
    return BlockInput::over(std::move(file), offset);
  };
  return BulkReader(BlockInput::over(std::make_unique<MemoryFile>(test::memory_state(contents)), 0), layout, 0,
                    std::move(opener));
}

/// What one decode call gave, and where it left the reader.
struct Call {
  std::vector<Row> rows;
  StopReason reason;
  std::uint64_t next_offset;
  std::uint64_t trailing_bytes;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> damage;  // event index, byte offset
  std::uint64_t event_index;
  std::uint64_t offset;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.rows.size() << " rows, stop " << int(call.reason) << " at " << call.next_offset << " (+"
      << call.trailing_bytes << ")";
  if (call.damage) out << ", damage at event " << call.damage->first << " byte " << call.damage->second;
  return out << ", reader at event " << call.event_index << " byte " << call.offset;
}

/// The calls that read the file to its end or damage with `request` (skipping in the first only),
/// at most 50; with a byte limit at two thirds of the file when `limited`.
std::vector<Call> decode_all(BulkReader reader, const Layout& layout, DecodeRequest request, bool limited,
                             std::size_t file_size) {
  if (limited) reader.set_byte_limit(file_size * 2 / 3);
  std::vector<Call> calls;
  for (int i = 0; i < 50; ++i) {
    EventBatch batch(layout);
    auto end = reader.decode(request, batch);
    EXPECT_TRUE(end.has_value()) << io_error_message(end.error());
    if (!end) break;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> damage;
    if (end->damage) damage.emplace(end->damage->event_index, end->damage->byte_offset);
    calls.push_back({rows_of(batch), end->reason, end->next_offset, end->trailing_bytes, damage, reader.event_index(),
                     reader.offset()});
    if (end->reason == StopReason::kEndOfData || end->reason == StopReason::kDamage) break;
    request.skip_events = 0;
  }
  return calls;
}

Bytes wd1_uniform(int events, std::size_t samples) {
  Bytes out;
  for (int i = 0; i < events; ++i) {
    test::append(out, test::wd1_event({.board_id = i % 3, .event_counter = i}, wd1_ramp(samples, std::uint16_t(i))));
  }
  return out;
}

Bytes wd2_uniform(std::uint32_t channels, std::uint32_t events, std::uint32_t samples) {
  Bytes out;
  for (std::uint32_t i = 0; i < events; ++i) {
    const test::Wd2Header header{i, i * 11ull, samples, 250, channels};
    const auto values = test::ramp(std::size_t{samples} * channels, float(i));
    test::append(out, channels >= 2 ? test::wd2_multi_event(header, values) : test::wd2_single_event(header, values));
  }
  return out;
}

/// A uniform file with one header damaged (a negative payload) at `event`.
Bytes wd1_damaged_at(int event) {
  Bytes out = wd1_uniform(event, 64);
  test::append(out, test::wd1_header({.event_size = 3}));
  test::append(out, wd1_uniform(40, 64));
  return out;
}

/// Like events for most of the file, then one longer: the uniform guess holds until late.
Bytes wd1_uniform_then_longer() {
  Bytes out = wd1_uniform(250, 64);
  test::append(out, test::wd1_event({.event_counter = 250}, wd1_ramp(65, 1)));
  test::append(out, wd1_uniform(30, 64));
  return out;
}

struct ParallelCase {
  const char* name;
  Bytes (*file)();
  Layout layout;
};

constexpr Layout kWd1{Format::kWd1, 1};

const ParallelCase kParallelCases[] = {
    {"Wd1Uniform", [] { return wd1_uniform(300, 64); }, kWd1},
    {"Wd1UniformNoSamples", [] { return wd1_uniform(2000, 0); }, kWd1},
    {"Wd2SingleUniform", [] { return wd2_uniform(1, 200, 32); }, {Format::kWd2, 1}},
    {"Wd2MultiUniform", [] { return wd2_uniform(3, 200, 32); }, {Format::kWd2, 3}},
    {"Wd1Varied", wd1_file, kWd1},
    {"Wd1ZeroSuppressed", zero_suppressed_wd1, kWd1},
    {"Wd2ZeroSuppressed", [] { return zero_suppressed_wd2(4); }, {Format::kWd2, 4}},
    {"Wd1UniformThenLonger", wd1_uniform_then_longer, kWd1},
    {"Wd1Damaged", [] { return wd1_damaged_at(170); }, kWd1},
    {"Wd1DamagedFirst", [] { return wd1_damaged_at(0); }, kWd1},
    {"Wd2Damaged",
     [] {
       Bytes out = wd2_uniform(2, 120, 16);
       test::append(out, test::wd2_multi_header({.samples = 0xFFFFFFFFu, .channel_field = 2}));
       return test::concat({out, wd2_uniform(2, 10, 16)});
     },
     {Format::kWd2, 2}},
    {"Wd1TornPayload", [] { return test::concat({wd1_uniform(200, 64), test::wd1_header({.event_size = 24 + 128}),
                                                 test::pattern_bytes(50)}); }, kWd1},
    {"Wd1TornHeader", [] { return test::concat({wd1_uniform(200, 64), test::pattern_bytes(10)}); }, kWd1},
    // Payloads long enough to be read straight into the values column, past each range's first block.
    {"Wd1UniformLong", [] { return wd1_uniform(100, 4096); }, kWd1},
    {"Wd1LongThenLonger",
     [] {
       return test::concat({wd1_uniform(70, 4096), test::wd1_event({.event_counter = 70}, wd1_ramp(4097, 1)),
                            wd1_uniform(40, 4096)});
     },
     kWd1},
    {"Wd1Tiny", [] { return wd1_uniform(3, 5); }, kWd1},
    {"Wd1One", [] { return wd1_uniform(1, 5); }, kWd1},
    {"Empty", [] { return Bytes{}; }, kWd1},
};

struct Ask {
  DecodeRequest request;
  bool limited;
};

const Ask kAsks[] = {
    {{}, false},
    {{}, true},
    {{.max_events = 7}, false},
    {{.max_events = 120}, false},
    {{.skip_events = 5}, false},
    {{.skip_events = 190, .max_events = 50}, false},
    {{.max_bytes = 3000}, false},
    {{.max_bytes = 100000}, true},
};

class BulkParallel : public ::testing::TestWithParam<std::tuple<ParallelCase, unsigned>> {};

// Every request, in every thread count, splitting as finely as the events allow and as a larger
// range size makes it: the calls give what one thread gives, call for call.
TEST_P(BulkParallel, SameCallsAsOneThread) {
  const auto& [file, threads] = GetParam();
  const Bytes contents = file.file();
  for (const std::uint64_t min_range_bytes : {std::uint64_t{0}, std::uint64_t{4096}}) {
    for (const Ask& ask : kAsks) {
      SCOPED_TRACE("skip " + std::to_string(ask.request.skip_events) + " max_events " +
                   std::to_string(ask.request.max_events) + " max_bytes " + std::to_string(ask.request.max_bytes) +
                   (ask.limited ? " limited" : "") + " min_range_bytes " + std::to_string(min_range_bytes));
      const auto expected =
          decode_all(bulk_over(test::memory_state(contents), file.layout), file.layout, ask.request, ask.limited,
                     contents.size());
      DecodeRequest request = ask.request;
      request.threads = threads;
      request.min_range_bytes = min_range_bytes;
      std::atomic<int> opens{0};
      const auto calls = decode_all(parallel_over(contents, file.layout, opens), file.layout, request, ask.limited,
                                    contents.size());
      EXPECT_EQ(calls, expected);
      // Threads are used wherever two events or more are read at once: the first range reads
      // through the reader's own input, every other through one opened for it.
      if (threads == 1) {
        EXPECT_EQ(opens.load(), 0);
      } else if (min_range_bytes == 0 && !ask.limited && ask.request.max_bytes == UINT64_MAX && !expected.empty() &&
                 expected[0].rows.size() >= 2) {
        EXPECT_GE(opens.load(), 1);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BulkParallel,
                         ::testing::Combine(::testing::ValuesIn(kParallelCases), ::testing::Range(1u, 9u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_threads_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A thread whose reads fail returns the error, never fewer events as if the data had ended; a
// thread that cannot open the file again leaves the events to one thread.
TEST(BulkParallelInputs, ReadErrorsAreReturnedAndFailedOpensFallBack) {
  for (const auto& contents : {wd1_uniform(300, 64), zero_suppressed_wd1()}) {
    std::atomic<int> opens{0};
    BulkReader failing_reads = parallel_over(contents, kWd1, opens, Inputs::kReadsFail);
    EventBatch batch(kWd1);
    auto end = failing_reads.decode({.threads = 4, .min_range_bytes = 0}, batch);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(test::is_os_error(end.error(), EIO));

    const auto expected = decode_all(bulk_over(test::memory_state(contents), kWd1), kWd1, {}, false, contents.size());
    const auto calls = decode_all(parallel_over(contents, kWd1, opens, Inputs::kOpensFail), kWd1,
                                  {.threads = 4, .min_range_bytes = 0}, false, contents.size());
    EXPECT_EQ(calls, expected);
  }
}

// Threads that find other events than the calling thread planned for (a file rewritten in place
// meanwhile) never write outside their slice, and the events are read again by one thread. The
// first event is the longest, so the columns are sized for exactly the planned events.
TEST(BulkParallelInputs, EventsUnlikeThePlanAreReadAgainByOneThread) {
  const Bytes contents = test::concat({wd1_uniform(1, 200), wd1_uniform(299, 48)});
  // The last event (120 bytes) as five empty ones; the last two as one of 108 samples.
  const Bytes more_rows = test::concat({Bytes(contents.begin(), contents.end() - 120), wd1_uniform(5, 0)});
  const Bytes more_values = test::concat({Bytes(contents.begin(), contents.end() - 240), wd1_uniform(1, 108)});
  const auto expected = decode_all(bulk_over(test::memory_state(contents), kWd1), kWd1, {}, false, contents.size());
  for (const Bytes* threads_see : {&more_rows, &more_values}) {
    ASSERT_EQ(threads_see->size(), contents.size());
    for (unsigned threads = 2; threads <= 8; ++threads) {
      std::atomic<int> opens{0};
      const auto calls = decode_all(parallel_over(contents, kWd1, opens, Inputs::kGood, threads_see), kWd1,
                                    {.threads = threads, .min_range_bytes = 0}, false, contents.size());
      EXPECT_EQ(calls, expected) << threads << " threads";
      EXPECT_GE(opens.load(), 2);
    }
  }
}

class BulkParallelMemory : public ::testing::TestWithParam<ParallelCase> {};

// Any allocation may fail, in any thread: the call then gives every event or faults.
TEST_P(BulkParallelMemory, EveryAllocationFailureFaultsOrIsSurvived) {
  const Bytes contents = GetParam().file();
  const Layout layout = GetParam().layout;
  const auto expected =
      decode_all(bulk_over(test::memory_state(contents), layout), layout, {}, false, contents.size());
  const DecodeRequest request{.threads = 4, .min_range_bytes = 0};
  std::atomic<int> opens{0};
  testing::start_tracking();
  static_cast<void>(decode_all(parallel_over(contents, layout, opens), layout, request, false, contents.size()));
  const unsigned long allocations = testing::tracked_allocations();
  testing::stop_tracking();
  ASSERT_GT(allocations, 4u);
  ::testing::internal::CaptureStderr();  // the reports of the expected faults
  for (unsigned long k = 0; k < allocations + 4; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    BulkReader reader = parallel_over(contents, layout, opens);
    test::AllocationTracking tracking;
    testing::fail_allocation_after(static_cast<long>(k));
    try {
      EventBatch batch(layout);
      auto end = reader.decode(request, batch);
      testing::fail_allocation_after(-1);
      ASSERT_TRUE(end.has_value());
      ASSERT_EQ(expected.size(), 1u);
      EXPECT_TRUE(rows_of(batch) == expected[0].rows);
      EXPECT_EQ(end->next_offset, expected[0].next_offset);
    } catch (const InternalFault& fault) {
      testing::fail_allocation_after(-1);
      EXPECT_NE(std::string(fault.what()).find("memory allocation of"), std::string::npos) << fault.what();
    }
  }
  ::testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Files, BulkParallelMemory,
                         ::testing::Values(kParallelCases[0], kParallelCases[5], kParallelCases[6], kParallelCases[8]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::bulk
