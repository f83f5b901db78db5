// How each layout frames its events: a header read from bytes, its payload length by the format's
// rules, and its fields stored into a batch's row. Shared by the file decoder and the push decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>

#include "bulk/bulk_decoder.hpp"
#include "byte_input/byte_input.hpp"
#include "formats/format_rules.hpp"

namespace tarn::bulk {

/// WD1: six signed 32-bit words; the first sizes the payload.
struct Wd1Framing {
  static constexpr std::size_t kHeaderSize = kWd1HeaderSize;
  using Sample = std::uint16_t;
  struct Header {
    std::array<std::uint32_t, 6> words;
  };
  static std::optional<std::uint32_t> frame(const std::byte* bytes, std::int32_t, Header& header) noexcept {
    for (std::size_t i = 0; i < 6; ++i) header.words[i] = load_u32_le(bytes + 4 * i);
    return wd1_payload_bytes(static_cast<std::int32_t>(header.words[0]));
  }
  struct Rows {
    std::array<std::uint32_t*, 6> fields;
  };
  static Rows rows_of(EventBatch& batch) noexcept {
    Rows rows;
    for (std::size_t i = 0; i < 6; ++i) rows.fields[i] = batch.headers[i].as<std::uint32_t>();
    return rows;
  }
  static void store(const Rows& rows, std::size_t at, const Header& header) noexcept {
    for (std::size_t i = 0; i < 6; ++i) rows.fields[i][at] = header.words[i];
  }
  /// The word the payload length follows from: headers equal in it frame equal payloads.
  static std::uint32_t size_word(const std::byte* bytes) noexcept { return load_u32_le(bytes); }
  static void copy(const std::byte* bytes, std::int32_t, const Rows& rows, std::size_t at) noexcept {
    for (std::size_t i = 0; i < 6; ++i) rows.fields[i][at] = load_u32_le(bytes + 4 * i);
  }
};

/// WD2 in one of its two layouts; the payload length follows the file's channel count, never the
/// event's own channel field.
template <bool kMultiChannel>
struct Wd2Framing {
  static constexpr std::size_t kHeaderSize = kMultiChannel ? kWd2MultiChannelHeaderSize : kWd2SingleChannelHeaderSize;
  using Sample = float;
  struct Header {
    std::uint32_t counter;
    std::uint64_t timestamp;
    std::uint32_t samples;
    std::uint64_t sampling_period;
    std::int32_t channels;
  };
  static std::optional<std::uint32_t> frame(const std::byte* bytes, std::int32_t channel_count,
                                            Header& header) noexcept {
    header.counter = load_u32_le(bytes);
    header.timestamp = load_u64_le(bytes + 4);
    header.samples = load_u32_le(bytes + 12);
    header.sampling_period = load_u64_le(bytes + 16);
    header.channels = kMultiChannel ? static_cast<std::int32_t>(load_u32_le(bytes + 24)) : channel_count;
    const auto values = wd2_payload_values(header.samples, channel_count);
    if (!values) return std::nullopt;
    return *values * 4;
  }
  struct Rows {
    std::uint32_t* counter;
    std::uint64_t* timestamp;
    std::uint32_t* samples;
    std::uint64_t* sampling_period;
    std::int32_t* channels;
  };
  static Rows rows_of(EventBatch& batch) noexcept {
    return {batch.headers[0].as<std::uint32_t>(), batch.headers[1].as<std::uint64_t>(),
            batch.headers[2].as<std::uint32_t>(), batch.headers[3].as<std::uint64_t>(),
            batch.headers[4].as<std::int32_t>()};
  }
  static void store(const Rows& rows, std::size_t at, const Header& header) noexcept {
    rows.counter[at] = header.counter;
    rows.timestamp[at] = header.timestamp;
    rows.samples[at] = header.samples;
    rows.sampling_period[at] = header.sampling_period;
    rows.channels[at] = header.channels;
  }
  static std::uint32_t size_word(const std::byte* bytes) noexcept { return load_u32_le(bytes + 12); }
  static void copy(const std::byte* bytes, std::int32_t channel_count, const Rows& rows, std::size_t at) noexcept {
    rows.counter[at] = load_u32_le(bytes);
    rows.timestamp[at] = load_u64_le(bytes + 4);
    rows.samples[at] = load_u32_le(bytes + 12);
    rows.sampling_period[at] = load_u64_le(bytes + 16);
    rows.channels[at] = kMultiChannel ? static_cast<std::int32_t>(load_u32_le(bytes + 24)) : channel_count;
  }
};

template <std::size_t N>
inline std::size_t sum(const std::array<std::size_t, N>& widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

/// Bytes a kept event takes in a batch besides its samples: its header fields and its offset.
inline std::size_t row_bytes_of(const Layout& layout) {
  return (layout.format == Format::kWd1 ? sum(kWd1FieldWidths) : sum(kWd2FieldWidths)) + sizeof(std::int64_t);
}

/// Ends an event taken one at a time (the careful path of either decoder): its samples already
/// copied and in native order after the batch's values, up to `values_end`; its row and offset
/// written, every column's size set.
/// The first event of another length than those before it ends the batch's uniform form.
template <class Framing>
void append_event(EventBatch& batch, const typename Framing::Header& header, std::size_t values_end) {
  const std::size_t at = batch.events;
  if (batch.uniform) {
    const std::size_t count = values_end - batch.values.size();
    if (at == 0) {
      batch.width = count;
    } else if (count != batch.width) {
      batch.materialise_offsets();
    }
  }
  batch.values.set_size(values_end);
  if (at >= batch.row_capacity()) batch.reserve_rows(at + 1);
  Framing::store(Framing::rows_of(batch), at, header);
  if (!batch.uniform) batch.offsets.as<std::int64_t>()[at + 1] = static_cast<std::int64_t>(values_end);
  batch.set_rows(at + 1, values_end);
}

/// Calls `body` with the framing of the layout, as a value of its type.
template <class Body>
auto with_framing(const Layout& layout, Body&& body) {
  if (layout.format == Format::kWd1) return body(Wd1Framing{});
  if (wd2_multi_channel(layout.channel_count)) return body(Wd2Framing<true>{});
  return body(Wd2Framing<false>{});
}

}  // namespace tarn::bulk
