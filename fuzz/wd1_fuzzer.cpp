// Fuzz target: arbitrary bytes read as a whole WD1 file, event by event, against the format model.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "byte_input/byte_input.hpp"
#include "support/memory_file.hpp"
#include "fuzz_support.hpp"
#include "wd1_reader/wd1_reader.hpp"

namespace tarn::fuzz {
namespace {

/// Checks an event against the bytes of its place in the file.
void check_event(Bytes file, const Wd1Event& event, const Step& step) {
  const model::Wd1Model words(file);
  FUZZ_CHECK(event.event_size == words.word(step.header, 0));
  FUZZ_CHECK(event.board_id == words.word(step.header, 1));
  FUZZ_CHECK(event.pattern == words.word(step.header, 2));
  FUZZ_CHECK(event.board_channel == words.word(step.header, 3));
  FUZZ_CHECK(event.event_counter == words.word(step.header, 4));
  FUZZ_CHECK(event.timestamp == words.word(step.header, 5));
  FUZZ_CHECK(event.data.size() == step.payload_bytes / 2);
  FUZZ_CHECK(samples_match(event.data, file.data() + step.header + model::kWd1HeaderSize));
}

}  // namespace

std::size_t check_input(Bytes input, const ReadPlan& plan) {
  auto state = memory_file(input, plan);
  Wd1Reader reader(ByteInput::over(std::make_unique<MemoryFile>(state)));
  model::Wd1Model file_model(input);
  const auto check = [input](const Wd1Event& event, const Step& step) { check_event(input, event, step); };
  if (follow_model(reader, file_model, check, plan)) {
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
