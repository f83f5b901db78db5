// A failing file read at every point of a run: each read of representative WD1 and WD2 files fails
// in turn, with EIO (the run ends, with exactly the intact events before it) and with EINTR (retried
// without a trace). Leaks show up under the sanitizer build of these tests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "reliability_model.hpp"
#include "test_files.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using test::Bytes;

/// The file position as the reads and seeks of one MemoryFile move it, and where it stood when a read
/// first failed. A failed read always finds the byte input's buffer empty (it is only read into when
/// drained, and a failed refill or bypass read leaves it empty), so that position is exactly what
/// was consumed.
struct FilePosition {
  std::uint64_t now = 0;
  std::optional<std::uint64_t> at_failure;
};

class PositionTrackingFile final : public FileSource {
 public:
  PositionTrackingFile(std::shared_ptr<MemoryFileState> state, std::shared_ptr<FilePosition> position)
      : inner_(std::move(state)), position_(std::move(position)) {}

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override { return track(inner_.read(destination)); }
  Result<std::size_t, IoError> read_vectored(std::span<std::byte> first, std::span<std::byte> second) override {
    return track(inner_.read_vectored(first, second));
  }
  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override {
    auto position = inner_.seek(origin, offset);
    if (position) position_->now = *position;
    return position;
  }

 private:
  Result<std::size_t, IoError> track(Result<std::size_t, IoError> read) {
    if (read) {
      position_->now += *read;
    } else if (!position_->at_failure) {
      position_->at_failure = position_->now;
    }
    return read;
  }

  MemoryFile inner_;
  std::shared_ptr<FilePosition> position_;
};

struct FileRun {
  std::shared_ptr<MemoryFileState> state;
  std::shared_ptr<FilePosition> position = std::make_shared<FilePosition>();

  ByteInput input(InterruptCheck on_interrupt = nullptr) {
    return ByteInput::over(std::make_unique<PositionTrackingFile>(state, position), on_interrupt);
  }
};

/// Reads served at most `max_read` bytes each, with read `failing_read` (counted from 1) failing with `code`.
FileRun run_over(const Bytes& file, std::size_t max_read, std::size_t failing_read = 0, int code = 0) {
  FileRun run{test::memory_state(file)};
  run.state->max_read = max_read;
  if (failing_read != 0) run.state->failing_reads = {{failing_read, code}};
  return run;
}

/// How many of `events` end at or before `offset`: those a reader must have delivered once it has
/// consumed `offset` bytes of an intact file.
template <class Expected>
std::size_t events_ending_by(const std::vector<Expected>& events, std::uint64_t offset) {
  std::size_t count = 0;
  while (count < events.size() && events[count].end <= offset) ++count;
  return count;
}

/// Reads and checks events against `expected` until the reader gives anything else, which is returned.
template <class Reader, class Expected>
auto read_intact_events(Reader& reader, const std::vector<Expected>& expected, std::size_t& delivered) {
  for (;;) {
    auto outcome = reader.read_event();
    auto* event = outcome.event();
    if (event == nullptr) return outcome;
    if (delivered >= expected.size()) {
      ADD_FAILURE() << "an event beyond the file's " << expected.size();
    } else {
      EXPECT_TRUE(test::same_event(*event, expected[delivered])) << "event " << delivered;
    }
    ++delivered;
  }
}

/// The interrupt check of a caller whose signal handler raised: the interrupted read is given up.
bool give_up_after_interrupt() { return false; }

/// Reads until a read is given up for a signal, then expects the reader to go on from the first byte
/// of the event that read stopped: every step of `steps` not yet delivered, then the end.
template <class Reader, class Expected>
void expect_interruption_then_the_rest(Reader& reader, const std::vector<test::ExpectedStep<Expected>>& steps) {
  const auto events = test::events_of(steps);
  std::size_t delivered = 0;
  auto outcome = read_intact_events(reader, events, delivered);
  auto error = test::take_error(outcome);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(is_interruption(*error));
  const std::vector<test::ExpectedStep<Expected>> rest(steps.begin() + static_cast<std::ptrdiff_t>(delivered), steps.end());
  EXPECT_TRUE(test::reads_steps_then_ends(reader, rest));
}

// ---- The files -------------------------------------------------------------------------------

/// n samples that differ from event to event and from one end of the payload to the other.
std::vector<std::uint16_t> wd1_samples(std::size_t n, std::uint16_t seed) {
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(seed * 31 + i * 7);
  return out;
}

/// Payloads of 6, 0, 10000, 2, 8400, 4 and 0 bytes: small ones served from the buffer, large ones
/// partly through the bypass of the buffer.
Bytes wd1_file() {
  return test::file_of_events({3, 0, 5000, 1, 4200, 2, 0}, [](std::uint32_t i, std::uint32_t n) {
    const auto counter = static_cast<std::int32_t>(i);
    return test::wd1_event({.board_id = 5, .pattern = counter * 3, .board_channel = counter % 4,
                            .event_counter = counter, .timestamp = 1000 * counter},
                           wd1_samples(n, static_cast<std::uint16_t>(i)));
  });
}

test::Wd2Header wd2_header(std::uint32_t counter, std::uint32_t samples, std::uint32_t channel_field = 0) {
  return {.counter = counter, .timestamp = 5000 + 17 * std::uint64_t{counter}, .samples = samples,
          .sampling_period = 400, .channel_field = channel_field};
}

/// Three channels; payloads of 24, 24, 16800, 0, 60, 8400 and 12 bytes (the first two events alike, as
/// the channel probe wants them).
Bytes wd2_multi_channel_file() {
  return test::file_of_events({2, 2, 1400, 0, 5, 700, 1}, [](std::uint32_t i, std::uint32_t n) {
    return test::wd2_multi_event(wd2_header(40 + i, n, 3), test::ramp(3 * n, static_cast<float>(i)));
  });
}

/// One channel; the first sample is 1000.0, as in a real recording. Payloads of 16, 16, 12000, 4, 8400,
/// 0 and 12 bytes.
Bytes wd2_single_channel_file() {
  return test::file_of_events({4, 4, 3000, 1, 2100, 0, 3}, [](std::uint32_t i, std::uint32_t n) {
    return test::wd2_single_event(wd2_header(i, n), test::ramp(n, 999.5f - static_cast<float>(i)));
  });
}

struct IoCase {
  const char* name;
  Bytes (*file)();
  std::int32_t channel_count;  // of WD2 files
  std::size_t max_read;        // longest single read; short reads put failures at more places
};

std::string case_name(const ::testing::TestParamInfo<IoCase>& info) { return info.param.name; }
void PrintTo(const IoCase& param, std::ostream* out) { *out << param.name; }

// ---- WD1 -------------------------------------------------------------------------------------

class Wd1ReadFailure : public ::testing::TestWithParam<IoCase> {};

/// The number of file reads of an undisturbed run, which also checks that run.
std::size_t wd1_clean_reads(const Bytes& file, std::size_t max_read) {
  FileRun run = run_over(file, max_read);
  Wd1Reader reader(run.input());
  const auto steps = test::wd1_steps(file, 0);
  EXPECT_EQ(test::events_of(steps).size(), steps.size()) << "the intact file decodes without faults";
  EXPECT_TRUE(test::reads_steps_then_ends(reader, steps));
  return run.state->reads;
}

TEST_P(Wd1ReadFailure, EveryFailedReadEndsTheRunAfterTheIntactEventsBeforeIt) {
  const Bytes file = GetParam().file();
  const auto events = test::events_of(test::wd1_steps(file, 0));
  const std::size_t reads = wd1_clean_reads(file, GetParam().max_read);
  ASSERT_GT(reads, events.size() / 2);

  for (std::size_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EIO");
    FileRun run = run_over(file, GetParam().max_read, k, EIO);
    {
      Wd1Reader reader(run.input());
      std::size_t delivered = 0;
      auto outcome = read_intact_events(reader, events, delivered);
      auto error = test::take_error(outcome);
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(test::is_os_error(*error, EIO));
      ASSERT_TRUE(run.position->at_failure.has_value());
      EXPECT_EQ(delivered, events_ending_by(events, *run.position->at_failure));

      // Finished for good: nothing more is read, not even the events still in the file.
      EXPECT_TRUE(reader.finished());
      const std::size_t reads_so_far = run.state->reads;
      EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
      EXPECT_TRUE(test::is_no_more_events(reader.read_event()));
      EXPECT_EQ(run.state->reads, reads_so_far);
    }
    EXPECT_TRUE(run.state->closed);
  }
}

TEST_P(Wd1ReadFailure, EveryInterruptedReadIsRetriedWithoutATrace) {
  const Bytes file = GetParam().file();
  const auto steps = test::wd1_steps(file, 0);
  const std::size_t reads = wd1_clean_reads(file, GetParam().max_read);
  for (std::size_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EINTR");
    FileRun run = run_over(file, GetParam().max_read, k, EINTR);
    Wd1Reader reader(run.input());
    EXPECT_TRUE(test::reads_steps_then_ends(reader, steps));
    EXPECT_FALSE(reader.finished());
    EXPECT_EQ(run.state->reads, reads + 1);
  }
}

TEST_P(Wd1ReadFailure, EveryReadGivenUpForASignalIsTakenUpWhereItsEventBegan) {
  const Bytes file = GetParam().file();
  const auto steps = test::wd1_steps(file, 0);
  const std::size_t reads = wd1_clean_reads(file, GetParam().max_read);
  for (std::size_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EINTR and is given up");
    FileRun run = run_over(file, GetParam().max_read, k, EINTR);
    Wd1Reader reader(run.input(give_up_after_interrupt));
    expect_interruption_then_the_rest(reader, steps);
    EXPECT_EQ(run.state->reads, reads + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Wd1ReadFailure,
                         ::testing::Values(IoCase{"WholeReads", wd1_file, 0, SIZE_MAX},
                                           IoCase{"ShortReads", wd1_file, 0, 1000}),
                         case_name);

// ---- WD2 -------------------------------------------------------------------------------------

class Wd2ReadFailure : public ::testing::TestWithParam<IoCase> {};

struct Wd2CleanRun {
  std::size_t probe_reads;
  std::size_t reads;
};

Wd2CleanRun wd2_clean_run(const Bytes& file, const IoCase& param) {
  FileRun run = run_over(file, param.max_read);
  auto reader = Wd2Reader::probe(run.input());
  if (!reader) {
    ADD_FAILURE() << "probe failed: " << io_error_message(reader.error());
    return {};
  }
  EXPECT_EQ(reader->channel_count(), param.channel_count);
  const std::size_t probe_reads = run.state->reads;
  const auto steps = test::wd2_steps(file, 0, param.channel_count);
  EXPECT_EQ(test::events_of(steps).size(), steps.size()) << "the intact file decodes without faults";
  EXPECT_TRUE(test::reads_steps_then_ends(*reader, steps));
  return {probe_reads, run.state->reads};
}

/// A probe whose read `k` failed with EIO: the error, or for a single-channel file once the
/// multi-channel reading has claimed an impossible first payload, the fault "capacity overflow" of
/// that reading (the failed read only kept the single-channel layout from being confirmed). Either
/// way the file is closed.
void expect_failed_probe(FileRun& run, std::int32_t channel_count, std::size_t k) {
  bool faulted = false;
  try {
    auto probed = Wd2Reader::probe(run.input());
    ASSERT_FALSE(probed.has_value()) << "the probe succeeded";
    EXPECT_TRUE(test::is_os_error(probed.error(), EIO));
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "capacity overflow");
    faulted = true;
  }
  // The single-channel file's first read is the multi-channel header; every later probe read belongs
  // to the confirmation of the single-channel layout.
  EXPECT_EQ(faulted, channel_count == 1 && k >= 2);
  EXPECT_TRUE(run.state->closed);
}

TEST_P(Wd2ReadFailure, EveryFailedReadIsReturnedAndReadingResumesBehindTheConsumedBytes) {
  const IoCase& param = GetParam();
  const Bytes file = param.file();
  const auto events = test::events_of(test::wd2_steps(file, 0, param.channel_count));
  const Wd2CleanRun clean = wd2_clean_run(file, param);
  ASSERT_GT(clean.probe_reads, 0u);

  ::testing::internal::CaptureStderr();  // the reports of the expected faults
  for (std::size_t k = 1; k <= clean.reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EIO");
    FileRun run = run_over(file, param.max_read, k, EIO);
    if (k <= clean.probe_reads) {
      expect_failed_probe(run, param.channel_count, k);
      continue;
    }
    {
      auto reader = Wd2Reader::probe(run.input());
      ASSERT_TRUE(reader.has_value());
      std::size_t delivered = 0;
      auto outcome = read_intact_events(*reader, events, delivered);
      auto error = test::take_error(outcome);
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(test::is_os_error(*error, EIO));
      ASSERT_TRUE(run.position->at_failure.has_value());
      const std::uint64_t consumed = *run.position->at_failure;
      EXPECT_EQ(delivered, events_ending_by(events, consumed));

      // No finished state: the next calls read on from the first byte the failed read did not consume,
      // mid-event or not, exactly as a reader starting there would.
      EXPECT_TRUE(test::reads_steps_then_ends(*reader, test::wd2_steps(file, consumed, param.channel_count)));
    }
    EXPECT_TRUE(run.state->closed);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_P(Wd2ReadFailure, EveryInterruptedReadIsRetriedWithoutATrace) {
  const IoCase& param = GetParam();
  const Bytes file = param.file();
  const auto steps = test::wd2_steps(file, 0, param.channel_count);
  const Wd2CleanRun clean = wd2_clean_run(file, param);
  for (std::size_t k = 1; k <= clean.reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EINTR");
    FileRun run = run_over(file, param.max_read, k, EINTR);
    auto reader = Wd2Reader::probe(run.input());
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->channel_count(), param.channel_count);
    EXPECT_TRUE(test::reads_steps_then_ends(*reader, steps));
    EXPECT_EQ(run.state->reads, clean.reads + 1);
  }
}

TEST_P(Wd2ReadFailure, EveryReadGivenUpForASignalIsTakenUpWhereItsEventBegan) {
  const IoCase& param = GetParam();
  const Bytes file = param.file();
  const auto steps = test::wd2_steps(file, 0, param.channel_count);
  const Wd2CleanRun clean = wd2_clean_run(file, param);
  // Interruptions of the probe end the construction; those of the events are taken up.
  for (std::size_t k = clean.probe_reads + 1; k <= clean.reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k) + " fails with EINTR and is given up");
    FileRun run = run_over(file, param.max_read, k, EINTR);
    auto reader = Wd2Reader::probe(run.input(give_up_after_interrupt));
    ASSERT_TRUE(reader.has_value());
    expect_interruption_then_the_rest(*reader, steps);
    EXPECT_EQ(run.state->reads, clean.reads + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Wd2ReadFailure,
                         ::testing::Values(IoCase{"MultiChannelWholeReads", wd2_multi_channel_file, 3, SIZE_MAX},
                                           IoCase{"MultiChannelShortReads", wd2_multi_channel_file, 3, 1000},
                                           IoCase{"SingleChannelWholeReads", wd2_single_channel_file, 1, SIZE_MAX},
                                           IoCase{"SingleChannelShortReads", wd2_single_channel_file, 1, 1000}),
                         case_name);

}  // namespace
}  // namespace tarn
