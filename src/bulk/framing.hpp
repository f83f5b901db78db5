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
  static void store(EventBatch& batch, std::size_t at, const Header& header) noexcept {
    for (std::size_t i = 0; i < 6; ++i) batch.headers[i].as<std::uint32_t>()[at] = header.words[i];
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
  static void store(EventBatch& batch, std::size_t at, const Header& header) noexcept {
    batch.headers[0].as<std::uint32_t>()[at] = header.counter;
    batch.headers[1].as<std::uint64_t>()[at] = header.timestamp;
    batch.headers[2].as<std::uint32_t>()[at] = header.samples;
    batch.headers[3].as<std::uint64_t>()[at] = header.sampling_period;
    batch.headers[4].as<std::int32_t>()[at] = header.channels;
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

/// Calls `body` with the framing of the layout, as a value of its type.
template <class Body>
auto with_framing(const Layout& layout, Body&& body) {
  if (layout.format == Format::kWd1) return body(Wd1Framing{});
  if (wd2_multi_channel(layout.channel_count)) return body(Wd2Framing<true>{});
  return body(Wd2Framing<false>{});
}

}  // namespace tarn::bulk
