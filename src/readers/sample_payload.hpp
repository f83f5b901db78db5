// Reading a payload of little-endian samples straight into its final sample buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "byte_input/byte_input.hpp"
#include "memory/byte_order.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn {

/// Payloads up to this many bytes get one allocation of their exact size. A larger claim may come
/// from a damaged header, so its buffer starts at this size and at most doubles as data arrives:
/// the memory taken never exceeds twice what the file actually delivered, plus this constant.
inline constexpr std::size_t kExactPayloadLimit = std::size_t{1} << 20;

/// Reads `byte_count` bytes (a multiple of sizeof(T)) into a new buffer of byte_count / sizeof(T)
/// samples, with the consumption of one read_exact of byte_count bytes. On little-endian hosts the
/// file bytes are the samples, so this is the only copy they get.
///
/// When memory for the samples runs out, the rest of the payload is still consumed (through the
/// byte input's small scratch, so without memory of its own) before the internal fault "memory
/// allocation of N bytes failed" is raised: the next read then starts at the next event instead
/// of inside this payload, whose bytes would otherwise be read as headers. If the data ends (or a
/// read fails) while skipping, that failure is returned as for any read of the payload.
template <class T>
Result<SampleBuffer<T>, IoError> read_sample_payload(ByteInput& input, std::size_t byte_count) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t total = byte_count / sizeof(T);
  std::size_t capacity = byte_count <= kExactPayloadLimit ? total : kExactPayloadLimit / sizeof(T);
  SampleBuffer<T> buffer;
  std::size_t done = 0;
  for (;;) {
    if (capacity > done && !buffer.try_reserve_exactly(capacity)) {
      buffer = SampleBuffer<T>();  // the memory goes back before the skip and the fault report
      TARN_TRY(input.skip_exact(byte_count - done * sizeof(T)));
      raise_allocation_fault(capacity * sizeof(T));
    }
    TARN_TRY(input.read_exact({buffer.bytes() + done * sizeof(T), (capacity - done) * sizeof(T)}));
    done = capacity;
    if (done == total) break;
    capacity = std::min(total, capacity * 2);
  }
  buffer.set_count(total);
  little_endian_to_native<T>(buffer.bytes(), total);
  return buffer;
}

}  // namespace tarn
