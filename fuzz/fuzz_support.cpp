// Read plans, memory bound and failure reporting shared by the reader fuzzers.
#include "fuzz_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "byte_input/byte_input.hpp"
#include "readers/sample_payload.hpp"
#include "support/allocation_control.hpp"

namespace tarn::fuzz {
namespace {

// Lengths below a header, around the header sizes, and around the read buffer (where reads bypass it).
constexpr std::size_t kShortReads[16] = {1, 2, 3, 5, 7, 11, 23, 24, 27, 28, 100, 4095, 4096, 8191, 8192, 8193};
constexpr std::size_t kInterruptPeriods[4] = {0, 1, 2, 5};
constexpr std::size_t kMostShortReads = 512;
// Only the early reads are interrupted: the file scans this list on every read.
constexpr std::size_t kInterruptedReads = 32;

std::uint64_t fnv1a(Bytes input) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::byte b : input) hash = (hash ^ static_cast<std::uint64_t>(b)) * 0x100000001b3;
  return hash;
}

}  // namespace

void fail(const char* condition, const char* file, int line) {
  // Descriptor 2 directly: the C stream is muted (see LLVMFuzzerInitialize).
  ::dprintf(STDERR_FILENO, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

bool is_injected_error(const IoError& error) noexcept { return error.os_code() == EIO; }

std::shared_ptr<MemoryFileState> memory_file(Bytes input, const ReadPlan& plan) {
  auto state = std::make_shared<MemoryFileState>();
  state->contents.assign(input.begin(), input.end());
  state->max_read = plan.max_read;
  // The file reports the first entry that matches a read, so the injected failure goes first.
  if (plan.failing_read != 0) state->failing_reads.emplace_back(plan.failing_read, EIO);
  if (plan.interrupt_every != 0) {
    for (std::size_t i = 1; i <= kInterruptedReads; ++i) {
      state->failing_reads.emplace_back(i * plan.interrupt_every, EINTR);
    }
  }
  return state;
}

std::size_t memory_bound(std::size_t size) noexcept {
  // A payload claim up to kExactPayloadLimit bytes gets one block of its size however short the file
  // is. A larger claim starts with a block of kExactPayloadLimit bytes and doubles it only after the
  // file has filled all of it, so no block exceeds twice the bytes the file holds. The read buffer
  // and the probe (which skips through a scratch on the stack) ask for less than either.
  static_assert(ByteInput::kBufferSize <= kExactPayloadLimit);
  return std::max(kExactPayloadLimit, 2 * size);
}

namespace {

// Runs the check over the input three times: whole reads; short reads with interruptions, both chosen
// by the first byte (they must change nothing); and the same with one read failing, chosen among the
// reads of the second run. After each run the largest single allocation must stay within memory_bound.
void run_read_plans(Bytes input) {
  const std::size_t bound = memory_bound(input.size());
  const auto run = [&](const ReadPlan& plan) {
    testing::start_tracking();
    const std::size_t reads = check_input(input, plan);
    FUZZ_CHECK(testing::largest_tracked_request() <= bound);
    testing::stop_tracking();
    return reads;
  };

  run(ReadPlan{});
  const auto first = input.empty() ? 0u : static_cast<unsigned>(input[0]);
  // Reads of a few bytes over a long input cost much and find nothing that a short input would not,
  // so a run makes at most about kMostShortReads of them.
  const std::size_t max_read = std::max(kShortReads[first & 15], input.size() / kMostShortReads);
  ReadPlan plan{.max_read = max_read, .interrupt_every = kInterruptPeriods[(first >> 4) & 3]};
  const std::size_t reads = run(plan);
  FUZZ_CHECK(reads >= 1);
  plan.failing_read = 1 + fnv1a(input) % reads;
  run(plan);
}

}  // namespace
}  // namespace tarn::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each capacity overflow writes a fault report through C's stderr stream, which at thousands of
  // runs a second would bury libFuzzer's own lines. libFuzzer keeps the stream it took at start-up,
  // and the sanitizers and fail() write to descriptor 2, so only the reports go to /dev/null.
  if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn::fuzz::run_read_plans({reinterpret_cast<const std::byte*>(data), size});
  return 0;
}
