// The framing rules of both formats as pure functions of header fields: how long a payload is,
// and when a header claims a length no payload can have. Shared by the event readers and the bulk decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarn {

/// Payload lengths must fit a signed 32-bit byte count.
inline constexpr std::uint64_t kPayloadByteLimit = std::uint64_t{1} << 31;

inline constexpr std::size_t kWd1HeaderSize = 24;
inline constexpr std::size_t kWd2SingleChannelHeaderSize = 24;
inline constexpr std::size_t kWd2MultiChannelHeaderSize = 28;

/// WD1: the payload bytes that follow a header with this `event_size`, or nothing when the length
/// comes out negative (the damage a reader reports as "capacity overflow"). The declared length
/// event_size - 24 wraps in 32 bits and is rounded toward zero to whole samples.
constexpr std::optional<std::uint32_t> wd1_payload_bytes(std::int32_t event_size) noexcept {
  const auto declared = static_cast<std::int32_t>(static_cast<std::uint32_t>(event_size) - kWd1HeaderSize);
  const std::int32_t payload = declared / 2 * 2;
  if (payload < 0) return std::nullopt;
  return static_cast<std::uint32_t>(payload);
}

/// WD2: the sample values (samples x channel_count) of one event's payload, or nothing when the
/// payload would be negative or 2^31 bytes or more. Computed exactly in 64 bits, so products that
/// 32-bit arithmetic would wrap are refused too.
constexpr std::optional<std::uint32_t> wd2_payload_values(std::uint32_t samples, std::int32_t channel_count) noexcept {
  const std::int64_t values = std::int64_t{samples} * channel_count;
  if (values < 0 || values >= static_cast<std::int64_t>(kPayloadByteLimit / 4)) return std::nullopt;
  return static_cast<std::uint32_t>(values);
}

/// WD2: whether a file of this channel count has the multi-channel layout (28-byte headers).
constexpr bool wd2_multi_channel(std::int32_t channel_count) noexcept { return channel_count >= 2; }

}  // namespace tarn
