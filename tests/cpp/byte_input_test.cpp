// ByteInput over in-memory files: exact reads, refill and bypass, errors, repositioning, release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "byte_input/byte_input.hpp"
#include "internal_fault/internal_fault.hpp"
#include "platform/os_error.hpp"
#include "support/format_model.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

using test::Bytes;

// Copies `count` bytes starting at `from`, so callers keep from + count within `all`.
Bytes slice(const Bytes& all, std::size_t from, std::size_t count) {
  const auto begin = all.begin() + static_cast<std::ptrdiff_t>(from);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(count));
}

using model::u32_at;

/// Reads `count` bytes exactly; they must be contents[from, from + count), with `reads` file reads
/// made in all so far and `buffered` bytes left in the buffer.
::testing::AssertionResult reads_slice(ByteInput& input, const MemoryFileState& state, const Bytes& contents,
                                       std::size_t from, std::size_t count, std::size_t reads, std::size_t buffered) {
  // Checks in a fixed order, bytes first, then the file-read count and the buffered count, so the
  // first mismatch is the one reported. `reads` counts every read on the state since it was made,
  // not only this call's. Returning an AssertionResult lets EXPECT_TRUE print the message.
  Bytes got(count);
  if (auto done = input.read_exact(got); !done) {
    return ::testing::AssertionFailure() << "read of " << count << " bytes failed: " << io_error_message(done.error());
  }
  if (got != slice(contents, from, count)) return ::testing::AssertionFailure() << "bytes differ from offset " << from;
  if (state.reads != reads) return ::testing::AssertionFailure() << state.reads << " reads, expected " << reads;
  if (input.buffered() != buffered) {
    return ::testing::AssertionFailure() << input.buffered() << " bytes buffered, expected " << buffered;
  }
  return ::testing::AssertionSuccess();
}

// ---- Exact reads: buffer, refill, bypass -----------------------------------------------------

TEST(ByteInput, ExactReadAcrossRefill) {
  const Bytes contents = test::pattern_bytes(10000);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);

  // 8190 bytes is less than the 8192-byte buffer, so the request goes through one refill of 8192
  // and leaves 8192 - 8190 = 2 bytes buffered.
  EXPECT_TRUE(reads_slice(input, *state, contents, 0, 8190, 1, 2));

  // 2 bytes come from the buffer, then one refill brings the remaining 1808 bytes of the file.
  EXPECT_TRUE(reads_slice(input, *state, contents, 8190, 10, 2, 1800));
}

TEST(ByteInput, SmallReadsAreServedFromTheBuffer) {
  auto state = test::memory_state(test::pattern_bytes(100));
  auto input = test::memory_input(state);
  // 25 words of 4 bytes are exactly the 100 bytes of the file, so the single refill is used up to
  // the last byte.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(input.read_u32_le().has_value());
  EXPECT_EQ(state->reads, 1u);  // one refill of up to 8192 bytes served all 25 words
  EXPECT_EQ(input.buffered(), 0u);
}

TEST(ByteInput, BypassOnlyForRequestsOfABufferOrMore) {
  const Bytes contents = test::pattern_bytes(20000);
  {
    auto state = test::memory_state(contents);
    auto input = test::memory_input(state);
    // One byte short of a buffer, so it takes the ordinary path: a refill of 8192 bytes, 8191
    // handed out, 1 left.
    EXPECT_TRUE(reads_slice(input, *state, contents, 0, 8191, 1, 1));  // went through the buffer
  }
  for (const std::size_t count : {8192, 8193, 9000}) {
    // Straight into the destination, with the buffer filled by the same read; through the buffer,
    // 8193 bytes or more would have taken a second read. The one read also brought the next
    // buffer-full, so the word after the request costs no read.
    auto state = test::memory_state(contents);
    auto input = test::memory_input(state);
    // For every count the 20000-byte file still has at least 11000 bytes behind the request, more
    // than a buffer, so a full 8192 bytes end up buffered.
    EXPECT_TRUE(reads_slice(input, *state, contents, 0, count, 1, 8192)) << count;
    EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, count));
    EXPECT_EQ(state->reads, 1u);
    // 8192 buffered minus the 4 bytes of the word just read.
    EXPECT_EQ(input.buffered(), 8188u);
  }
}

/// A file that offers only plain reads: the bypass then reads the request alone.
class PlainReadFile final : public FileSource {
 public:
  // Read and seek go to a MemoryFile over the same state, so the state's read cap, failures and
  // read counter still apply. These are the only two calls it overrides.
  explicit PlainReadFile(std::shared_ptr<MemoryFileState> state) : inner_(std::move(state)) {}
  Result<std::size_t, IoError> read(std::span<std::byte> destination) override { return inner_.read(destination); }
  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override { return inner_.seek(origin, offset); }

 private:
  MemoryFile inner_;
};

// One row of the bypass table: a file size, a per-read cap on the file, and the read count and
// buffered bytes expected after one exact read of 9000 bytes.
struct BypassCase {
  const char* name;
  std::size_t file_size;
  // Largest number of bytes one file read may return; SIZE_MAX leaves reads uncapped.
  std::size_t max_read;
  bool vectored;                  // the file reads into destination and buffer in one call
  std::size_t reads;              // file reads of the exact read of 9000 bytes
  std::size_t buffered;           // bytes buffered after it
};

class BypassTable : public ::testing::TestWithParam<BypassCase> {};

TEST_P(BypassTable, DeliversTheRequestAndBuffersOnlyWhatFollows) {
  const BypassCase& c = GetParam();
  const Bytes contents = test::pattern_bytes(c.file_size);
  auto state = test::memory_state(contents);
  state->max_read = c.max_read;
  // The memory input stands for a file that can fill the request and the buffer in one call; the
  // wrapper stands for one that cannot.
  ByteInput input = c.vectored ? test::memory_input(state) : ByteInput::over(std::make_unique<PlainReadFile>(state));

  EXPECT_TRUE(reads_slice(input, *state, contents, 0, 9000, c.reads, c.buffered));

  // Whatever was buffered is the file right behind the request: the rest reads back exactly, and
  // then the data ends (until the file grows).
  Bytes rest(c.file_size - 9000);
  // Reads whatever follows the 9000 bytes, buffered or not, so a buffer holding the wrong bytes
  // would show up here.
  ASSERT_TRUE(input.read_exact(rest).has_value());
  EXPECT_EQ(rest, slice(contents, 9000, rest.size()));
  std::byte one[1];
  // Past the last byte, a one-byte exact read must report end of data.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_exact(one)));
  test::append(state->contents, test::bytes({0x21, 0x43, 0x65, 0x87}));
  // Bytes 0x21 0x43 0x65 0x87 read little-endian give 0x87654321, so end of data did not stick
  // once the file grew.
  EXPECT_EQ(input.read_u32_le().value(), 0x87654321u);
}

// Buffered counts traced: 30000 bytes uncapped gives 9000 plus a full 8192; 10000 bytes leaves
// 1000; 9000 leaves 0; a cap of 12000 gives 9000 for the request and 3000 for the buffer; plain
// reads fetch the 9000 alone and buffer nothing.
INSTANTIATE_TEST_SUITE_P(
    ByteInput, BypassTable,
    ::testing::Values(BypassCase{"FileGoesOn", 30000, SIZE_MAX, true, 1, 8192},
                      BypassCase{"FileEndsInsideTheNextBufferFull", 10000, SIZE_MAX, true, 1, 1000},
                      BypassCase{"FileEndsRightAfterTheRequest", 9000, SIZE_MAX, true, 1, 0},
                      BypassCase{"ShortReadEndsInTheBufferPart", 30000, 12000, true, 1, 3000},
                      // 5000 bytes come, then the last 4000 through a refill, itself cut to 5000.
                      BypassCase{"ShortReadEndsInTheRequest", 30000, 5000, true, 2, 1000},
                      BypassCase{"PlainReadsOnly", 30000, SIZE_MAX, false, 1, 0}),
    [](const ::testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.name); });

TEST(ByteInput, BufferedRemainderThenBypassThenRefill) {
  const Bytes contents = test::pattern_bytes(40000);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  // Leaves 8188 of the first refill buffered, so the next request starts with a partly full
  // buffer.
  ASSERT_TRUE(input.read_u32_le().has_value());
  ASSERT_EQ(input.buffered(), 8188u);

  // With reads of at most 10000 bytes: 8188 from the buffer; then 11812 wanted with an empty buffer:
  // one bypass read of 10000; the last 1812 through a refill of 8192, which keeps 6380 buffered.
  // Through the buffer alone the same two reads would keep 4572.
  state->max_read = 10000;
  // Logical position 4, 20000 bytes: 8188 buffered, 10000 by bypass, 1812 by refill, three reads
  // in all counting the first refill.
  EXPECT_TRUE(reads_slice(input, *state, contents, 4, 20000, 3, 6380));
  // Takes exactly the 6380 bytes still buffered, at 4 + 20000 = 20004, with no further read and an
  // empty buffer after.
  EXPECT_TRUE(reads_slice(input, *state, contents, 20004, 6380, 3, 0));
}

TEST(ByteInput, ShortReadsAreJoinedIntoOneExactRead) {
  auto state = test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // Every file read now returns a single byte, so an 8-byte word needs 8 reads, each joined onto
  // the last.
  state->max_read = 1;
  auto input = test::memory_input(state);
  EXPECT_EQ(input.read_u64_le().value(), 0x0807060504030201u);
  EXPECT_EQ(state->reads, 8u);
}

TEST(ByteInput, ZeroByteReadTouchesNothing) {
  auto state = test::memory_state(test::pattern_bytes(100));
  // The first file read is set to fail with EIO, so a zero-byte read that touched the file would
  // fail.
  state->failing_reads = {{1, EIO}};
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_exact({}).has_value());
  EXPECT_EQ(state->reads, 0u);
  EXPECT_EQ(input.buffered(), 0u);

  // With the failure gone, one refill brings the 100 bytes. 4 go to the word and 96 stay, and the
  // zero-byte read and skip after it must leave both counts as they are.
  state->failing_reads.clear();
  ASSERT_TRUE(input.read_u32_le().has_value());
  ASSERT_TRUE(input.read_exact(std::span<std::byte>()).has_value());
  EXPECT_EQ(state->reads, 1u);
  EXPECT_EQ(input.buffered(), 96u);
  ASSERT_TRUE(input.skip_exact(0).has_value());
  EXPECT_EQ(state->reads, 1u);
  EXPECT_EQ(input.buffered(), 96u);
}

TEST(ByteInput, ZeroByteReadAtEndOfDataSucceeds) {
  auto state = test::memory_state();
  auto input = test::memory_input(state);
  // The file is empty, yet an empty read still succeeds and makes no file read.
  ASSERT_TRUE(input.read_exact({}).has_value());
  EXPECT_EQ(state->reads, 0u);
}

// ---- Little-endian words ---------------------------------------------------------------------

TEST(ByteInput, U32IsLittleEndian) {
  // Bytes 01 00 00 80 give 0x80000001 = 2147483649; four 0xFF give the largest u32.
  auto input = test::memory_input(test::memory_state(test::bytes({0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_EQ(input.read_u32_le().value(), 2147483649u);
  EXPECT_EQ(input.read_u32_le().value(), 4294967295u);
}

TEST(ByteInput, U64IsLittleEndian) {
  auto input = test::memory_input(test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_EQ(input.read_u64_le().value(), 578437695752307201u);
  // Shows the decimal expected above is the bytes 1..8 taken low byte first.
  EXPECT_EQ(578437695752307201u, 0x0807060504030201u);
}

TEST(ByteInput, WordsAcrossShortReads) {
  auto state = test::memory_state(test::bytes({0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Reads of at most 3 bytes make both words straddle file reads: the u32 needs two, and the u64
  // starts mid-read.
  state->max_read = 3;
  auto input = test::memory_input(state);
  EXPECT_EQ(input.read_u32_le().value(), 0x12345678u);
  EXPECT_EQ(input.read_u64_le().value(), 0x0807060504030201u);
}

// ---- End of data -----------------------------------------------------------------------------

TEST(ByteInput, TenByteFileReadAsU32s) {
  auto state = test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto input = test::memory_input(state);
  EXPECT_EQ(input.read_u32_le().value(), 0x04030201u);
  EXPECT_EQ(input.read_u32_le().value(), 0x08070605u);

  // Only bytes 9 and 10 are left, so the third word ends in end of data.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));
  EXPECT_EQ(input.buffered(), 0u);  // bytes 9 and 10 are consumed

  // The two bytes are not kept for later, so a second attempt fails the same way.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));
}

TEST(ByteInput, TenByteFileThatGrewReadsTheAppendedData) {
  auto state = test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());
  ASSERT_TRUE(input.read_u32_le().has_value());
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));

  test::append(state->contents, test::bytes({0xAA, 0xBB, 0xCC, 0xDD}));
  // Not 0xBBAA0A09: the two bytes the third read consumed are gone for good.
  EXPECT_EQ(input.read_u32_le().value(), 0xDDCCBBAAu);
}

TEST(ByteInput, ExactReadEndingAtEndOfFileSucceeds) {
  auto state = test::memory_state(test::pattern_bytes(8));
  auto input = test::memory_input(state);
  Bytes all(8);
  // Reading exactly up to the last byte is not end of data; only the next byte is.
  ASSERT_TRUE(input.read_exact(all).has_value());
  std::byte one[1];
  EXPECT_TRUE(test::is_end_of_data_error(input.read_exact(one)));
}

TEST(ByteInput, EmptyFileGrowsAfterEndOfData) {
  auto state = test::memory_state();
  auto input = test::memory_input(state);
  // End of data on an empty file; after the append the same input reads the new word.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));
  test::append(state->contents, test::bytes({4, 3, 2, 1}));
  EXPECT_EQ(input.read_u32_le().value(), 0x01020304u);
}

TEST(ByteInput, EndOfDataInsideABypassRead) {
  auto state = test::memory_state(test::pattern_bytes(10000));
  auto input = test::memory_input(state);
  Bytes too_much(12000);
  // 12000 bytes is a buffer or more, so it takes the bypass. The 10000-byte file runs out inside
  // it, and nothing is left buffered.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_exact(too_much)));
  EXPECT_EQ(input.buffered(), 0u);
}

// ---- Read errors -----------------------------------------------------------------------------

TEST(ByteInput, InterruptedReadsAreRetried) {
  auto state = test::memory_state(test::bytes({1, 0, 0, 0}));
  // The first three file reads fail with EINTR; the fourth succeeds, so the retries show in the
  // read count of 4.
  state->failing_reads = {{1, EINTR}, {2, EINTR}, {3, EINTR}};
  auto input = test::memory_input(state);
  EXPECT_EQ(input.read_u32_le().value(), 1u);
  EXPECT_EQ(state->reads, 4u);
}

TEST(ByteInput, InterruptedReadInTheMiddleOfAnExactRead) {
  auto state = test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  state->max_read = 2;
  // With 2-byte reads an 8-byte word takes 4 successful reads; the interrupted second read adds
  // one, making 5.
  state->failing_reads = {{2, EINTR}};
  auto input = test::memory_input(state);
  EXPECT_EQ(input.read_u64_le().value(), 0x0807060504030201u);
  EXPECT_EQ(state->reads, 5u);
}

TEST(ByteInput, InterruptedBypassReadIsRetried) {
  const Bytes contents = test::pattern_bytes(9000);
  auto state = test::memory_state(contents);
  // The bypass read of the whole 9000 bytes is interrupted once and then repeated: 2 reads.
  state->failing_reads = {{1, EINTR}};
  auto input = test::memory_input(state);
  Bytes all(9000);
  ASSERT_TRUE(input.read_exact(all).has_value());
  EXPECT_EQ(all, contents);
  EXPECT_EQ(state->reads, 2u);
}

using test::counted_interrupt_check;
using test::g_interrupt_checks;
using test::g_retry_after_interrupt;

TEST(ByteInput, InterruptCheckDecidesWhetherAnInterruptedReadIsRetried) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "give up");
    g_interrupt_checks = 0;
    // Set before each round; the test expects the check to be asked once, for the one EINTR,
    // whichever answer it gives.
    g_retry_after_interrupt = retry;
    auto state = test::memory_state(test::bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    state->max_read = 2;
    state->failing_reads = {{2, EINTR}};
    // The check is handed to the input, which consults it when a file read is interrupted.
    auto input = test::memory_input(state, counted_interrupt_check);
    auto value = input.read_u64_le();
    EXPECT_EQ(g_interrupt_checks, 1);
    if (retry) {
      EXPECT_EQ(value.value(), 0x0807060504030201u);
      continue;
    }
    ASSERT_FALSE(value.has_value());
    // Giving up surfaces the interruption itself as the error, distinct from end of data.
    EXPECT_TRUE(is_interruption(value.error()));
    EXPECT_FALSE(is_end_of_data(value.error()));
    // The two bytes delivered before the interruption stay consumed; the input goes on after them.
    Bytes rest(6);
    ASSERT_TRUE(input.read_exact(rest).has_value());
    EXPECT_EQ(rest, test::bytes({3, 4, 5, 6, 7, 8}));
  }
}

TEST(ByteInput, OtherErrorIsReturnedAndDeliveredBytesStayConsumed) {
  const Bytes contents = test::pattern_bytes(20);
  auto state = test::memory_state(contents);
  state->max_read = 3;
  // Reads of 3 bytes with the second failing: the six-byte read gets 3 bytes, then the EIO.
  state->failing_reads = {{2, EIO}};
  auto input = test::memory_input(state);

  Bytes six(6);
  auto read = input.read_exact(six);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(test::is_os_error(read.error(), EIO));
  EXPECT_FALSE(is_end_of_data(read.error()));
  // The message is the system's text for the errno followed by the number in brackets.
  EXPECT_EQ(io_error_message(read.error()), os_error_text(EIO) + " (os error " + std::to_string(EIO) + ")");
  EXPECT_EQ(state->reads, 2u);  // no retry
  // The failed read left nothing behind in the buffer.
  EXPECT_EQ(input.buffered(), 0u);

  // The 3 bytes of the first step are gone; reading goes on where the file stopped.
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 3));
}

TEST(ByteInput, FailedRefillLeavesInputUsable) {
  auto state = test::memory_state(test::bytes({9, 0, 0, 0}));
  // The only refill fails with ENOSPC and consumes nothing, so the next call reads the file from
  // its start and gets 9.
  state->failing_reads = {{1, ENOSPC}};
  auto input = test::memory_input(state);
  auto failed = input.read_u32_le();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(test::is_os_error(failed.error(), ENOSPC));
  EXPECT_EQ(state->reads, 1u);
  EXPECT_EQ(input.read_u32_le().value(), 9u);
}

TEST(ByteInput, FailedBypassReadReturnsTheError) {
  const Bytes contents = test::pattern_bytes(9000);
  auto state = test::memory_state(contents);
  state->failing_reads = {{1, EIO}};
  auto input = test::memory_input(state);
  Bytes all(9000);
  auto failed = input.read_exact(all);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(test::is_os_error(failed.error(), EIO));
  // A failed bypass read fills nothing, so the buffer stays empty and the file position does not
  // move.
  EXPECT_EQ(input.buffered(), 0u);
  // Nothing was delivered before the failure, so a second try gets the whole file from offset 0.
  ASSERT_TRUE(input.read_exact(all).has_value());
  EXPECT_EQ(all, contents);
}

// ---- Repositioning ---------------------------------------------------------------------------

TEST(ByteInput, RewindAfterReading) {
  const Bytes contents = test::pattern_bytes(30000);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  Bytes some(12345);
  ASSERT_TRUE(input.read_exact(some).has_value());
  ASSERT_TRUE(input.read_u32_le().has_value());
  // Rewind returns the new position, 0, and drops the buffered bytes, so the next word comes from
  // the start of the file.
  EXPECT_EQ(input.rewind().value(), 0u);
  EXPECT_EQ(input.buffered(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 0));
}

TEST(ByteInput, RewindAfterEndOfData) {
  auto state = test::memory_state(test::bytes({1, 0, 0, 0, 2, 0}));
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());
  // Fails on the 2 bytes that are left; the rewind still brings back the first word.
  ASSERT_FALSE(input.read_u32_le().has_value());
  EXPECT_EQ(input.rewind().value(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), 1u);
}

TEST(ByteInput, SeekFromStartAndEnd) {
  const Bytes contents = test::pattern_bytes(100);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());

  // The returned value is the new logical position; the buffer is dropped even though offset 10
  // lay inside it.
  EXPECT_EQ(input.seek_from_start(10).value(), 10u);
  EXPECT_EQ(input.buffered(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 10));

  // 100 - 4 = 96, the offset of the last word.
  EXPECT_EQ(input.seek_from_end(-4).value(), 96u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 96));

  EXPECT_EQ(input.seek_from_end(0).value(), 100u);
  // At the end, a read finds no data.
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));

  EXPECT_EQ(input.seek_from_start(500).value(), 500u);  // beyond the end is allowed, reading there is not
  EXPECT_TRUE(test::is_end_of_data_error(input.read_u32_le()));
}

TEST(ByteInput, SeekFromCurrentCountsFromTheLogicalPosition) {
  const Bytes contents = test::pattern_bytes(100);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());
  // The file offset is 100, while the reader has handed out only 4 bytes.
  ASSERT_EQ(input.buffered(), 96u);  // the file is 96 bytes ahead of the logical position 4

  // The file seek is by 10 - 96 = -86, from 100 to 14, so one seek covers it.
  EXPECT_EQ(input.seek_from_current(10).value(), 14u);
  EXPECT_EQ(state->seeks, 1u);
  EXPECT_EQ(input.buffered(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 14));

  // Even a distance of 0 makes a seek, since the buffer must be dropped: 2 seeks so far, and the
  // position is 18.
  EXPECT_EQ(input.seek_from_current(0).value(), 18u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 18));
  // After the word at 18 the position is 22, and 22 - 22 = 0.
  EXPECT_EQ(input.seek_from_current(-22).value(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 0));
  EXPECT_EQ(state->seeks, 3u);
}

TEST(ByteInput, SeekFromCurrentSplitsWhenDistanceMinusBufferedDoesNotFit) {
  const Bytes contents = test::pattern_bytes(100);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());
  ASSERT_EQ(input.buffered(), 96u);

  // d - R = INT64_MIN still fits: one seek, which fails and keeps the buffer.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMin + 96 - 96 = kMin, the smallest int64, so the file seek is asked for in one call. It fails
  // with EINVAL and the buffer is kept.
  auto fits = input.seek_from_current(kMin + 96);
  ASSERT_FALSE(fits.has_value());
  EXPECT_TRUE(test::is_os_error(fits.error(), EINVAL));
  EXPECT_EQ(state->seeks, 1u);
  EXPECT_EQ(input.buffered(), 96u);

  // d - R below INT64_MIN: first back by R (to the logical position 4, buffer emptied), then by d.
  auto split = input.seek_from_current(kMin);
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(test::is_os_error(split.error(), EINVAL));
  // One seek from the first call plus the two of the split make 3.
  EXPECT_EQ(state->seeks, 3u);
  EXPECT_EQ(input.buffered(), 0u);
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 4));
}

TEST(ByteInput, FailedSeekLeavesTheBuffer) {
  const Bytes contents = test::pattern_bytes(100);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());

  // 2^63 does not fit a signed 64-bit offset, so the seek fails with EINVAL.
  auto from_start = input.seek_from_start(std::uint64_t{1} << 63);
  ASSERT_FALSE(from_start.has_value());
  EXPECT_TRUE(test::is_os_error(from_start.error(), EINVAL));
  EXPECT_EQ(input.buffered(), 96u);

  // 100 - 1000 would be before the start of the file.
  auto from_end = input.seek_from_end(-1000);
  ASSERT_FALSE(from_end.has_value());
  EXPECT_EQ(input.buffered(), 96u);

  auto from_current = input.seek_from_current(-50);  // file at 100: 100 - 96 - 50 < 0
  ASSERT_FALSE(from_current.has_value());
  EXPECT_EQ(input.buffered(), 96u);

  // Position and buffer are untouched by the three failures: the word at 4 comes from the buffer,
  // and the read count stays at 1.
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 4));
  EXPECT_EQ(state->reads, 1u);
}

TEST(ByteInput, SkipExactConsumesLikeAnExactRead) {
  const Bytes contents = test::pattern_bytes(10000);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.skip_exact(10).has_value());
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 10));
  // After the 10 skipped bytes and a word, the position is 14; 14 + 9000 = 9014.
  ASSERT_TRUE(input.skip_exact(9000).has_value());  // more than the scratch, across a refill
  EXPECT_EQ(input.read_u32_le().value(), u32_at(contents, 9014));

  EXPECT_TRUE(test::is_end_of_data_error(input.skip_exact(1000)));  // 982 bytes are left
  // The 982 bytes the failed skip passed over are consumed, so the next word is the appended one.
  test::append(state->contents, test::bytes({0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(input.read_u32_le().value(), 0x44332211u);
}

TEST(ByteInput, SkipExactAllocatesNothing) {
  auto state = test::memory_state(test::pattern_bytes(3 << 20));
  auto input = test::memory_input(state);
  // Tracking starts after the input exists, so its own buffer is not counted.
  test::AllocationTracking tracking;
  ASSERT_TRUE(input.skip_exact(3 << 20).has_value());
  // A skip of 2^40 bytes meets end of data without allocating room for it.
  EXPECT_TRUE(test::is_end_of_data_error(input.skip_exact(std::uint64_t{1} << 40)));
  EXPECT_EQ(tracking.allocations(), 0u);
}

// ---- Lifetime --------------------------------------------------------------------------------

TEST(ByteInput, AllocatesNothingAfterItsBuffer) {
  auto state = test::memory_state(test::pattern_bytes(50000));
  auto input = test::memory_input(state);
  // Exact reads, words, seeks and rewinds all work within the buffer made at construction.
  test::AllocationTracking tracking;
  Bytes large(20000);
  ASSERT_TRUE(input.read_exact(large).has_value());
  ASSERT_TRUE(input.read_u64_le().has_value());
  ASSERT_TRUE(input.seek_from_current(-5).has_value());
  ASSERT_TRUE(input.rewind().has_value());
  ASSERT_TRUE(input.read_u32_le().has_value());
  EXPECT_EQ(tracking.allocations(), 0u);
}

TEST(ByteInput, ReleaseClosesTheFile) {
  auto state = test::memory_state(test::pattern_bytes(10));
  {
    auto input = test::memory_input(state);
    EXPECT_FALSE(state->closed);
  }
  // Destroying the input closes the file.
  EXPECT_TRUE(state->closed);
}

TEST(ByteInput, MoveHandsOnFilePositionAndBuffer) {
  const Bytes contents = test::pattern_bytes(100);
  auto state = test::memory_state(contents);
  auto input = test::memory_input(state);
  ASSERT_TRUE(input.read_u32_le().has_value());
  {
    ByteInput moved(std::move(input));
    // The moved-to input holds the old buffer and position, so the word at 4 needs no file read.
    EXPECT_EQ(moved.buffered(), 96u);
    EXPECT_EQ(moved.read_u32_le().value(), u32_at(contents, 4));
    EXPECT_FALSE(state->closed);
  }
  // The file closes once, when the input it was moved into goes.
  EXPECT_TRUE(state->closed);
  EXPECT_EQ(state->reads, 1u);
}

TEST(ByteInput, MoveAssignmentReleasesTheOldFile) {
  auto old_state = test::memory_state(test::bytes({1, 0, 0, 0}));
  auto new_state = test::memory_state(test::bytes({2, 0, 0, 0}));
  auto input = test::memory_input(old_state);
  auto other = test::memory_input(new_state);
  input = std::move(other);
  // Assigning over an input closes the file it had, not the one taken over.
  EXPECT_TRUE(old_state->closed);
  EXPECT_FALSE(new_state->closed);
  EXPECT_EQ(input.read_u32_le().value(), 2u);
}

TEST(ByteInput, BufferAllocationFailureIsAnInternalFaultAndClosesTheFile) {
  auto state = test::memory_state(test::pattern_bytes(10));
  test::AllocationTracking tracking;
  // From here every allocation fails, so the input's first one, its buffer, fails.
  testing::fail_allocation_after(0);
  try {
    auto input = test::memory_input(state);
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& fault) {
    // The fault names the size of the buffer it could not allocate.
    EXPECT_EQ(fault.message(), "memory allocation of 8192 bytes failed");
  }
  // Even when construction fails, the file handed to the input is closed.
  EXPECT_TRUE(state->closed);
  EXPECT_EQ(tracking.largest_request(), ByteInput::kBufferSize);
}

}  // namespace
}  // namespace tarn
