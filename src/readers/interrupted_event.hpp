// An event whose reading a signal stopped, kept by its reader so that the next call goes on with it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "byte_input/byte_input.hpp"
#include "readers/sample_payload.hpp"

namespace tarn {

/// The bytes of one event as read_event gathers them: header bytes, then the payload so far.
template <class T, std::size_t MaxHeaderSize>
struct EventSoFar {
  std::array<std::byte, MaxHeaderSize> header;
  std::size_t header_done = 0;  // bytes of `header` filled; counted only on the slow path
  PayloadSoFar<T> payload;
};

/// A read given up for a signal (Ctrl-C at a pipe whose writer paused mid-event) has consumed part
/// of an event. The reader keeps those bytes here and the next read_event takes them up, so the
/// event is decoded from its first byte as if the reading had never stopped; without them it would
/// decode from the middle of the event and make an event of its payload. Works on pipes, which
/// cannot be rewound.
///
/// An interruption leaves the byte input's buffer empty, so a kept event can only be waiting when
/// the next header is not buffered: the common path (header served from the buffer) never looks here.
template <class T, std::size_t MaxHeaderSize>
class InterruptedEvent {
 public:
  using Event = EventSoFar<T, MaxHeaderSize>;

  /// The common path: the header from the buffer alone. False when it is not all buffered; then
  /// read_header must be called.
  template <std::size_t HeaderSize>
  static bool read_buffered_header(ByteInput& input, Event& event) noexcept {
    static_assert(HeaderSize <= MaxHeaderSize);
    return input.read_buffered(std::span<std::byte>(event.header.data(), HeaderSize));
  }

  /// Fills the first `header_size` bytes of event.header, taking up the kept event first if there
  /// is one (its payload, if any, then goes on in event.payload). A read given up for a signal
  /// keeps what was read; any other failure drops it.
  Result<void, IoError> read_header(ByteInput& input, Event& event, std::size_t header_size) {
    if (kept_.header_done != 0) event = std::exchange(kept_, Event());
    if (event.header_done < header_size) {
      std::size_t delivered;
      auto read = input.read_exact_counting({event.header.data() + event.header_done, header_size - event.header_done},
                                            delivered);
      if (!read) {
        event.header_done += delivered;
        keep_if_interrupted(read.error(), event, event.header_done);
        return std::move(read).error();
      }
    }
    return {};
  }

  /// Keeps `event`, whose first `header_done` bytes of header are read, when `error` is a read
  /// given up for a signal; nothing when nothing of it was read.
  void keep_if_interrupted(const IoError& error, Event& event, std::size_t header_done) {
    if (!is_interruption(error) || header_done == 0) return;
    event.header_done = header_done;
    kept_ = std::move(event);
  }

  bool holds_event() const noexcept { return kept_.header_done != 0; }

 private:
  Event kept_;
};

}  // namespace tarn
