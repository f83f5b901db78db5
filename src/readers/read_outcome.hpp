// What a reader's read_event gives back: an event, no more events, or an I/O error. Shared by both readers.
#pragma once

#include <utility>
#include <variant>

#include "io_error/io_error.hpp"

namespace tarn {

/// The file holds no further event (for now: a grown file may hold more on the next call).
struct NoMoreEvents {};

template <class Event>
class [[nodiscard]] ReadOutcome : public std::variant<Event, NoMoreEvents, IoError> {
 public:
  using std::variant<Event, NoMoreEvents, IoError>::variant;

  Event* event() noexcept { return std::get_if<Event>(this); }
  bool no_more_events() const noexcept { return std::holds_alternative<NoMoreEvents>(*this); }
  const IoError* error() const noexcept { return std::get_if<IoError>(this); }
};

}  // namespace tarn
