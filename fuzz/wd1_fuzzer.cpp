// Fuzz target: arbitrary bytes read as a whole WD1 file, event by event, against a direct model.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "byte_input/byte_input.hpp"
#include "support/memory_file.hpp"
#include "fuzz_support.hpp"
#include "wd1_reader/wd1_reader.hpp"

namespace tarn::fuzz {
namespace {

constexpr std::size_t kHeaderSize = 24;

/// Where each event of the file lies, worked out from the bytes alone, with no buffering involved.
class Wd1Model {
 public:
  explicit Wd1Model(Bytes file) noexcept : file_(file) {}

  Step next() noexcept {
    if (file_.size() - offset_ < kHeaderSize) return {Step::Kind::kEnd};
    const std::size_t header = offset_;
    offset_ += kHeaderSize;
    // event_size - 24 wraps in 32 bits; an odd length loses its last byte to the next header.
    const auto declared = static_cast<std::int32_t>(u32_at(file_, header) - std::uint32_t{kHeaderSize});
    const std::int32_t payload = declared / 2 * 2;
    if (payload < 0) return {Step::Kind::kCapacityOverflow, header};
    const auto payload_bytes = static_cast<std::size_t>(payload);
    if (file_.size() - offset_ < payload_bytes) return {Step::Kind::kEnd};
    offset_ += payload_bytes;
    return {Step::Kind::kEvent, header, payload_bytes};
  }

  void check_event(const Wd1Event& event, const Step& step) const {
    const auto word = [&](std::size_t i) { return static_cast<std::int32_t>(u32_at(file_, step.header + 4 * i)); };
    FUZZ_CHECK(event.event_size == word(0));
    FUZZ_CHECK(event.board_id == word(1));
    FUZZ_CHECK(event.pattern == word(2));
    FUZZ_CHECK(event.board_channel == word(3));
    FUZZ_CHECK(event.event_counter == word(4));
    FUZZ_CHECK(event.timestamp == word(5));
    FUZZ_CHECK(event.data.size() == step.payload_bytes / 2);
    FUZZ_CHECK(samples_match(event.data, file_.data() + step.header + kHeaderSize));
  }

 private:
  Bytes file_;
  std::size_t offset_ = 0;
};

}  // namespace

std::size_t check_input(Bytes input, const ReadPlan& plan) {
  auto state = memory_file(input, plan);
  Wd1Reader reader(ByteInput::over(std::make_unique<MemoryFile>(state)));
  Wd1Model model(input);
  if (follow_model(reader, model, plan)) {
    // An error other than the end of the data finishes the reader for good, without further reads.
    const std::size_t reads = state->reads;
    FUZZ_CHECK(reader.finished());
    FUZZ_CHECK(std::holds_alternative<NoMoreEvents>(observe(reader)));
    FUZZ_CHECK(state->reads == reads);
  } else {
    // The failing read lies within the reads this plan makes, so it cannot go unreported.
    FUZZ_CHECK(!plan.injects_error());
  }
  return state->reads;
}

}  // namespace tarn::fuzz
