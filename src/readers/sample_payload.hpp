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

/// What a payload read has gathered so far: nothing at the start of an event; after a read given
/// up for a signal, the buffer and the count of its bytes that hold the payload's first bytes.
template <class T>
struct PayloadSoFar {
  SampleBuffer<T> buffer;
  std::size_t done_bytes = 0;
};

/// Reads `byte_count` bytes (a multiple of sizeof(T)) into a new buffer of byte_count / sizeof(T)
/// samples, with the consumption of one read_exact of byte_count bytes. On little-endian hosts the
/// file bytes are the samples, so this is the only copy they get.
///
/// Goes on from what `so_far` holds. A failed read leaves in `so_far` every byte delivered before
/// it, so that a read given up for a signal can be taken up again with the same `so_far`.
///
/// When memory for the samples runs out, the rest of the payload is still consumed (through the
/// byte input's small scratch, so without memory of its own) before the internal fault "memory
/// allocation of N bytes failed" is raised: the next read then starts at the next event instead
/// of inside this payload, whose bytes would otherwise be read as headers. If the data ends (or a
/// read fails) while skipping, that failure is returned as for any read of the payload.
template <class T>
Result<SampleBuffer<T>, IoError> read_sample_payload(ByteInput& input, std::size_t byte_count, PayloadSoFar<T>& so_far) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t total = byte_count / sizeof(T);
  SampleBuffer<T>& buffer = so_far.buffer;
  std::size_t& done = so_far.done_bytes;
  // Taken up again: the buffer already has the room of the read that stopped.
  std::size_t capacity = buffer.capacity() != 0 ? buffer.capacity()
                         : byte_count <= kExactPayloadLimit ? total
                                                            : kExactPayloadLimit / sizeof(T);
  for (;;) {
    if (capacity > buffer.capacity() && !buffer.try_reserve_exactly(capacity)) {
      const std::size_t skip = byte_count - done;
      buffer = SampleBuffer<T>();  // the memory goes back before the skip and the fault report
      done = 0;
      TARN_TRY(input.skip_exact(skip));
      raise_allocation_fault(capacity * sizeof(T));
    }
    std::size_t delivered;
    if (auto read = input.read_exact_counting({buffer.bytes() + done, capacity * sizeof(T) - done}, delivered); !read) {
      done += delivered;
      return std::move(read).error();
    }
    done = capacity * sizeof(T);
    if (capacity == total) break;
    capacity = std::min(total, capacity * 2);
  }
  done = 0;
  buffer.set_count(total);
  little_endian_to_native<T>(buffer.bytes(), total);
  return std::move(buffer);
}

}  // namespace tarn
