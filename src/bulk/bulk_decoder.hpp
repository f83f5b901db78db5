// Whole runs of events decoded into columns: one growable column per header field, every
// sample value in one column, and the offsets where each event's values start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "bulk/block_input.hpp"
#include "bulk/column.hpp"
#include "io_error/io_error.hpp"
#include "result/result.hpp"

namespace tarn::bulk {

enum class Format : std::uint8_t { kWd1, kWd2 };

/// How every event of one file is framed. WD2's channel count comes from the channel probe;
/// WD1 files carry 1.
struct Layout {
  Format format;
  std::int32_t channel_count;
};

/// Bytes per header field, in the key order of the event dictionaries: WD1 event_size, board_id,
/// pattern, board_channel, event_counter, timestamp (all signed 32-bit); WD2 event_counter (u32),
/// timestamp (u64), samples (u32), sampling_period (u64), channels (i32).
inline constexpr std::array<std::size_t, 6> kWd1FieldWidths = {4, 4, 4, 4, 4, 4};
inline constexpr std::array<std::size_t, 5> kWd2FieldWidths = {4, 8, 4, 8, 4};

/// A header claiming a length no payload can have, where EventReader raises its internal fault.
struct Damage {
  std::uint64_t event_index;  // index in the file of the damaged event
  std::uint64_t byte_offset;  // file offset of its header
  std::string_view reason;    // static text
};

inline constexpr std::string_view kCapacityOverflow = "capacity overflow";

/// The layout of a file: WD1 as it is; WD2 by the channel probe that EventReader runs (on a file
/// of its own, closed before returning). An I/O error, or the damage of a first header whose
/// payload length is impossible. An open or read that a signal interrupts asks `on_interrupt`
/// whether to go on, as the byte input does (see InterruptCheck).
std::variant<Layout, IoError, Damage> probe_layout(std::string_view path, Format format,
                                                   InterruptCheck on_interrupt = nullptr);

/// The decoded events of one call: header columns in key order, sample values (uint16 or
/// float32, native byte order), and events + 1 int64 value offsets starting at 0.
struct EventBatch {
  explicit EventBatch(const Layout& layout);

  std::array<Column, 6> headers;
  std::size_t header_count;
  Column values;
  Column offsets;
  std::size_t events = 0;

  /// Events every per-event column (headers and offsets) has room for. The one rule for their
  /// capacity: rows are written only below it, and it is recomputed from every column after each
  /// reservation, since a reservation can succeed for one column and fail for the next.
  std::size_t row_capacity() const noexcept { return row_capacity_; }
  /// Room for `rows` events in every per-event column; faults (memory allocation failed) when a
  /// column cannot have it.
  void reserve_rows(std::size_t rows);
  /// Room for `rows` events where the memory can be had; columns that cannot get it keep their
  /// size, and row_capacity() tells what all of them hold.
  void try_reserve_rows(std::size_t rows) noexcept;

 private:
  void recount_row_capacity() noexcept;
  std::size_t row_capacity_ = 0;
};

struct DecodeRequest {
  std::uint64_t skip_events = 0;           // events framed and checked but not kept, first
  std::uint64_t max_events = UINT64_MAX;   // events kept at most
  std::uint64_t max_bytes = UINT64_MAX;    // no event is kept that takes the batch past this, bar the first
};

enum class StopReason : std::uint8_t { kEndOfData, kEventLimit, kByteBudget, kDamage };

struct DecodeEnd {
  StopReason reason;
  /// Where the next event starts: after the last one kept, at the damaged header, or at the
  /// event the end of the data cut short. The reader is positioned there.
  std::uint64_t next_offset;
  /// At the end of the data: the bytes from next_offset on (a torn last event).
  std::uint64_t trailing_bytes = 0;
  std::optional<Damage> damage;
};

/// Per-event byte offsets and value counts (both int64) from the headers alone.
struct EventIndex {
  EventIndex() : byte_offsets(8), value_counts(8) {}
  Column byte_offsets;
  Column value_counts;
};

/// Decodes the events of one file in file order, from a given offset on, with the layout fixed.
/// Every call continues where the last one stopped. Move-only.
class BulkReader {
 public:
  /// Opens `path` positioned at `offset`, the start of the event with index `event_index`.
  /// Interrupted opens and reads ask `on_interrupt` whether to go on (see InterruptCheck).
  static Result<BulkReader, IoError> open(std::string_view path, Layout layout, std::uint64_t offset,
                                          std::uint64_t event_index, InterruptCheck on_interrupt = nullptr);
  BulkReader(BlockInput input, Layout layout, std::uint64_t event_index) noexcept
      : input_(std::move(input)), layout_(layout), event_index_(event_index) {}

  const Layout& layout() const noexcept { return layout_; }
  std::uint64_t offset() const noexcept { return input_.offset(); }
  std::uint64_t event_index() const noexcept { return event_index_; }
  /// Bytes from this offset on count as not written yet (see BlockInput).
  void set_byte_limit(std::uint64_t limit) noexcept { input_.set_byte_limit(limit); }

  /// Appends events to `batch` until a limit of the request, damage, or the end of the data.
  /// An event cut short by the end of the data is not kept; the reader goes back to its start,
  /// so a file that grows is read on from there by the next call.
  Result<DecodeEnd, IoError> decode(const DecodeRequest& request, EventBatch& batch);

  /// Appends each complete event's byte offset and value count to `index`, for at most
  /// `max_events` events, reading only headers: payloads are passed over by seeking.
  Result<DecodeEnd, IoError> scan(std::uint64_t max_events, EventIndex& index);

 private:
  template <class Framing>
  Result<DecodeEnd, IoError> decode_framed(const DecodeRequest& request, EventBatch& batch);
  template <class Framing>
  Result<DecodeEnd, IoError> scan_framed(std::uint64_t max_events, EventIndex& index);
  /// Moves past a payload ending at `event_end`; false if the data ends before it. `data_end`
  /// caches the size of the file for the call.
  Result<bool, IoError> skip_payload(std::uint64_t event_end, std::optional<std::uint64_t>& data_end);
  /// Appends the next `payload` bytes to the values column (elements of `sample` bytes, whose size
  /// is left as it was); returns how many arrived, fewer only at the end of the data.
  Result<std::size_t, IoError> copy_payload(Column& values, std::size_t sample, std::size_t payload);
  /// Reserves the columns for as many events like the first as the data can hold.
  Result<void, IoError> presize(EventBatch& batch, const DecodeRequest& request, std::uint64_t event_bytes,
                                std::uint64_t payload_bytes, std::size_t row_bytes,
                                std::optional<std::uint64_t>& data_end);
  /// Frames the header at the reader's offset into `header`: its payload length, or how the
  /// events end there (the data runs out inside the header, or its length is damaged).
  template <class Framing>
  Result<std::variant<std::uint32_t, DecodeEnd>, IoError> frame_next(typename Framing::Header& header);
  /// Stops at an event the data ends in, going back to its start.
  Result<DecodeEnd, IoError> end_of_data(std::uint64_t event_offset, std::uint64_t data_end);

  BlockInput input_;
  Layout layout_;
  std::uint64_t event_index_;
};

}  // namespace tarn::bulk
