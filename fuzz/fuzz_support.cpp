// In-memory files for read plans, memory bound and failure reporting, shared by the fuzz targets.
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

// Only the early reads are interrupted: the file scans this list on every read.
constexpr std::size_t kInterruptedReads = 32;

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

std::size_t short_read_size(std::size_t wanted, std::size_t input_size) noexcept {
  // Reads of a few bytes over a long input cost much and find nothing that a short input would not,
  // so a run makes at most about kMostShortReads of them.
  constexpr std::size_t kMostShortReads = 512;
  return std::max(wanted, input_size / kMostShortReads);
}

}  // namespace tarn::fuzz

// Every target's, with fuzz_support.cpp linked into each.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each capacity overflow writes a fault report through C's stderr stream, which at thousands of
  // runs a second would bury libFuzzer's own lines. libFuzzer keeps the stream it took at start-up,
  // and the sanitizers and fail() write to descriptor 2, so only the reports go to /dev/null.
  if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  return 0;
}
