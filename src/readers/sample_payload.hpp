// Reading a payload of little-endian samples straight into its final sample buffer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "byte_input/byte_input.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn {

/// Payloads up to this many bytes get one allocation of their exact size. A larger claim may come
/// from a damaged header, so its buffer starts at this size and at most doubles as data arrives:
/// the memory taken never exceeds twice what the file actually delivered, plus this constant.
inline constexpr std::size_t kExactPayloadLimit = std::size_t{1} << 20;

/// Reads `byte_count` bytes (a multiple of sizeof(T)) into a new buffer of byte_count / sizeof(T)
/// samples, with the consumption of one read_exact of byte_count bytes. On little-endian hosts the
/// file bytes are the samples, so this is the only copy they get.
template <class T>
Result<SampleBuffer<T>, IoError> read_sample_payload(ByteInput& input, std::size_t byte_count) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t total = byte_count / sizeof(T);
  std::size_t capacity = byte_count <= kExactPayloadLimit ? total : kExactPayloadLimit / sizeof(T);
  auto buffer = SampleBuffer<T>::with_capacity(capacity);
  std::size_t done = 0;
  for (;;) {
    TARN_TRY(input.read_exact({buffer.bytes() + done * sizeof(T), (capacity - done) * sizeof(T)}));
    done = capacity;
    if (done == total) break;
    capacity = std::min(total, capacity * 2);
    buffer.reserve_exactly(capacity);
  }
  buffer.set_count(total);
  if constexpr (std::endian::native != std::endian::little) {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    for (std::size_t i = 0; i < total; ++i) {
      std::byte* at = buffer.bytes() + i * sizeof(T);
      Bits value = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) value |= static_cast<Bits>(static_cast<Bits>(at[b]) << (8 * b));
      std::memcpy(at, &value, sizeof value);
    }
  }
  return buffer;
}

}  // namespace tarn
