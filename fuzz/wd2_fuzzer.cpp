// Fuzz target: arbitrary bytes as a whole WD2 file: the channel probe, then every event, against the format model.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "byte_input/byte_input.hpp"
#include "support/memory_file.hpp"
#include "fuzz_support.hpp"
#include "support/allocation_control.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::fuzz {
namespace {

constexpr std::size_t kSingleHeader = model::kWd2SingleHeaderSize;
constexpr std::size_t kMultiHeader = model::kWd2MultiHeaderSize;
using model::kPayloadLimit;

/// The probe's test on two headers: consecutive counters (mod 2^32), equal samples and sampling periods.
bool headers_follow(Bytes file, std::size_t first, std::size_t second) noexcept {
  return u32_at(file, second) == static_cast<std::uint32_t>(u32_at(file, first) + 1) &&
         u32_at(file, second + 12) == u32_at(file, first + 12) && u64_at(file, second + 16) == u64_at(file, first + 16);
}

/// What the probe must conclude from the bytes: a channel count, or which refusal.
struct ProbeVerdict {
  enum class Kind { kChannels, kCapacityOverflow, kEndOfData };
  Kind kind;
  std::int32_t channel_count = 0;
};

ProbeVerdict expected_probe(Bytes file) {
  const auto fits = [&](std::uint64_t end) { return end <= file.size(); };
  // The first two headers read in the multi-channel layout, the first payload B x D x 4 bytes long.
  ProbeVerdict refusal{ProbeVerdict::Kind::kEndOfData};
  if (fits(kMultiHeader)) {
    const std::uint64_t sample_values = std::uint64_t{u32_at(file, 12)} * u32_at(file, 24);
    if (sample_values >= kPayloadLimit / 4) {
      refusal = {ProbeVerdict::Kind::kCapacityOverflow};
    } else if (const std::uint64_t second = kMultiHeader + sample_values * 4; fits(second + kMultiHeader)) {
      const bool same_channels = u32_at(file, second + 24) == u32_at(file, 24);
      const bool multi_channel = headers_follow(file, 0, second) && same_channels;
      return {ProbeVerdict::Kind::kChannels, multi_channel ? static_cast<std::int32_t>(u32_at(file, 24)) : 1};
    }
  }
  // Refused that way: still a single-channel file when its first two headers say so.
  if (fits(kSingleHeader)) {
    const std::uint64_t payload = std::uint64_t{u32_at(file, 12)} * 4;
    const std::uint64_t second = kSingleHeader + payload;
    if (payload < kPayloadLimit && fits(second + kSingleHeader) && headers_follow(file, 0, second)) {
      return {ProbeVerdict::Kind::kChannels, 1};
    }
  }
  return refusal;
}

/// Checks an event against the bytes of its place in the file, as `reader_model` lays the file out.
void check_event(Bytes file, const model::Wd2Model& reader_model, const Wd2Event& event, const Step& step) {
  FUZZ_CHECK(event.event_counter == u32_at(file, step.header));
  FUZZ_CHECK(event.timestamp == u64_at(file, step.header + 4));
  FUZZ_CHECK(event.samples == u32_at(file, step.header + 12));
  FUZZ_CHECK(event.sampling_period == u64_at(file, step.header + 16));
  FUZZ_CHECK(event.channels == reader_model.channels(step.header));
  FUZZ_CHECK(event.data.size() * 4 == step.payload_bytes);
  FUZZ_CHECK(samples_match(event.data, file.data() + step.header + reader_model.header_size()));
}

/// Runs the probe and checks its outcome; the reader when it succeeded.
std::optional<Wd2Reader> probe_checked(Bytes input, const std::shared_ptr<MemoryFileState>& state,
                                       const ReadPlan& plan) {
  const ProbeVerdict expected = expected_probe(input);
  std::optional<Wd2Reader> reader;
  std::optional<ProbeVerdict::Kind> refusal;
  try {
    auto probed = Wd2Reader::probe(ByteInput::over(std::make_unique<MemoryFile>(state)));
    if (probed) {
      reader.emplace(std::move(*probed));
    } else if (is_end_of_data(probed.error())) {
      refusal = ProbeVerdict::Kind::kEndOfData;
    } else {
      FUZZ_CHECK(plan.injects_error() && is_injected_error(probed.error()));
    }
  } catch (const InternalFault& fault) {
    FUZZ_CHECK(fault.message() == "capacity overflow");
    refusal = ProbeVerdict::Kind::kCapacityOverflow;
  }
  // The first payload is skipped through a fixed scratch: nothing of its claimed size is taken.
  FUZZ_CHECK(testing::largest_tracked_request() <= ByteInput::kBufferSize);

  if (reader) {
    FUZZ_CHECK(expected.kind == ProbeVerdict::Kind::kChannels);
    FUZZ_CHECK(reader->channel_count() == expected.channel_count);
    return reader;
  }
  FUZZ_CHECK(state->closed);  // released before the error or the fault left the probe
  // A failing read can turn any verdict into a refusal; without one the refusal is the model's.
  if (!plan.injects_error()) FUZZ_CHECK(refusal == expected.kind);
  return std::nullopt;
}

}  // namespace

std::size_t check_input(Bytes input, const ReadPlan& plan) {
  auto state = memory_file(input, plan);
  auto reader = probe_checked(input, state, plan);
  if (!reader) return state->reads;

  model::Wd2Model file_model(input, reader->channel_count());
  const auto check = [input, &file_model](const Wd2Event& event, const Step& step) {
    check_event(input, file_model, event, step);
  };
  // A probe that got through made none of the failing read, so the events must meet it.
  FUZZ_CHECK(follow_model(*reader, file_model, check, plan) == plan.injects_error());
  if (plan.injects_error()) {
    // The reader reads on from wherever the failed read left it; every event or fault consumes a header.
    for (std::size_t calls = 0;; ++calls) {
      FUZZ_CHECK(calls <= input.size() / kSingleHeader);
      auto observed = observe(*reader);
      if (std::holds_alternative<NoMoreEvents>(observed)) break;
      FUZZ_CHECK(!std::holds_alternative<IoError>(observed));
      if (auto* event = std::get_if<Wd2Event>(&observed)) {
        FUZZ_CHECK(static_cast<std::int64_t>(event->data.size()) ==
                   std::int64_t{event->samples} * reader->channel_count());
      }
    }
  }
  return state->reads;
}

}  // namespace tarn::fuzz
