// WD1 event decoding.
#include "wd1_reader/wd1_reader.hpp"

#include <array>
#include <optional>

#include "formats/format_rules.hpp"
#include "readers/sample_payload.hpp"
#include "internal_fault/internal_fault.hpp"

namespace tarn {

ReadOutcome<Wd1Event> Wd1Reader::read_event() {
  if (finished_) return NoMoreEvents{};
  // One exact read of the whole header consumes exactly what six word reads would.
  Interrupted::Event event;
  if (!Interrupted::read_buffered_header<kHeaderSize>(input_, event)) [[unlikely]] return read_event_unbuffered();
  return read_rest_of_event(event);
}

ReadOutcome<Wd1Event> Wd1Reader::read_event_unbuffered() {
  // Apart from the common path, so that its event's address never escapes there.
  Interrupted::Event event;
  if (auto read = interrupted_.read_header(input_, event, kHeaderSize); !read) return read_failed(std::move(read).error());
  return read_rest_of_event(event);
}

inline ReadOutcome<Wd1Event> Wd1Reader::read_rest_of_event(Interrupted::Event& event) {
  const auto word = [&](std::size_t i) { return static_cast<std::int32_t>(load_u32_le(event.header.data() + 4 * i)); };
  const std::int32_t event_size = word(0);

  const std::optional<std::uint32_t> payload_bytes = wd1_payload_bytes(event_size);
  if (!payload_bytes) raise_internal_fault("capacity overflow");

  auto samples = read_sample_payload<std::uint16_t>(input_, std::size_t{*payload_bytes}, event.payload);
  if (!samples) {
    interrupted_.keep_if_interrupted(samples.error(), event, kHeaderSize);
    return read_failed(std::move(samples).error());
  }
  return Wd1Event{event_size, word(1), word(2), word(3), word(4), word(5), std::move(*samples)};
}

ReadOutcome<Wd1Event> Wd1Reader::read_failed(IoError error) {
  if (is_end_of_data(error)) return NoMoreEvents{};
  // A read given up for a signal is the caller's choice, not a fault of the file: reading goes on
  // from where it stopped at the next call.
  // The event it stopped is kept (InterruptedEvent).
  if (is_interruption(error)) return error;
  finished_ = true;
  return error;
}

}  // namespace tarn
