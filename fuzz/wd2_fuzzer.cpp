// Fuzz target: arbitrary bytes as a whole WD2 file: the channel probe, then every event, against a direct model.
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

constexpr std::size_t kSingleHeader = Wd2Reader::kSingleChannelHeaderSize;
constexpr std::size_t kMultiHeader = Wd2Reader::kMultiChannelHeaderSize;
// Payloads must fit a signed 32-bit byte count.
constexpr std::uint64_t kPayloadLimit = std::uint64_t{1} << 31;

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

/// Where each event of the file lies for a given channel count, worked out from the bytes alone.
class Wd2Model {
 public:
  Wd2Model(Bytes file, std::int32_t channel_count) noexcept : file_(file), channel_count_(channel_count) {}

  Step next() noexcept {
    if (file_.size() - offset_ < header_size()) return {Step::Kind::kEnd};
    const std::size_t header = offset_;
    offset_ += header_size();
    const std::int64_t sample_values = std::int64_t{u32_at(file_, header + 12)} * channel_count_;
    if (sample_values < 0 || sample_values >= static_cast<std::int64_t>(kPayloadLimit / 4)) {
      return {Step::Kind::kCapacityOverflow, header};
    }
    const auto payload_bytes = static_cast<std::size_t>(sample_values) * 4;
    if (file_.size() - offset_ < payload_bytes) return {Step::Kind::kEnd};
    offset_ += payload_bytes;
    return {Step::Kind::kEvent, header, payload_bytes};
  }

  void check_event(const Wd2Event& event, const Step& step) const {
    FUZZ_CHECK(event.event_counter == u32_at(file_, step.header));
    FUZZ_CHECK(event.timestamp == u64_at(file_, step.header + 4));
    FUZZ_CHECK(event.samples == u32_at(file_, step.header + 12));
    FUZZ_CHECK(event.sampling_period == u64_at(file_, step.header + 16));
    // The event's own field exists in the multi-channel layout only.
    const std::int32_t channels =
        multi_channel() ? static_cast<std::int32_t>(u32_at(file_, step.header + 24)) : channel_count_;
    FUZZ_CHECK(event.channels == channels);
    FUZZ_CHECK(event.data.size() * 4 == step.payload_bytes);
    FUZZ_CHECK(samples_match(event.data, file_.data() + step.header + header_size()));
  }

 private:
  bool multi_channel() const noexcept { return channel_count_ >= 2; }
  std::size_t header_size() const noexcept { return multi_channel() ? kMultiHeader : kSingleHeader; }

  Bytes file_;
  std::int32_t channel_count_;
  std::size_t offset_ = 0;
};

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

  Wd2Model model(input, reader->channel_count());
  // A probe that got through made none of the failing read, so the events must meet it.
  FUZZ_CHECK(follow_model(*reader, model, plan) == plan.injects_error());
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
