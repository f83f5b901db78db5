// WD1 events: a 24-byte header of six signed 32-bit words, then 16-bit samples.
#pragma once

#include <cstdint>

#include "byte_input/byte_input.hpp"
#include "readers/interrupted_event.hpp"
#include "readers/read_outcome.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn {

struct Wd1Event {
  std::int32_t event_size;
  std::int32_t board_id;
  std::int32_t pattern;
  std::int32_t board_channel;
  std::int32_t event_counter;
  std::int32_t timestamp;
  SampleBuffer<std::uint16_t> data;
};

/// Decodes WD1 events one at a time. Move-only, like the ByteInput it owns.
class Wd1Reader {
 public:
  static constexpr std::size_t kHeaderSize = 24;

  /// Takes the input over; reads nothing.
  explicit Wd1Reader(ByteInput input) noexcept : input_(std::move(input)) {}

  /// The next event; no more events at the end of the data (the reader stays open for growth) and,
  /// for good, after any other I/O error, which is returned once. A header whose size leaves a
  /// negative payload raises the internal fault "capacity overflow" with the header consumed.
  /// A read given up for a signal is returned, and the next call goes on with the event it stopped.
  ReadOutcome<Wd1Event> read_event();

  bool finished() const noexcept { return finished_; }

 private:
  using Interrupted = InterruptedEvent<std::uint16_t, kHeaderSize>;

  ReadOutcome<Wd1Event> read_event_unbuffered();
  ReadOutcome<Wd1Event> read_rest_of_event(Interrupted::Event& event);
  ReadOutcome<Wd1Event> read_failed(IoError error);

  ByteInput input_;
  bool finished_ = false;
  Interrupted interrupted_;
};

}  // namespace tarn
