// Wd1Reader: header words, payload lengths from event_size, end of data, errors, memory bounds.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "readers/sample_payload.hpp"
#include "internal_fault/internal_fault.hpp"
#include "platform/os_error.hpp"
#include "test_files.hpp"
#include "wd1_reader/wd1_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::Wd1Header;

// The caller keeps `state` so it can grow the contents, shorten or fail reads and count calls
// while the reader runs; the reader owns the MemoryFile, and releasing the file sets
// state->closed.
Wd1Reader reader_over(const std::shared_ptr<MemoryFileState>& state) { return Wd1Reader(test::memory_input(state)); }

/// n samples i * 7 + 1 (mod 2^16).
std::vector<std::uint16_t> sample_ramp(std::size_t n) {
  std::vector<std::uint16_t> out(n);
  // The cast keeps the low 16 bits, so larger ramps wrap: i = 10000 gives 70001, which is stored
  // as 4465.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(i * 7 + 1);
  return out;
}

std::vector<std::uint16_t> samples_from_bytes(const Bytes& payload) {
  std::vector<std::uint16_t> out;
  // Each pair of bytes is one little-endian sample, and the condition i + 1 < size drops an odd
  // trailing byte, so 5 bytes give 2 samples.
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[i]) |
                                             std::to_integer<unsigned>(payload[i + 1]) << 8));
  }
  return out;
}

/// read_event must fault with "capacity overflow".
void expect_capacity_overflow(Wd1Reader& reader) {
  // The outcome is discarded, because only the throw matters; when nothing is thrown, catch_fault
  // records the failure and the ASSERT ends this helper.
  auto fault = test::catch_fault([&] { (void)reader.read_event(); });
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "capacity overflow");
  // A fault is not a read error, so the reader must not be finished; the callers then go on
  // reading to show it is still usable.
  EXPECT_FALSE(reader.finished());
}

void expect_marker(Wd1Reader& reader, std::int32_t board_id) {
  // A marker is a bare 24-byte header, so reading one in place proves the reader stood exactly at
  // its first byte.
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_size, 24);
  EXPECT_EQ(event->board_id, board_id);
  EXPECT_EQ(event->data.size(), 0u);
}

// ---- Basic decoding --------------------------------------------------------------------------

TEST(Wd1Reader, ConstructionReadsNothingAndReleaseClosesTheFile) {
  // The file holds a whole event, so an eager reader would have something to read; the read count
  // must still be 0 before the first read_event.
  auto state = test::memory_state(test::wd1_marker(1));
  {
    Wd1Reader reader = reader_over(state);
    EXPECT_EQ(state->reads, 0u);
    EXPECT_FALSE(reader.finished());
  }
  // The reader's scope has ended, and closed is set only by the MemoryFile destructor, so
  // destroying the reader released its file.
  EXPECT_TRUE(state->closed);
}

TEST(Wd1Reader, EmptyFileHasNoEvents) {
  auto state = test::memory_state();
  Wd1Reader reader = reader_over(state);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // Running out of data is not an error, so the reader stays unfinished and a later call could
  // still find appended bytes.
  EXPECT_FALSE(reader.finished());
}

TEST(Wd1Reader, HeaderWordsPassThroughAsSigned) {
  // board_id is written as the raw bytes FF FF FF FF.
  Bytes file = test::bytes({26, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  test::put_i32(file, INT32_MIN);  // pattern
  test::put_i32(file, INT32_MAX);  // board_channel
  test::put_i32(file, 123456789);  // event_counter
  test::put_i32(file, -2);         // timestamp
  // event_size 26 leaves 2 payload bytes, 34 12, which are read little-endian as 0x1234 = 4660.
  test::append(file, test::bytes({0x34, 0x12}));
  auto state = test::memory_state(file);
  Wd1Reader reader = reader_over(state);
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_size, 26);
  EXPECT_EQ(event->board_id, -1);
  EXPECT_EQ(event->pattern, INT32_MIN);
  EXPECT_EQ(event->board_channel, INT32_MAX);
  EXPECT_EQ(event->event_counter, 123456789);
  EXPECT_EQ(event->timestamp, -2);
  EXPECT_EQ(test::samples_of(event->data), std::vector<std::uint16_t>{4660});
}

TEST(Wd1Reader, PayloadBytesAreLittleEndianSamples) {
  // event_size 28 leaves 4 payload bytes: 34 12 gives 4660 and FF FF gives 65535.
  Bytes file = test::wd1_header({.event_size = 28});
  test::append(file, test::bytes({0x34, 0x12, 0xFF, 0xFF}));
  Wd1Reader reader = reader_over(test::memory_state(file));
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(test::samples_of(event->data), (std::vector<std::uint16_t>{4660, 65535}));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd1Reader, ConsecutiveEventsWithZeroOneAndTwoSamples) {
  // wd1_event sets event_size from the sample count, so these events are 24, 26 and 28 bytes long
  // and event k has k samples.
  const Bytes file = test::concat({test::wd1_event({.event_counter = 1}, {}),
                                   test::wd1_event({.event_counter = 2}, {10}),
                                   test::wd1_event({.event_counter = 3}, {20, 30})});
  Wd1Reader reader = reader_over(test::memory_state(file));
  for (int k = 0; k < 3; ++k) {
    auto event = test::take_event(reader.read_event());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event_counter, k + 1);
    EXPECT_EQ(event->event_size, 24 + 2 * k);
    EXPECT_EQ(event->data.size(), static_cast<std::size_t>(k));
  }
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd1Reader, OneEventFollowedByTenBytes) {
  // Three samples make a 30-byte event; the 10 bytes after it are fewer than a header, so they
  // never become an event.
  Bytes file = test::wd1_event({.board_id = 3}, {1, 2, 3});
  test::append(file, test::pattern_bytes(10));
  Wd1Reader reader = reader_over(test::memory_state(file));
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(test::samples_of(event->data), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_FALSE(reader.finished());
}

// ---- Payload length from event_size ----------------------------------------------------------

struct SizeCase {
  // P is the number of payload bytes the reader must take: event_size - 24 rounded toward zero to
  // an even number, so 23 (declared -1) and 25 (declared 1) both give 0.
  std::int32_t event_size;
  std::size_t payload_bytes;  // P
};

// gtest uses this overload to print the parameter in failure messages.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << "event_size " << c.event_size; }

class Wd1PayloadLength : public ::testing::TestWithParam<SizeCase> {};

// The event is followed by a marker event placed right behind the P payload bytes: reading it next
// shows where the reader put the start of the next header (offset 24 + P).
TEST_P(Wd1PayloadLength, ReadsPayloadAndFindsTheNextHeader) {
  const SizeCase& c = GetParam();
  // The payload is the pattern from 3 on, so samples_from_bytes gives exactly the values the
  // reader must return.
  const Bytes payload = test::pattern_bytes(c.payload_bytes, 3);
  const Bytes file = test::concat({test::wd1_header({.event_size = c.event_size, .board_id = 5}), payload,
                                   test::wd1_marker(99)});
  Wd1Reader reader = reader_over(test::memory_state(file));
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_size, c.event_size);
  EXPECT_EQ(event->board_id, 5);
  // Every P in the table is even, so the event holds P / 2 samples.
  EXPECT_EQ(event->data.size(), c.payload_bytes / 2);
  EXPECT_EQ(test::samples_of(event->data), samples_from_bytes(payload));
  expect_marker(reader, 99);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

// Traced through the rule: 25 gives declared 1 and P 0, 29 gives 5 and P 4, 20025 gives 20001 and
// P 20000, and 8216 gives 8192 as is.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Wd1PayloadLength,
    ::testing::Values(SizeCase{23, 0}, SizeCase{24, 0}, SizeCase{25, 0}, SizeCase{26, 2},
                      SizeCase{27, 2},  // odd: the declared last byte is the next header's first
                      SizeCase{28, 4}, SizeCase{29, 4}, SizeCase{1024, 1000}, SizeCase{8216, 8192},
                      SizeCase{20025, 20000}, SizeCase{200024, 200000}),
    [](const auto& info) { return "EventSize" + std::to_string(info.param.event_size); });

class Wd1NegativePayload : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(Wd1NegativePayload, IsCapacityOverflowWithTheHeaderConsumed) {
  // No payload lies between the faulting header and the marker.
  const Bytes file = test::concat({test::wd1_header({.event_size = GetParam()}), test::wd1_marker(99)});
  Wd1Reader reader = reader_over(test::memory_state(file));
  expect_capacity_overflow(reader);
  // The next call reads the 24 bytes after the faulting header.
  expect_marker(reader, 99);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

// Each value leaves a declared length that is still negative after halving: 22 gives -2, 21 gives
// -3 and so -2, 0 gives -24, and INT32_MIN + 24 gives INT32_MIN; 23 is absent because its -1
// halves to 0, an empty event.
INSTANTIATE_TEST_SUITE_P(Sizes, Wd1NegativePayload,
                         ::testing::Values(0, 1, 21, 22, -1, -2, -1000, INT32_MIN + 24),
                         [](const auto& info) {
                           const std::int32_t size = info.param;
                           // Test names may hold only letters, digits and underscores, hence
                           // Minus; the negation is done in 64 bits so that no int32 value can
                           // overflow it.
                           return size < 0 ? "Minus" + std::to_string(-static_cast<std::int64_t>(size))
                                           : std::to_string(size);
                         });

TEST(Wd1Reader, CapacityOverflowReportNamesTheReaderSource) {
  // The variable is removed only for this test and restored afterwards, so the captured report
  // does not depend on the outer environment.
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  // event_size 22 declares -2 payload bytes, so the very first read_event faults.
  Wd1Reader reader = reader_over(test::memory_state(test::wd1_header({.event_size = 22})));
  ::testing::internal::CaptureStderr();
  auto fault = test::catch_fault([&] { (void)reader.read_event(); });
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fault.has_value());
  // The report opens like the panic message of an unnamed thread, then must name the reader's
  // source file at the line and column the fault itself carries, followed by the message.
  EXPECT_TRUE(report.starts_with("\nthread '<unnamed>' (")) << report;
  EXPECT_NE(report.find(") panicked at src/wd1_reader/wd1_reader.cpp:" + std::to_string(fault->location().line()) +
                        ":" + std::to_string(fault->location().column()) + ":\ncapacity overflow\n"),
            std::string::npos)
      << report;
}

// ---- End of data -----------------------------------------------------------------------------

class Wd1TruncatedLastEvent : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Wd1TruncatedLastEvent, GivesNoMoreEvents) {
  const Bytes first = test::wd1_event({.event_counter = 1}, {1, 2, 3, 4});
  const Bytes second = test::wd1_event({.event_counter = 2}, {5, 6, 7, 8});
  Bytes file = test::concat({first, second});
  // Both events are 24 + 8 = 32 bytes; keeping 32 + cut bytes leaves the first event whole, so cut
  // 0 ends exactly between the events and cut 24 leaves a full header without its payload.
  file.resize(first.size() + GetParam());
  Wd1Reader reader = reader_over(test::memory_state(file));
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_counter, 1);
  // A cut last event gives no event and no error, and the reader stays unfinished.
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_FALSE(reader.finished());
}

// Every cut inside the second event's 32 bytes: in a header word, between words, in the payload.
INSTANTIATE_TEST_SUITE_P(CutPositions, Wd1TruncatedLastEvent, ::testing::Range<std::size_t>(0, 32));

TEST(Wd1Reader, AppendedEventsAreReadAfterEndOfData) {
  auto state = test::memory_state();
  Wd1Reader reader = reader_over(state);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // The event is appended to the shared contents after the end of the data was reported, and the
  // same reader picks it up.
  test::append(state->contents, test::wd1_event({.event_counter = 1}, {11}));
  auto first = test::take_event(reader.read_event());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->event_counter, 1);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  test::append(state->contents, test::wd1_event({.event_counter = 2}, {22, 33}));
  auto second = test::take_event(reader.read_event());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->event_counter, 2);
  EXPECT_EQ(test::samples_of(second->data), (std::vector<std::uint16_t>{22, 33}));
}

TEST(Wd1Reader, BytesOfAPartlyReadHeaderStayConsumed) {
  auto state = test::memory_state();
  Wd1Reader reader = reader_over(state);
  const Bytes header = test::wd1_header(
      {.event_size = 24, .board_id = 24, .pattern = 30, .board_channel = 2, .event_counter = 3, .timestamp = 4});
  // Only the first two words arrive: they are consumed by the failed read.
  state->contents.assign(header.begin(), header.begin() + 8);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // The remaining 16 header bytes and the 24-byte marker make 40 waiting bytes, of which the
  // misaligned event takes 24 + 6 = 30.
  state->contents.insert(state->contents.end(), header.begin() + 8, header.end());
  test::append(state->contents, test::wd1_marker(99));
  // The next header starts at word 2: 30, 2, 3, 4, then the marker's 24 and 99; its 6 payload
  // bytes are the marker's next words (zeros).
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_size, 30);
  EXPECT_EQ(event->board_id, 2);
  EXPECT_EQ(event->pattern, 3);
  EXPECT_EQ(event->board_channel, 4);
  EXPECT_EQ(event->event_counter, 24);
  EXPECT_EQ(event->timestamp, 99);
  EXPECT_EQ(test::samples_of(event->data), (std::vector<std::uint16_t>{0, 0, 0}));
  // The 10 bytes left of the marker are fewer than a header.
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

// ---- Other read errors -----------------------------------------------------------------------

TEST(Wd1Reader, ReadErrorIsReturnedOnceAndFinishesTheReader) {
  const Bytes first = test::wd1_event({.event_counter = 1}, {1, 2, 3, 4});
  auto state = test::memory_state(test::concat({first, test::wd1_event({.event_counter = 2}, {5})}));
  state->max_read = first.size();  // read 1: the first event; read 2: fails
  state->failing_reads = {{2, EIO}};
  Wd1Reader reader = reader_over(state);
  ASSERT_TRUE(test::take_event(reader.read_event()).has_value());

  auto failed = reader.read_event();
  auto error = test::take_error(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(test::is_os_error(*error, EIO));
  // The message is the system's text for EIO followed by its number in parentheses.
  EXPECT_EQ(io_error_message(*error), os_error_text(EIO) + " (os error " + std::to_string(EIO) + ")");
  // Unlike running out of data, a read error finishes the reader.
  EXPECT_TRUE(reader.finished());

  // The count is taken here so that the two further calls can be shown not to touch the file.
  const std::size_t reads = state->reads;
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  EXPECT_EQ(state->reads, reads);  // nothing read any more
}

TEST(Wd1Reader, ReadErrorInsideThePayloadFinishesTheReader) {
  auto state = test::memory_state(test::wd1_event({}, sample_ramp(100)));
  state->max_read = 30;  // header and 6 payload bytes, then the failing read
  state->failing_reads = {{2, EACCES}};
  Wd1Reader reader = reader_over(state);
  auto failed = reader.read_event();
  auto error = test::take_error(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(test::is_os_error(*error, EACCES));
  // An error in the middle of a payload finishes the reader just as one at a header does.
  EXPECT_TRUE(reader.finished());
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd1Reader, NeedsNoSeeking) {
  auto state = test::memory_state(test::concat({test::wd1_event({.event_counter = 1}, {1}), test::wd1_marker(2)}));
  // Every seek on this input fails, so reading both events shows the reader needs no successful
  // seek.
  Wd1Reader reader(test::unseekable_input(state));
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_counter, 1);
  expect_marker(reader, 2);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
}

TEST(Wd1Reader, InterruptedReadsAreInvisible) {
  auto state = test::memory_state(test::wd1_event({.event_counter = 9}, sample_ramp(10)));
  state->max_read = 7;
  // The event is 24 + 20 = 44 bytes and comes in reads of at most 7 bytes. No interrupt check is
  // installed, and the test expects reads 1, 3 and 6, which fail with EINTR, to be retried unseen.
  state->failing_reads = {{1, EINTR}, {3, EINTR}, {6, EINTR}};
  Wd1Reader reader = reader_over(state);
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_counter, 9);
  EXPECT_EQ(test::samples_of(event->data), sample_ramp(10));
  // Interruptions that are retried leave the reader unfinished.
  EXPECT_FALSE(reader.finished());
}

// The check answers false, so an interrupted read is not retried and the interruption reaches the
// caller.
bool give_up_after_interrupt() { return false; }

TEST(Wd1Reader, InterruptedReadGivenUpIsReturnedAndReadingGoesOn) {
  // Given up for the caller's signal handling, not a fault of the file: the reader is not finished.
  auto state = test::memory_state(test::concat({test::wd1_marker(1), test::wd1_marker(2)}));
  // The very first read fails, so no byte has been consumed, and the next call starts again at
  // marker 1.
  state->failing_reads = {{1, EINTR}};
  Wd1Reader reader(test::memory_input(state, give_up_after_interrupt));
  auto failed = reader.read_event();
  auto error = test::take_error(failed);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(is_interruption(*error));
  EXPECT_FALSE(reader.finished());
  expect_marker(reader, 1);
  expect_marker(reader, 2);
}

// ---- Large payloads and memory ---------------------------------------------------------------

TEST(Wd1Reader, LargeEvenEventThroughShortReads) {
  const auto samples = sample_ramp(50000);
  auto state = test::memory_state(test::concat({test::wd1_event({.event_counter = 1}, samples), test::wd1_marker(4)}));
  // 50000 samples make event_size 24 + 100000 = 100024, so the payload arrives in about a hundred
  // reads; the marker after it shows the reader stopped exactly at the payload's end.
  state->max_read = 1000;
  Wd1Reader reader = reader_over(state);
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_size, 100024);
  EXPECT_EQ(test::samples_of(event->data), samples);
  expect_marker(reader, 4);
}

TEST(Wd1Reader, PayloadAboveTheExactLimitGrowsToItsExactSize) {
  // The payload is kExactPayloadLimit × 3 + 10 bytes, above the limit.
  const auto samples = sample_ramp(kExactPayloadLimit / 2 * 3 + 5);  // 1.5 MiB and a little more
  auto state = test::memory_state(test::concat({test::wd1_event({}, samples), test::wd1_marker(4)}));
  Wd1Reader reader = reader_over(state);
  // Tracking starts after the reader is built, so only the allocations of this read_event are
  // counted.
  test::AllocationTracking tracking;
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(test::samples_of(event->data), samples);
  // However the buffer grew on the way, it ends with capacity equal to the sample count, and no
  // single request was larger than that final 2 bytes per sample.
  EXPECT_EQ(event->data.capacity(), samples.size());
  EXPECT_EQ(tracking.largest_request(), samples.size() * 2);
  expect_marker(reader, 4);
}

TEST(Wd1Reader, SmallPayloadGetsOneExactAllocation) {
  auto state = test::memory_state(test::wd1_event({}, sample_ramp(1000)));
  Wd1Reader reader = reader_over(state);
  test::AllocationTracking tracking;
  auto event = test::take_event(reader.read_event());
  ASSERT_TRUE(event.has_value());
  // Below the limit the payload gets one allocation of exactly 1000 × 2 = 2000 bytes and never
  // grows.
  EXPECT_EQ(tracking.allocations(), 1u);
  EXPECT_EQ(tracking.largest_request(), 2000u);
  EXPECT_EQ(event->data.capacity(), 1000u);
}

class Wd1DamagedSize : public ::testing::TestWithParam<std::int32_t> {};

// The mended fault: a short file claiming a ~2 GiB event must not make the reader take ~2 GiB.
TEST_P(Wd1DamagedSize, ShortFileClaimingTwoGibEndsWithBoundedMemory) {
  // INT32_MIN wraps to 2147483624 declared payload bytes, and INT32_MIN + 23 to 2147483647, which
  // is halved down to 2147483646; only 6 of them follow.
  Bytes file = test::wd1_header({.event_size = GetParam()});
  test::append(file, test::pattern_bytes(6));  // 30 bytes in all
  auto state = test::memory_state(file);
  Wd1Reader reader = reader_over(state);
  test::AllocationTracking tracking;
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // Whatever size was claimed, no request may go beyond kExactPayloadLimit plus 64 bytes.
  EXPECT_LE(tracking.largest_request(), kExactPayloadLimit + 64);
  // The read ends as an end of data, not as a fault, so the reader stays unfinished.
  EXPECT_FALSE(reader.finished());
}

// INT32_MAX - 1 and INT32_MAX claim 2147483622 payload bytes; the lowest sizes wrap to the largest D.
INSTANTIATE_TEST_SUITE_P(Sizes, Wd1DamagedSize,
                         ::testing::Values(INT32_MAX - 1, INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MIN + 23),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Wd1Reader, MemoryGrowsAtMostTwiceWhatTheFileDelivered) {
  Bytes file = test::wd1_header({.event_size = INT32_MAX - 1});
  test::append(file, test::pattern_bytes(3 << 20));  // 3 MiB of a claimed 2 GiB
  auto state = test::memory_state(file);
  Wd1Reader reader = reader_over(state);
  test::AllocationTracking tracking;
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // The buffer may run ahead of the delivered bytes by at most their size plus kExactPayloadLimit,
  // never toward the claimed size.
  EXPECT_LE(tracking.largest_request(), 2 * file.size() + kExactPayloadLimit);
  EXPECT_GE(tracking.largest_request(), file.size());  // it did grow with the data
}

// ---- Allocation failure ----------------------------------------------------------------------

TEST(Wd1Reader, AllocationFailureIsAnInternalFaultAndTheReaderGoesOnWithTheNextEvent) {
  // The first event's 24-byte payload is itself a marker event; the allocation for it fails, and
  // the payload is skipped, so the next call reads the real second event, not the marker.
  const Bytes file = test::concat({test::wd1_header({.event_size = 48, .board_id = 1}), test::wd1_marker(99),
                                   test::wd1_event({.board_id = 2}, {7, 8})});
  auto state = test::memory_state(file);
  Wd1Reader reader = reader_over(state);
  {
    test::AllocationTracking tracking;
    // The very first tracked allocation fails, which is the 24-byte payload buffer; the closing
    // brace ends tracking, and with it the failure injection, before the next read_event.
    testing::fail_allocation_after(0);
    ::testing::internal::CaptureStderr();
    auto fault = test::catch_fault([&] { (void)reader.read_event(); });
    const std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fault.has_value());
    // The fault names the size asked for, 48 - 24 = 24 bytes.
    EXPECT_EQ(fault->message(), "memory allocation of 24 bytes failed");
    EXPECT_NE(report.find("\nmemory allocation of 24 bytes failed\n"), std::string::npos) << report;
  }
  EXPECT_FALSE(reader.finished());
  // board_id 2 rather than the marker's 99 shows that the 24 payload bytes were skipped even
  // though no buffer was made for them.
  auto second = test::take_event(reader.read_event());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->board_id, 2);
  EXPECT_EQ(test::samples_of(second->data), (std::vector<std::uint16_t>{7, 8}));
}

TEST(Wd1Reader, FailedGrowthIsAnInternalFaultWithoutLeaksAndSkipsThePayload) {
  // A 3 MiB payload, then an event: the first 1 MiB block is granted, growing it to 2 MiB fails.
  Bytes file = test::wd1_header({.event_size = 24 + (3 << 20)});
  test::append(file, test::pattern_bytes(3 << 20));
  test::append(file, test::wd1_event({.board_id = 5}, {1}));
  Wd1Reader reader = reader_over(test::memory_state(file));
  test::AllocationTracking tracking;
  // One allocation is granted and the next fails, which is the growth to 2 × kExactPayloadLimit.
  testing::fail_allocation_after(1);
  ::testing::internal::CaptureStderr();
  auto fault = test::catch_fault([&] { (void)reader.read_event(); });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->message(), "memory allocation of " + std::to_string(2 * kExactPayloadLimit) + " bytes failed");
  EXPECT_FALSE(reader.finished());
  auto next = test::take_event(reader.read_event());
  ASSERT_TRUE(next.has_value());
  // The rest of the 3 MiB payload was skipped, so the event with board_id 5 comes next.
  EXPECT_EQ(next->board_id, 5);
}

TEST(Wd1Reader, FailedGrowthWhosePayloadEndsEarlyEndsTheEvents) {
  // 3 MiB of a claimed 2 GiB: the skip after the failed growth runs into the end of the data, which
  // ends the events as it would have with memory to spare, without a fault.
  Bytes file = test::wd1_header({.event_size = INT32_MAX - 1});
  test::append(file, test::pattern_bytes(3 << 20));
  auto state = test::memory_state(file);
  Wd1Reader reader = reader_over(state);
  test::AllocationTracking tracking;
  testing::fail_allocation_after(1);
  EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
  // As with any end of data, the reader stays unfinished and could read on if the file grew.
  EXPECT_FALSE(reader.finished());
}

}  // namespace
}  // namespace tarn
