// Entry points of the reader fuzzers: every input read as a whole file under three read plans.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "support/allocation_control.hpp"

namespace tarn::fuzz {
namespace {

// Lengths below a header, around the header sizes, and around the read buffer (where reads bypass it).
constexpr std::size_t kShortReads[16] = {1, 2, 3, 5, 7, 11, 23, 24, 27, 28, 100, 4095, 4096, 8191, 8192, 8193};
constexpr std::size_t kInterruptPeriods[4] = {0, 1, 2, 5};

std::uint64_t fnv1a(Bytes input) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::byte b : input) hash = (hash ^ static_cast<std::uint64_t>(b)) * 0x100000001b3;
  return hash;
}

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
  const ReadPlan plan{.max_read = short_read_size(kShortReads[first & 15], input.size()),
                      .interrupt_every = kInterruptPeriods[(first >> 4) & 3]};
  const std::size_t reads = run(plan);
  FUZZ_CHECK(reads >= 1);
  ReadPlan failing = plan;
  failing.failing_read = 1 + fnv1a(input) % reads;
  run(failing);
}

}  // namespace
}  // namespace tarn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn::fuzz::run_read_plans({reinterpret_cast<const std::byte*>(data), size});
  return 0;
}
