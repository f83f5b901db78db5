// WD2 events: float32 samples in a single-channel (24-byte header) or multi-channel (28-byte) layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "byte_input/byte_input.hpp"
#include "readers/interrupted_event.hpp"
#include "readers/read_outcome.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn {

struct Wd2Event {
  std::uint32_t event_counter;
  std::uint64_t timestamp;
  std::uint32_t samples;
  std::uint64_t sampling_period;
  std::int32_t channels;
  SampleBuffer<float> data;  // samples x channel_count values in file order, bit for bit
};

/// Decodes WD2 events; the layout of the whole file is settled once by probe(). Move-only.
class Wd2Reader {
 public:
  static constexpr std::size_t kSingleChannelHeaderSize = 24;
  static constexpr std::size_t kMultiChannelHeaderSize = 28;

  /// Reads the first event and the next header to settle channel_count, then rewinds. On an I/O
  /// error the input is released (the file closed) before the error is returned. A first payload
  /// of 2^31 bytes or more raises the internal fault "capacity overflow", also closing the file.
  static Result<Wd2Reader, IoError> probe(ByteInput input);

  /// The same probe as a value, for callers that report a damaged first header themselves: the
  /// channel count (the input rewound to the start), or nothing where probe() faults.
  static Result<std::optional<std::int32_t>, IoError> probe_channel_count(ByteInput& input);

  /// How many bytes from the start of a file probe() reads before it decides, told by the file's
  /// first kMultiChannelHeaderSize bytes (`start` may hold more; nothing when it holds fewer). A
  /// file still being written gets the decision its complete form will get only once it holds
  /// that many bytes: before, a probe cut short could take the single-channel mend instead.
  static std::optional<std::uint64_t> probe_extent(std::span<const std::byte> start) noexcept;

  /// The next event; no more events at the end of the data (anywhere in an event), the error for
  /// any other failed read. A payload length that is negative or 2^31 bytes or more raises the
  /// internal fault "capacity overflow" with the header consumed; the reader stays usable. A read
  /// given up for a signal is returned, and the next call goes on with the event it stopped.
  ReadOutcome<Wd2Event> read_event();

  std::int32_t channel_count() const noexcept { return channel_count_; }

 private:
  Wd2Reader(ByteInput input, std::int32_t channel_count) noexcept
      : input_(std::move(input)), channel_count_(channel_count) {}

  using Interrupted = InterruptedEvent<float, kMultiChannelHeaderSize>;

  ReadOutcome<Wd2Event> read_event_unbuffered();
  ReadOutcome<Wd2Event> read_rest_of_event(Interrupted::Event& event);

  ByteInput input_;
  std::int32_t channel_count_;  // 2 or more: multi-channel layout; anything below: single-channel
  Interrupted interrupted_;
};

}  // namespace tarn
