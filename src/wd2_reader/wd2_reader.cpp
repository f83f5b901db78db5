// WD2 channel probe and event decoding.
#include "wd2_reader/wd2_reader.hpp"

#include <array>
#include <optional>

#include "formats/format_rules.hpp"
#include "readers/sample_payload.hpp"
#include "internal_fault/internal_fault.hpp"

namespace tarn {
namespace {

struct HeaderFields {
  std::uint32_t counter;
  std::uint64_t timestamp;  // passed through; the probe ignores it
  std::uint32_t samples;
  std::uint64_t sampling_period;
  std::uint32_t channel_field;  // only in the multi-channel layout
};

HeaderFields decode_header(const std::byte* header, bool with_channel_field) noexcept {
  return HeaderFields{load_u32_le(header), load_u64_le(header + 4), load_u32_le(header + 12), load_u64_le(header + 16),
                      with_channel_field ? load_u32_le(header + 24) : 0};
}

/// Reads one header of the given layout; one exact read consumes what the field-by-field reads would.
Result<HeaderFields, IoError> read_header(ByteInput& input, bool with_channel_field) {
  std::array<std::byte, Wd2Reader::kMultiChannelHeaderSize> header;
  // One call per layout, so that each copy from the buffer has a constant size and is inlined.
  TARN_TRY(with_channel_field ? input.read_exact({header.data(), Wd2Reader::kMultiChannelHeaderSize})
                              : input.read_exact({header.data(), Wd2Reader::kSingleChannelHeaderSize}));
  return decode_header(header.data(), with_channel_field);
}

/// The probe's test: consecutive counters (modulo 2^32), equal sample counts and sampling periods.
bool headers_follow(const HeaderFields& first, const HeaderFields& second) noexcept {
  return second.counter == static_cast<std::uint32_t>(first.counter + 1) && second.samples == first.samples &&
         second.sampling_period == first.sampling_period;
}

/// The answer "no" for a failed read, except that a read given up after an interruption ends the
/// probe with its error (the caller's signal handling asked for that).
Result<bool, IoError> no_unless_interrupted(IoError error) {
  if (is_interruption(error)) return error;
  return false;
}

/// Whether the file's start reads as two consecutive single-channel events. Taken only where the
/// multi-channel probe refused the file: there a single-channel file's first sample has been read
/// as a channel count, which for any ordinary sample value claims an impossible payload. Every
/// other failure here just means "no"; the caller then gives the multi-channel probe's own outcome.
Result<bool, IoError> reads_as_single_channel(ByteInput& input) {
  if (auto rewound = input.rewind(); !rewound) return no_unless_interrupted(std::move(rewound).error());
  auto first = read_header(input, false);
  if (!first) return no_unless_interrupted(std::move(first).error());
  const std::uint64_t payload = std::uint64_t{first->samples} * 4;
  if (payload >= kPayloadByteLimit) return false;
  if (auto skipped = input.skip_exact(payload); !skipped) return no_unless_interrupted(std::move(skipped).error());
  auto second = read_header(input, false);
  if (!second) return no_unless_interrupted(std::move(second).error());
  return headers_follow(*first, *second);
}

}  // namespace

Result<Wd2Reader, IoError> Wd2Reader::probe(ByteInput input) {
  TARN_TRY_ASSIGN(const std::optional<std::int32_t> channel_count, probe_channel_count(input));
  if (!channel_count) raise_internal_fault("capacity overflow");
  return Wd2Reader(std::move(input), *channel_count);
}

Result<std::optional<std::int32_t>, IoError> Wd2Reader::probe_channel_count(ByteInput& input) {
  // First header in the multi-channel layout: A, timestamp (ignored), B, C, D.
  TARN_TRY_ASSIGN(const HeaderFields first, read_header(input, true));

  // First payload of B x D x 4 bytes. B x D fits 64 bits; products of 2^32 bytes or more are
  // refused like those from 2^31 on rather than taken modulo 2^32, since they cannot be a length.
  const std::uint64_t sample_values = std::uint64_t{first.samples} * first.channel_field;
  const bool payload_overflows = sample_values >= kPayloadByteLimit / 4;
  std::optional<IoError> failure;
  std::optional<HeaderFields> second;
  if (!payload_overflows) {
    // Read through a small scratch: the bytes are only skipped, so no block of the claimed size is taken.
    if (auto skipped = input.skip_exact(sample_values * 4); !skipped) {
      failure = std::move(skipped).error();
    } else if (auto next = read_header(input, true); !next) {
      failure = std::move(next).error();
    } else {
      second = *next;
    }
  }

  // Refused by its own reading (impossible length, or too short): accept the file only if its
  // headers confirm the single-channel layout; otherwise keep the refusal as it was.
  if (payload_overflows || (failure && is_end_of_data(*failure))) {
    TARN_TRY_ASSIGN(const bool single_channel, reads_as_single_channel(input));
    if (single_channel) {
      TARN_TRY(input.rewind());
      return 1;
    }
    if (payload_overflows) return std::nullopt;
  }
  if (failure) return std::move(*failure);

  // Decide: D (as signed) when the second header follows the first with the same channel field.
  const bool multi_channel = headers_follow(first, *second) && second->channel_field == first.channel_field;
  const std::int32_t channel_count = multi_channel ? static_cast<std::int32_t>(first.channel_field) : 1;
  TARN_TRY(input.rewind());
  return channel_count;
}

std::optional<std::uint64_t> Wd2Reader::probe_extent(std::span<const std::byte> start) noexcept {
  if (start.size() < kMultiChannelHeaderSize) return std::nullopt;
  const HeaderFields first = decode_header(start.data(), true);
  const std::uint64_t sample_values = std::uint64_t{first.samples} * first.channel_field;
  // The multi-channel reading: first header, payload, second header. Once that much is there it
  // cannot end short, so the single-channel mend is not taken.
  if (sample_values < kPayloadByteLimit / 4) return 2 * kMultiChannelHeaderSize + sample_values * 4;
  // An impossible first payload: the mend alone decides, from two single-channel headers and the
  // payload between them, or faults at once when that payload is impossible too.
  const std::uint64_t single_payload = std::uint64_t{first.samples} * 4;
  if (single_payload < kPayloadByteLimit) return 2 * kSingleChannelHeaderSize + single_payload;
  return kMultiChannelHeaderSize;
}

ReadOutcome<Wd2Event> Wd2Reader::read_event() {
  const bool multi_channel = channel_count_ >= 2;
  Interrupted::Event event;
  // One call per layout, so that each copy from the buffer has a constant size and is inlined.
  const bool buffered = multi_channel ? Interrupted::read_buffered_header<kMultiChannelHeaderSize>(input_, event)
                                      : Interrupted::read_buffered_header<kSingleChannelHeaderSize>(input_, event);
  if (!buffered) [[unlikely]] return read_event_unbuffered();
  return read_rest_of_event(event);
}

ReadOutcome<Wd2Event> Wd2Reader::read_event_unbuffered() {
  // Apart from the common path, so that its event's address never escapes there.
  Interrupted::Event event;
  const std::size_t header_size = channel_count_ >= 2 ? kMultiChannelHeaderSize : kSingleChannelHeaderSize;
  if (auto read = interrupted_.read_header(input_, event, header_size); !read) {
    if (is_end_of_data(read.error())) return NoMoreEvents{};
    return std::move(read).error();
  }
  return read_rest_of_event(event);
}

inline ReadOutcome<Wd2Event> Wd2Reader::read_rest_of_event(Interrupted::Event& event) {
  const bool multi_channel = channel_count_ >= 2;
  const HeaderFields header = decode_header(event.header.data(), multi_channel);
  const std::int32_t channels = multi_channel ? static_cast<std::int32_t>(header.channel_field) : channel_count_;

  const std::optional<std::uint32_t> sample_values = wd2_payload_values(header.samples, channel_count_);
  if (!sample_values) raise_internal_fault("capacity overflow");

  auto data = read_sample_payload<float>(input_, std::size_t{*sample_values} * 4, event.payload);
  if (!data) {
    interrupted_.keep_if_interrupted(data.error(), event,
                                     multi_channel ? kMultiChannelHeaderSize : kSingleChannelHeaderSize);
    if (is_end_of_data(data.error())) return NoMoreEvents{};
    return std::move(data).error();
  }
  return Wd2Event{header.counter, header.timestamp, header.samples, header.sampling_period, channels, std::move(*data)};
}

}  // namespace tarn
