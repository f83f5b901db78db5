// Samples stored least significant byte first, turned into the host's byte order in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tarn {

/// Reorders the bytes of `count` elements of T (2 or 4 bytes wide) at `bytes`, stored little-endian,
/// into the host's order; nothing to do on a little-endian host.
template <class T>
void little_endian_to_native(std::byte* bytes, std::size_t count) noexcept {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  if constexpr (std::endian::native != std::endian::little) {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    for (std::size_t i = 0; i < count; ++i) {
      Bits value;
      std::memcpy(&value, bytes + i * sizeof(T), sizeof value);
      value = std::byteswap(value);
      std::memcpy(bytes + i * sizeof(T), &value, sizeof value);
    }
  } else {
    static_cast<void>(bytes);
    static_cast<void>(count);
  }
}

}  // namespace tarn
