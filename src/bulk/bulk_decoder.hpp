// Whole runs of events decoded into columns: one growable column per header field, every
// sample value in one column, and the offsets where each event's values start.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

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
/// The same, read through `file` from its position (a cursor at the start of a shared file).
std::variant<Layout, IoError, Damage> probe_layout(std::unique_ptr<FileSource> file, Format format,
                                                   InterruptCheck on_interrupt = nullptr);

/// The decoded events of one call: header columns in key order, sample values (uint16 or
/// float32, native byte order), and events + 1 int64 value offsets starting at 0. While every
/// event has the same number of values the offsets are not written (they are that many pages of
/// fresh memory for nothing): `uniform` is set, `width` is the number and `offsets` stays empty.
struct EventBatch {
  explicit EventBatch(const Layout& layout);

  std::array<Column, 6> headers;
  std::size_t header_count;
  Column values;
  Column offsets;
  std::size_t events = 0;
  bool uniform = true;
  std::size_t width = 0;  // the values of every event while uniform (0 when there are no events)

  /// Where event `row`'s values start, in either form.
  std::int64_t offset(std::size_t row) const noexcept {
    return uniform ? static_cast<std::int64_t>(row * width) : offsets.as<std::int64_t>()[row];
  }
  /// Writes the offsets of the events so far and leaves the uniform form, with room for as many
  /// rows as the other columns have; faults (memory allocation failed) when there is none for them.
  void materialise_offsets();
  /// Ends a pass that wrote `rows` rows and `value_count` values: every column's size.
  void set_rows(std::size_t rows, std::size_t value_count) noexcept;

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

/// The fewest bytes of events worth a thread of their own: below it, starting a thread and giving
/// it a block of its own cost about what the thread saves.
inline constexpr std::uint64_t kMinRangeBytes = std::uint64_t{1} << 20;

struct DecodeRequest {
  std::uint64_t skip_events = 0;           // events framed and checked but not kept, first
  std::uint64_t max_events = UINT64_MAX;   // events kept at most
  std::uint64_t max_bytes = UINT64_MAX;    // no event is kept that takes the batch past this, bar the first
  /// Threads that may decode at once; the batch and the end are the same for every count.
  unsigned threads = 1;
  /// Each thread gets at least this many bytes of events, or the call stays on one thread.
  std::uint64_t min_range_bytes = kMinRangeBytes;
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

/// Another input over the reader's file, positioned at a byte offset: each thread of a parallel
/// decode reads through one of its own. Over the file the reader opened, never the path again: a
/// file renamed over the path meanwhile is not read.
using InputOpener = std::function<Result<BlockInput, IoError>(std::uint64_t offset)>;

/// Events [first_row, end_row) of a batch, lying at file bytes [begin, end), whose values are
/// [first_value, end_value) of the values column: one thread's share of a parallel decode.
struct EventRange {
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t first_row;
  std::size_t end_row;
  std::size_t first_value;
  std::size_t end_value;
};

/// Decodes the events `range` plans through `input` (positioned at range.begin, with its byte limit
/// at range.end) into their rows and values of `batch`, which has room for them. A batch in the
/// uniform form takes only events of its width and writes no offsets. Every header is
/// checked; false, with nothing written outside the range's slice, when the bytes do not hold what
/// was planned (a file that changed) or `abandon` is set meanwhile.
Result<bool, IoError> decode_planned_range(BlockInput& input, const Layout& layout, const EventRange& range,
                                           EventBatch& batch, const std::atomic<bool>& abandon);

/// Decodes the events of one file in file order, from a given offset on, with the layout fixed.
/// Every call continues where the last one stopped. Move-only.
class BulkReader {
 public:
  /// Opens `path` positioned at `offset`, the start of the event with index `event_index`. The
  /// file is opened once: every thread of a parallel decode reads it through a cursor of its own
  /// (FileCursor), at its own offset. Interrupted opens and reads ask `on_interrupt` whether to go
  /// on (see InterruptCheck), and so does a parallel decode while it waits for its threads.
  static Result<BulkReader, IoError> open(std::string_view path, Layout layout, std::uint64_t offset,
                                          std::uint64_t event_index, InterruptCheck on_interrupt = nullptr);
  /// Over an open file (tests pass in-memory ones): the reader reads through a cursor at `offset`,
  /// and so does each thread of a parallel decode.
  static BulkReader over(SharedFile file, Layout layout, std::uint64_t offset, std::uint64_t event_index,
                         InterruptCheck on_interrupt = nullptr);
  /// Without an opener, every decode runs on the calling thread. `on_interrupt` is asked while a
  /// parallel decode waits for its threads: when it says to give up, they stop and the decode
  /// fails with the kind "interrupted", the reader where the call began.
  BulkReader(BlockInput input, Layout layout, std::uint64_t event_index, InputOpener opener = {},
             InterruptCheck on_interrupt = nullptr) noexcept
      : input_(std::move(input)),
        layout_(layout),
        event_index_(event_index),
        opener_(std::move(opener)),
        on_interrupt_(on_interrupt) {}

  const Layout& layout() const noexcept { return layout_; }
  std::uint64_t offset() const noexcept { return input_.offset(); }
  std::uint64_t event_index() const noexcept { return event_index_; }
  /// Bytes from this offset on count as not written yet (see BlockInput).
  void set_byte_limit(std::uint64_t limit) noexcept { input_.set_byte_limit(limit); }

  /// Appends events to `batch` until a limit of the request, damage, or the end of the data.
  /// An event cut short by the end of the data is not kept; the reader goes back to its start,
  /// so a file that grows is read on from there by the next call. With request.threads > 1, an
  /// opener and an empty batch, the complete undamaged events ahead are decoded by several
  /// threads, each into its own slice of columns sized once; whatever ends the call (a limit, a
  /// torn tail, damage) is then met on the calling thread exactly as by a single-threaded call.
  Result<DecodeEnd, IoError> decode(const DecodeRequest& request, EventBatch& batch);

  /// Appends each complete event's byte offset and value count to `index`, for at most
  /// `max_events` events, reading only headers: payloads are passed over by seeking.
  Result<DecodeEnd, IoError> scan(std::uint64_t max_events, EventIndex& index);

 private:
  template <class Framing>
  Result<DecodeEnd, IoError> decode_framed(const DecodeRequest& request, EventBatch& batch);
  /// The threaded part of decode: the events up to the request's end, in ranges.
  template <class Framing>
  Result<DecodeEnd, IoError> decode_parallel(const DecodeRequest& request, EventBatch& batch);
  /// Ranges of events all like the one at the reader's offset, by arithmetic alone, with
  /// `uniform_payload` the payload every range must find; empty when the request keeps too few of
  /// them for two threads, nothing when the events end at the first, too few bytes are ahead, or
  /// the request's event limit alone keeps too few (no scan of other sizes is worth it then).
  template <class Framing>
  Result<std::optional<std::vector<EventRange>>, IoError> uniform_ranges(const DecodeRequest& request, std::uint32_t& uniform_payload);
  /// Ranges of the complete, undamaged events ahead that the request keeps, from a header scan,
  /// with `same_payload` set when all have that one; the reader goes back to its offset. None if
  /// they are too few bytes for two threads.
  template <class Framing>
  Result<std::vector<EventRange>, IoError> scanned_ranges(const DecodeRequest& request,
                                                          std::optional<std::uint32_t>& same_payload);
  /// Decodes every range on a thread of its own into `batch` (sized for them all); false when a
  /// range does not hold what it was planned to (a header unlike the rest, a file that changed)
  /// or a thread could not be started, and the batch is then left empty. While the threads run,
  /// the calling thread answers interrupts: one given up stops them and fails the call.
  template <class Framing>
  Result<bool, IoError> decode_ranges(std::span<const EventRange> ranges, std::optional<std::uint32_t> uniform_payload,
                                      EventBatch& batch);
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
  InputOpener opener_;
  InterruptCheck on_interrupt_;
};

/// The error of a call given up because its interrupt check said so (see InterruptCheck).
IoError interrupted_error() noexcept;

}  // namespace tarn::bulk
