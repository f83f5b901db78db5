// The bulk decoder: events framed inside large blocks, payloads copied once into their column.
#include "bulk/bulk_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <numeric>
#include <utility>

#include "bulk/crew.hpp"
#include "bulk/framing.hpp"
#include "byte_input/byte_input.hpp"
#include "formats/format_rules.hpp"
#include "memory/byte_order.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {
namespace {

/// Where a run of events writes and where it must stop: the next row and value, the first row and
/// value it may not write, and the batch bytes (header fields, offset and payload per event) it may
/// still add.
struct RunCursor {
  std::size_t row;
  std::size_t row_end;
  std::size_t value;
  std::size_t value_end;
  std::uint64_t room;
};

/// The steady state: the events lying whole in the `available` buffered bytes at `block`, decoded
/// in one pass into columns whose room was taken beforehand, with no size kept up to date on the
/// way (the caller sets them once from the cursor). Stops before the first event it cannot take
/// as it is - cut by the end of the block, damaged, past the cursor's limits, or with kUniform of
/// another payload than `uniform` - and leaves that one to the careful path. With kUniform the
/// batch is in the uniform form, so no offsets are written. Returns the bytes taken.
template <class Framing, bool kUniform>
std::size_t decode_run(const std::byte* block, std::size_t available, EventBatch& batch, RunCursor& cursor,
                       std::int32_t channel_count, std::uint32_t uniform, std::size_t row_bytes) noexcept {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  const typename Framing::Rows rows = Framing::rows_of(batch);
  std::int64_t* const offsets = batch.offsets.as<std::int64_t>();
  std::byte* const values = batch.values.bytes();
  // Locals, not the cursor's fields: the payload copies may write anywhere as far as the compiler
  // knows, which would make it reload them after each one.
  std::size_t row = cursor.row;
  std::size_t value = cursor.value;
  std::uint64_t room = cursor.room;
  std::size_t at = 0;
  while (row < cursor.row_end && available - at >= kHeaderSize) {
    // A stretch of events framed like its first: every limit is checked once for all of them, and
    // each further event only has to carry the same length word.
    typename Framing::Header header;
    const std::optional<std::uint32_t> framed = Framing::frame(block + at, channel_count, header);
    if (!framed || (kUniform && *framed != uniform)) break;
    const std::size_t payload = *framed;
    const std::size_t event_bytes = kHeaderSize + payload;
    const std::size_t count = payload / kSample;
    const std::uint64_t cost = row_bytes + payload;
    // 64-bit products: on a 32-bit host a stretch's values could overflow size_t.
    std::uint64_t most = std::min<std::uint64_t>(cursor.row_end - row, (available - at) / event_bytes);
    if (most * count > cursor.value_end - value) most = (cursor.value_end - value) / count;
    if (most * cost > room) most = room / cost;
    if (most == 0) break;
    const std::uint32_t size_word = Framing::size_word(block + at);
    const std::size_t first_row = row;
    const std::byte* event = block + at;
    const std::byte* const stretch_end = event + most * event_bytes;
    do {
      Framing::copy(event, channel_count, rows, row);
      std::byte* const destination = values + value * kSample;
      if (payload != 0) std::memcpy(destination, event + kHeaderSize, payload);
      little_endian_to_native<typename Framing::Sample>(destination, count);
      value += count;
      if constexpr (kUniform) {
        ++row;
      } else {
        offsets[++row] = static_cast<std::int64_t>(value);
      }
      event += event_bytes;
    } while (event != stretch_end && Framing::size_word(event) == size_word);
    room -= (row - first_row) * cost;
    at = static_cast<std::size_t>(event - block);
  }
  cursor.row = row;
  cursor.value = value;
  cursor.room = room;
  return at;
}

/// Payloads at least this long are read straight into the values column when the block runs out,
/// not through the block: below it, the system's cost per scattered part outweighs the copy saved.
constexpr std::size_t kDirectPayloadMinimum = std::size_t{4} << 10;

/// When the block does not hold the next event whole, but its header, and the last one written had
/// `count` values of a long payload: the events ahead, taken to be like it, read with their payloads
/// straight to their places in the values column, within the cursor's limits, as decode_run writes
/// them, and their offsets unless the events being decoded are all of one width, with the header
/// after them read into the block. Keeps those that are, up to the first that is not, whose bytes
/// go back to the block; `unlike` is set if there was one. Returns the events kept.
template <class Framing>
Result<std::size_t, IoError> read_like_events(BlockInput& input, EventBatch& batch, RunCursor& cursor, std::size_t count,
                                              std::int32_t channel_count, std::size_t row_bytes, bool uniform,
                                              bool& unlike) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  // Events per read: two parts each (and one for the header behind them). The first is known to be
  // like the last one written (its header is in the block); the others are a block's worth at
  // most, which is what goes back to the block when one of them turns out unlike the rest.
  constexpr std::size_t kMostEvents = (BlockInput::kMostParts - 1) / 2;
  const std::size_t payload = count * kSample;
  const std::size_t event_bytes = kHeaderSize + payload;
  if (payload < kDirectPayloadMinimum || input.available() >= event_bytes || input.available() < kHeaderSize ||
      !input.scatters()) {
    return 0;
  }
  typename Framing::Header first;
  const std::optional<std::uint32_t> first_payload = Framing::frame(input.data(), channel_count, first);
  if (!first_payload || *first_payload != payload) {
    unlike = true;
    return 0;
  }
  const std::uint64_t cost = row_bytes + payload;
  const auto most = static_cast<std::size_t>(
      std::min<std::uint64_t>({cursor.row_end - cursor.row, (cursor.value_end - cursor.value) / count, cursor.room / cost,
                               kMostEvents, 1 + (BlockInput::kBlockSize - kHeaderSize) / event_bytes}));
  if (most == 0) return 0;

  std::array<std::byte, kMostEvents * kHeaderSize> headers;
  std::byte* const payloads = batch.values.bytes() + cursor.value * kSample;
  TARN_TRY_ASSIGN(const std::size_t got,
                  input.read_events(headers.data(), kHeaderSize, payloads, payload, most, kHeaderSize));
  const typename Framing::Rows rows = Framing::rows_of(batch);
  std::int64_t* const offsets = batch.offsets.as<std::int64_t>();
  std::size_t kept = 0;
  for (; kept < got / event_bytes; ++kept) {
    typename Framing::Header header;
    const std::optional<std::uint32_t> framed = Framing::frame(headers.data() + kept * kHeaderSize, channel_count, header);
    if (!framed || *framed != payload) {
      unlike = true;
      break;
    }
    little_endian_to_native<typename Framing::Sample>(payloads + kept * payload, count);
    Framing::store(rows, cursor.row + kept, header);
    if (!uniform) offsets[cursor.row + kept + 1] = static_cast<std::int64_t>(cursor.value + (kept + 1) * count);
  }
  // The event that was unlike, or that the data cut short, is met again from its start.
  if (kept * event_bytes != got) {
    TARN_TRY(input.give_back_events(headers.data(), kHeaderSize, payloads, payload, kept * event_bytes, got));
  }
  cursor.row += kept;
  cursor.value += kept * count;
  cursor.room -= kept * cost;
  return kept;
}

/// How many ranges `events` events of `bytes` bytes are worth: a thread each, with at least
/// min_range_bytes apiece and at least one event.
std::uint64_t range_count(const DecodeRequest& request, std::uint64_t events, std::uint64_t bytes) {
  const std::uint64_t by_bytes = request.min_range_bytes == 0 ? UINT64_MAX : bytes / request.min_range_bytes;
  return std::min({std::uint64_t{request.threads}, events, by_bytes});
}

enum class RangeEnd : std::uint8_t { kDone, kMismatch, kAbandoned };

/// One thread's range, decoded through its own input into its slice of the batch. Every header is
/// framed and checked: a payload unlike `uniform_payload` (when given), damage, or an event that
/// would leave the range's bytes, rows or values is a mismatch, found before anything is written
/// outside the slice. `abandon` says another range has failed, so this one's work is wasted.
template <class Framing>
Result<RangeEnd, IoError> decode_range(BlockInput& input, const EventRange& range,
                                       std::optional<std::uint32_t> uniform_payload, std::int32_t channel_count,
                                       EventBatch& batch, const std::atomic<bool>& abandon) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  std::size_t row = range.first_row;
  std::size_t value = range.first_value;
  std::int64_t* const offsets = batch.offsets.as<std::int64_t>();
  std::byte* const values = batch.values.bytes();
  bool unlike = false;  // events of other sizes have been met: long payloads go through the block
  while (input.offset() < range.end) {
    if (abandon.load(std::memory_order_relaxed)) return RangeEnd::kAbandoned;
    RunCursor cursor{row, range.end_row, value, range.end_value, UINT64_MAX};
    const auto in_range = static_cast<std::size_t>(std::min<std::uint64_t>(input.available(), range.end - input.offset()));
    input.consume(uniform_payload
                      ? decode_run<Framing, true>(input.data(), in_range, batch, cursor, channel_count, *uniform_payload, 0)
                      : decode_run<Framing, false>(input.data(), in_range, batch, cursor, channel_count, 0, 0));
    // Long payloads of events like the last one of this range, straight into the values column.
    std::size_t read = 0;
    if (!unlike && cursor.row > range.first_row && input.offset() < range.end) {
      // The offset before the range's first event is another range's to write.
      const auto count_of_last = [&] {
        const std::size_t before =
            cursor.row - 1 == range.first_row ? range.first_value : static_cast<std::size_t>(offsets[cursor.row - 1]);
        return static_cast<std::size_t>(offsets[cursor.row]) - before;
      };
      const std::size_t count = uniform_payload ? *uniform_payload / kSample : count_of_last();
      TARN_TRY_ASSIGN(read, read_like_events<Framing>(input, batch, cursor, count, channel_count, 0,
                                                      uniform_payload.has_value(), unlike));
    }
    row = cursor.row;
    value = cursor.value;
    if (read != 0) continue;
    // The event the run could not take (cut by the block's end, or not as planned) is met here.
    if (input.offset() >= range.end) break;
    TARN_TRY_ASSIGN(const std::size_t have, input.fill(kHeaderSize));
    if (have < kHeaderSize) return RangeEnd::kMismatch;
    typename Framing::Header header;
    const std::optional<std::uint32_t> payload = Framing::frame(input.data(), channel_count, header);
    if (!payload || (uniform_payload && *payload != *uniform_payload)) return RangeEnd::kMismatch;
    const std::size_t count = *payload / kSample;
    if (row == range.end_row || count > range.end_value - value || range.end - input.offset() < kHeaderSize + *payload) {
      return RangeEnd::kMismatch;
    }
    input.consume(kHeaderSize);
    std::byte* const destination = values + value * kSample;
    if (*payload <= input.available()) {
      if (*payload != 0) std::memcpy(destination, input.data(), *payload);
      input.consume(*payload);
    } else {
      TARN_TRY_ASSIGN(const std::size_t got, input.read_into(destination, *payload));
      if (got < *payload) return RangeEnd::kMismatch;
    }
    little_endian_to_native<typename Framing::Sample>(destination, count);
    Framing::store(Framing::rows_of(batch), row, header);
    value += count;
    if (!uniform_payload) offsets[row + 1] = static_cast<std::int64_t>(value);
    ++row;
  }
  return row == range.end_row && value == range.end_value ? RangeEnd::kDone : RangeEnd::kMismatch;
}

}  // namespace

namespace {

std::variant<Layout, IoError, Damage> probe_input(ByteInput& input, Format format) {
  if (format == Format::kWd1) return Layout{Format::kWd1, 1};
  auto channel_count = Wd2Reader::probe_channel_count(input);
  if (!channel_count) return std::move(channel_count).error();
  if (!*channel_count) return Damage{0, 0, kCapacityOverflow};
  return Layout{Format::kWd2, **channel_count};
}

}  // namespace

std::variant<Layout, IoError, Damage> probe_layout(std::string_view path, Format format, InterruptCheck on_interrupt) {
  auto input = ByteInput::open(path, on_interrupt);
  if (!input) return std::move(input).error();
  return probe_input(*input, format);
}

std::variant<Layout, IoError, Damage> probe_layout(std::unique_ptr<FileSource> file, Format format,
                                                   InterruptCheck on_interrupt) {
  ByteInput input = ByteInput::over(std::move(file), on_interrupt);
  return probe_input(input, format);
}

Result<bool, IoError> decode_planned_range(BlockInput& input, const Layout& layout, const EventRange& range,
                                           EventBatch& batch, const std::atomic<bool>& abandon) {
  return with_framing(layout, [&](auto framing) -> Result<bool, IoError> {
    using Framing = decltype(framing);
    std::optional<std::uint32_t> uniform_payload;
    if (batch.uniform) uniform_payload.emplace(static_cast<std::uint32_t>(batch.width * sizeof(typename Framing::Sample)));
    TARN_TRY_ASSIGN(const RangeEnd end,
                    decode_range<Framing>(input, range, uniform_payload, layout.channel_count, batch, abandon));
    return end == RangeEnd::kDone;
  });
}

EventBatch::EventBatch(const Layout& layout)
    : header_count(layout.format == Format::kWd1 ? kWd1FieldWidths.size() : kWd2FieldWidths.size()),
      values(layout.format == Format::kWd1 ? sizeof(std::uint16_t) : sizeof(float)),
      offsets(sizeof(std::int64_t)) {
  for (std::size_t i = 0; i < header_count; ++i) {
    headers[i] = Column(layout.format == Format::kWd1 ? kWd1FieldWidths[i] : kWd2FieldWidths[i]);
  }
}

void EventBatch::reserve_rows(std::size_t rows) {
  for (std::size_t i = 0; i < header_count; ++i) headers[i].reserve(rows);
  if (!uniform) offsets.reserve(rows + 1);  // the offsets column holds one more value than there are events
  recount_row_capacity();
}

void EventBatch::try_reserve_rows(std::size_t rows) noexcept {
  for (std::size_t i = 0; i < header_count; ++i) headers[i].try_reserve(rows);
  if (!uniform) offsets.try_reserve(rows + 1);
  recount_row_capacity();
}

void EventBatch::materialise_offsets() {
  if (!uniform) return;
  // Room for every row the other columns hold, so that a run sized for them goes on as planned.
  offsets.try_reserve(std::max(row_capacity_, events) + 1);
  offsets.reserve(events + 1);
  std::int64_t* const starts = offsets.as<std::int64_t>();
  for (std::size_t row = 0; row <= events; ++row) starts[row] = static_cast<std::int64_t>(row * width);
  offsets.set_size(events + 1);
  uniform = false;
  width = 0;
  recount_row_capacity();
}

void EventBatch::set_rows(std::size_t rows, std::size_t value_count) noexcept {
  for (std::size_t i = 0; i < header_count; ++i) headers[i].set_size(rows);
  if (!uniform) offsets.set_size(rows + 1);
  values.set_size(value_count);
  events = rows;
}

void EventBatch::recount_row_capacity() noexcept {
  std::size_t rows = uniform ? SIZE_MAX : offsets.capacity() == 0 ? 0 : offsets.capacity() - 1;
  for (std::size_t i = 0; i < header_count; ++i) rows = std::min(rows, headers[i].capacity());
  row_capacity_ = rows;
}

IoError interrupted_error() noexcept {
  return IoError::with_fixed_message(IoErrorKind::kInterrupted, "operation interrupted");
}

Result<BulkReader, IoError> BulkReader::open(std::string_view path, Layout layout, std::uint64_t offset,
                                             std::uint64_t event_index, InterruptCheck on_interrupt) {
  auto file = open_read_only(path, on_interrupt);
  if (!file) return std::move(file).error();
  return over(SharedFile(std::move(*file)), layout, offset, event_index, on_interrupt);
}

BulkReader BulkReader::over(SharedFile file, Layout layout, std::uint64_t offset, std::uint64_t event_index,
                            InterruptCheck on_interrupt) {
  BlockInput input = BlockInput::over(std::make_unique<FileCursor>(file, offset), offset, on_interrupt);
  // The threads' inputs retry an interrupted read: only the calling thread answers interrupts,
  // while it waits for them.
  InputOpener opener = [file = std::move(file)](std::uint64_t at) -> Result<BlockInput, IoError> {
    return BlockInput::over(std::make_unique<FileCursor>(file, at), at);
  };
  return BulkReader(std::move(input), layout, event_index, std::move(opener), on_interrupt);
}

Result<DecodeEnd, IoError> BulkReader::decode(const DecodeRequest& request, EventBatch& batch) {
  const bool parallel = request.threads > 1 && opener_ && request.max_events > 0 && batch.events == 0 &&
                        batch.values.size() == 0;
  const std::uint64_t start_offset = input_.offset();
  const std::uint64_t start_index = event_index_;
  auto end = with_framing(layout_, [&](auto framing) {
    return parallel ? decode_parallel<decltype(framing)>(request, batch) : decode_framed<decltype(framing)>(request, batch);
  });
  if (!end && is_interruption(end.error())) {
    // The caller drops what was decoded: the next call starts over where this one began.
    event_index_ = start_index;
    TARN_TRY(input_.seek_to(start_offset));
  }
  return end;
}

template <class Framing>
Result<DecodeEnd, IoError> BulkReader::decode_parallel(const DecodeRequest& request, EventBatch& batch) {
  DecodeRequest rest = request;
  rest.skip_events = 0;
  if (request.skip_events > 0) {
    // Skipped events are framed and checked one after another, as a single thread does.
    TARN_TRY_ASSIGN(const DecodeEnd skipped,
                    decode_framed<Framing>({.skip_events = request.skip_events, .max_events = 0}, batch));
    if (skipped.reason != StopReason::kEventLimit) return skipped;
  }
  // A budget too small to split is spent on this thread alone.
  if (request.max_bytes / 2 >= request.min_range_bytes) {
    std::uint32_t uniform_payload = 0;
    TARN_TRY_ASSIGN(std::optional<std::vector<EventRange>> uniform, uniform_ranges<Framing>(rest, uniform_payload));
    bool decoded = false;
    if (uniform && !uniform->empty()) {
      TARN_TRY_ASSIGN(decoded, decode_ranges<Framing>(*uniform, uniform_payload, batch));
    }
    if (uniform && !decoded) {
      // The columns sized for events like the first are given back unfilled: growing them to the
      // scan's sizes would copy their bytes, none of them written (a fifth of the whole decode of
      // a large file of small events, with no interrupt answered meanwhile).
      batch = EventBatch(layout_);
      // Events of other sizes than the first: the ranges come from their headers.
      std::optional<std::uint32_t> same_payload;
      TARN_TRY_ASSIGN(const std::vector<EventRange> scanned, scanned_ranges<Framing>(rest, same_payload));
      if (!scanned.empty()) {
        TARN_TRY_ASSIGN(decoded, decode_ranges<Framing>(scanned, same_payload, batch));
      }
    }
  }
  // What ends the call (a limit, a torn tail, damage) is met here, exactly as without threads.
  return decode_framed<Framing>(rest, batch);
}

template <class Framing>
Result<std::optional<std::vector<EventRange>>, IoError> BulkReader::uniform_ranges(const DecodeRequest& request,
                                                                                   std::uint32_t& uniform_payload) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  const std::uint64_t begin = input_.offset();
  typename Framing::Header header;
  TARN_TRY_ASSIGN(const auto framed, frame_next<Framing>(header));
  if (std::holds_alternative<DecodeEnd>(framed)) return std::nullopt;
  uniform_payload = std::get<std::uint32_t>(framed);
  TARN_TRY_ASSIGN(const std::uint64_t data_end, input_.data_end());
  const std::uint64_t ahead = data_end > begin ? data_end - begin : 0;
  if (request.min_range_bytes != 0 && ahead / 2 < request.min_range_bytes) return std::nullopt;

  const std::uint64_t event_bytes = kHeaderSize + uniform_payload;
  const std::uint64_t batch_bytes = row_bytes_of(layout_) + uniform_payload;
  const std::uint64_t events =
      std::min({ahead / event_bytes, request.max_events, std::max<std::uint64_t>(1, request.max_bytes / batch_bytes)});
  const std::uint64_t count = range_count(request, events, events * event_bytes);
  // The few events a small step keeps are not worth a scan of their headers, which reads the bytes
  // it looks at for the one thread to read again.
  if (count < 2 && events == request.max_events) return std::nullopt;
  std::vector<EventRange> ranges;
  if (count < 2) return ranges;
  const std::size_t values = uniform_payload / kSample;
  for (std::uint64_t t = 0; t < count; ++t) {
    const auto first = static_cast<std::size_t>(events * t / count);
    const auto end = static_cast<std::size_t>(events * (t + 1) / count);
    ranges.push_back({begin + first * event_bytes, begin + end * event_bytes, first, end, first * values, end * values});
  }
  return ranges;
}

template <class Framing>
Result<std::vector<EventRange>, IoError> BulkReader::scanned_ranges(const DecodeRequest& request,
                                                                   std::optional<std::uint32_t>& same_payload) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  const std::size_t row_bytes = row_bytes_of(layout_);
  // Where a range may start: an event every `piece` bytes, so ranges come out within a piece of even.
  struct Mark {
    std::uint64_t offset;
    std::size_t row;
    std::size_t value;
  };
  const std::uint64_t piece = std::max<std::uint64_t>(request.min_range_bytes / 8, 1);
  const std::uint64_t begin = input_.offset();
  std::vector<Mark> marks{{begin, 0, 0}};
  std::size_t rows = 0;
  std::size_t values = 0;
  std::uint64_t batch_bytes = 0;
  std::uint64_t end = begin;
  std::uint64_t since_mark = 0;
  std::optional<std::uint64_t> data_end;
  // A long scan (a large file of small events) still answers Ctrl-C.
  InterruptPoll poll(on_interrupt_);
  // A short one (a step of a few events) goes back to bytes still in the block.
  input_.hold(begin);
  struct Release {
    BlockInput& input;
    ~Release() { input.release(); }
  } release{input_};
  // The events the single thread would keep: complete, undamaged, within the request's limits.
  while (rows < request.max_events) {
    const std::uint64_t event_offset = input_.offset();
    typename Framing::Header header;
    TARN_TRY_ASSIGN(const auto framed, frame_next<Framing>(header));
    if (std::holds_alternative<DecodeEnd>(framed)) break;
    const std::uint32_t payload = std::get<std::uint32_t>(framed);
    if (rows > 0 && batch_bytes + row_bytes + payload > request.max_bytes) break;
    input_.consume(kHeaderSize);
    TARN_TRY_ASSIGN(const bool complete, skip_payload(event_offset + kHeaderSize + payload, data_end));
    if (!complete) break;
    if (rows == 0) same_payload = payload;
    if (same_payload != payload) same_payload.reset();
    if (since_mark >= piece) {
      if (!poll.keep_going()) return interrupted_error();
      marks.push_back({event_offset, rows, values});
      since_mark = 0;
    }
    ++rows;
    values += payload / kSample;
    batch_bytes += row_bytes + payload;
    end = event_offset + kHeaderSize + payload;
    since_mark += kHeaderSize + payload;
  }
  TARN_TRY(input_.seek_to(begin));
  marks.push_back({end, rows, values});

  const std::uint64_t count = range_count(request, rows, end - begin);
  std::vector<EventRange> ranges;
  if (count < 2) return ranges;
  std::size_t from = 0;
  for (std::uint64_t t = 1; t <= count && from + 1 < marks.size(); ++t) {
    std::size_t to = marks.size() - 1;
    if (t < count) {
      const std::uint64_t target = begin + (end - begin) / count * t;
      to = static_cast<std::size_t>(
          std::lower_bound(marks.begin() + static_cast<std::ptrdiff_t>(from) + 1, marks.end(), target,
                           [](const Mark& mark, std::uint64_t at) { return mark.offset < at; }) -
          marks.begin());
    }
    ranges.push_back({marks[from].offset, marks[to].offset, marks[from].row, marks[to].row, marks[from].value,
                      marks[to].value});
    from = to;
  }
  if (ranges.size() < 2) ranges.clear();
  return ranges;
}

template <class Framing>
Result<bool, IoError> BulkReader::decode_ranges(std::span<const EventRange> ranges,
                                                std::optional<std::uint32_t> uniform_payload, EventBatch& batch) {
  // Sized once for every range. Memory the system will not give at once is left to the single
  // thread, which takes it as the events arrive.
  const EventRange& last = ranges.back();
  // Ranges of one payload keep the batch (empty until now) uniform; any others write offsets into
  // a column the batch takes up only once they have all succeeded.
  batch.try_reserve_rows(last.end_row);
  batch.values.try_reserve(last.end_value);
  if (!uniform_payload) batch.offsets.try_reserve(last.end_row + 1);
  if (batch.row_capacity() < last.end_row || batch.values.capacity() < last.end_value ||
      (!uniform_payload && batch.offsets.capacity() < last.end_row + 1)) {
    return false;
  }

  struct Outcome {
    std::optional<Result<RangeEnd, IoError>> done;
    std::exception_ptr fault;
  };
  std::vector<Outcome> outcomes(ranges.size());
  std::atomic<bool> abandon{false};
  const std::int32_t channel_count = layout_.channel_count;
  // The first range is read through the reader's own input, whose block already holds its start
  // (the plan framed the first header there): a cursor of its own would read those bytes again.
  // The calling thread does not touch the input until every range is done.
  const std::uint64_t begin = ranges.front().begin;
  const std::uint64_t byte_limit = input_.byte_limit();
  input_.set_byte_limit(std::min(byte_limit, ranges.front().end));
  auto work = [&](std::size_t i) {
    Outcome& outcome = outcomes[i];
    try {
      if (i == 0) {
        outcome.done.emplace(decode_range<Framing>(input_, ranges[0], uniform_payload, channel_count, batch, abandon));
      } else if (auto input = opener_(ranges[i].begin)) {
        input->set_byte_limit(ranges[i].end);
        outcome.done.emplace(decode_range<Framing>(*input, ranges[i], uniform_payload, channel_count, batch, abandon));
      } else {
        // No input for this thread: one thread reads it all, as ever.
        outcome.done.emplace(RangeEnd::kMismatch);
      }
    } catch (...) {
      outcome.fault = std::current_exception();
    }
    if (!outcome.done || !*outcome.done || **outcome.done != RangeEnd::kDone) abandon.store(true, std::memory_order_relaxed);
  };
  bool all_started = true;
  Crew crew;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!crew.start([&work, i] { work(i); })) {
      all_started = false;  // no thread to be had: the single thread does it all
      abandon.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // Every range checks `abandon` per block, so an interrupt stops them all within a block each.
  const bool answered = crew.wait(on_interrupt_, [&abandon] { abandon.store(true, std::memory_order_relaxed); });
  input_.set_byte_limit(byte_limit);
  if (!answered) return interrupted_error();  // decode goes back to where the call began

  // The first range that failed decides, as the single thread would have met it first: its fault,
  // its read error, or a mismatch that sends the events back to one thread, from where the ranges
  // begin.
  for (Outcome& outcome : outcomes) {
    if (outcome.fault) {
      (void)input_.seek_to(begin);
      std::rethrow_exception(outcome.fault);
    }
    if (!outcome.done) continue;  // not started
    if (!*outcome.done) {
      (void)input_.seek_to(begin);
      return std::move(*outcome.done).error();
    }
    if (**outcome.done == RangeEnd::kMismatch) break;
  }
  bool all_done = all_started;
  for (const Outcome& outcome : outcomes) {
    if (!outcome.done || !*outcome.done || **outcome.done != RangeEnd::kDone) all_done = false;
  }
  if (!all_done) {
    TARN_TRY(input_.seek_to(begin));
    return false;
  }

  if (uniform_payload) {
    batch.width = *uniform_payload / sizeof(typename Framing::Sample);
  } else {
    batch.materialise_offsets();  // of no events yet: the first offset, beside the ranges' others
  }
  batch.set_rows(last.end_row, last.end_value);
  event_index_ += last.end_row;
  TARN_TRY(input_.seek_to(last.end));
  return true;
}

Result<DecodeEnd, IoError> BulkReader::scan(std::uint64_t max_events, EventIndex& index) {
  return with_framing(layout_, [&](auto framing) { return scan_framed<decltype(framing)>(max_events, index); });
}

Result<DecodeEnd, IoError> BulkReader::end_of_data(std::uint64_t event_offset, std::uint64_t data_end) {
  // Back to the start of the event cut short: a file still being written is read on from there.
  TARN_TRY(input_.seek_to(event_offset));
  return DecodeEnd{StopReason::kEndOfData, event_offset, data_end - event_offset, std::nullopt};
}

Result<void, IoError> BulkReader::presize(EventBatch& batch, const DecodeRequest& request,
                                          std::uint64_t event_bytes, std::uint64_t payload_bytes,
                                          std::size_t row_bytes, std::optional<std::uint64_t>& data_end) {
  // Sized once, from the first event and the bytes the file holds: a file of events like its
  // first gets its columns in one allocation each, with no copying as they fill. Only address
  // space is taken ahead (pages count once written), never more than the data could fill, and a
  // size the system refuses just leaves the columns to grow by doubling.
  if (!data_end) {
    TARN_TRY_ASSIGN(const std::uint64_t end, input_.data_end());
    data_end = end;
  }
  const std::uint64_t offset = input_.offset();
  if (*data_end <= offset) return {};
  std::uint64_t events = (*data_end - offset) / event_bytes;
  events = std::min({events, request.max_events, request.max_bytes / (row_bytes + payload_bytes)});
  if (events <= 1) return {};
  batch.try_reserve_rows(static_cast<std::size_t>(events));
  batch.values.try_reserve(static_cast<std::size_t>(events * (payload_bytes / batch.values.width())));
  return {};
}

Result<bool, IoError> BulkReader::skip_payload(std::uint64_t event_end, std::optional<std::uint64_t>& data_end) {
  const std::uint64_t buffered_end = input_.offset() + input_.available();
  if (event_end <= buffered_end) {
    input_.consume(static_cast<std::size_t>(event_end - input_.offset()));
    return true;
  }
  // A short rest is read into the block, which holds the next header too and keeps what a hold
  // asks for; a long one is passed over by seeking.
  const std::uint64_t rest = event_end - input_.offset();
  if (rest < BlockInput::kDirectReadMinimum) {
    TARN_TRY_ASSIGN(const std::size_t have, input_.fill(static_cast<std::size_t>(rest)));
    if (have >= rest) {
      input_.consume(static_cast<std::size_t>(rest));
      return true;
    }
  }
  // Whether the event is complete is known from the size of the file, taken once per call.
  if (!data_end) {
    auto end = input_.data_end();
    if (!end) return std::move(end).error();
    data_end = *end;
  }
  if (event_end > *data_end) return false;
  TARN_TRY(input_.seek_to(event_end));
  return true;
}

template <class Framing>
Result<std::variant<std::uint32_t, DecodeEnd>, IoError> BulkReader::frame_next(typename Framing::Header& header) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  const std::uint64_t event_offset = input_.offset();
  if (input_.available() < kHeaderSize) {
    TARN_TRY_ASSIGN(const std::size_t have, input_.fill(kHeaderSize));
    if (have < kHeaderSize) {
      TARN_TRY_ASSIGN(const DecodeEnd end, end_of_data(event_offset, event_offset + have));
      return end;
    }
  }
  const std::optional<std::uint32_t> payload = Framing::frame(input_.data(), layout_.channel_count, header);
  if (!payload) {
    return DecodeEnd{StopReason::kDamage, event_offset, 0, Damage{event_index_, event_offset, kCapacityOverflow}};
  }
  return *payload;
}

// The payload goes straight into the values column. Room is taken only as the data arrives (at
// most doubling what is there, or one block), so a damaged length never gets memory the file
// cannot fill.
Result<std::size_t, IoError> BulkReader::copy_payload(Column& values, std::size_t sample, std::size_t payload) {
  const std::size_t start = values.size() * sample;
  if (payload <= input_.available()) {
    values.reserve(values.size() + payload / sample);
    if (payload != 0) std::memcpy(values.bytes() + start, input_.data(), payload);
    input_.consume(payload);
    return payload;
  }
  std::size_t done = 0;
  while (done < payload) {
    const std::size_t room = values.capacity() * sample - start - done;
    if (room == 0) {
      const std::size_t more = std::min<std::size_t>(payload - done, std::max(start + done, BlockInput::kBlockSize));
      values.reserve((start + done + more + sample - 1) / sample);
      continue;
    }
    const std::size_t chunk = std::min<std::size_t>(payload - done, room);
    TARN_TRY_ASSIGN(const std::size_t got, input_.read_into(values.bytes() + start + done, chunk));
    done += got;
    if (got < chunk) break;
  }
  return done;
}

template <class Framing>
Result<DecodeEnd, IoError> BulkReader::decode_framed(const DecodeRequest& request, EventBatch& batch) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  const std::size_t row_bytes = row_bytes_of(layout_);
  std::uint64_t batch_bytes = batch.events * row_bytes + batch.values.size() * kSample;
  std::uint64_t to_skip = request.skip_events;
  std::optional<std::uint64_t> data_end;
  bool unlike = false;  // events of other sizes have been met: long payloads go through the block

  for (;;) {
    if (to_skip == 0 && batch.events > 0 && batch.events < request.max_events) {
      // The events whole in the block, in one pass; the careful path below takes the one after.
      const std::uint64_t room = request.max_bytes > batch_bytes ? request.max_bytes - batch_bytes : 0;
      RunCursor cursor{batch.events,
                       static_cast<std::size_t>(std::min<std::uint64_t>(batch.row_capacity(), request.max_events)),
                       batch.values.size(), batch.values.capacity(), room};
      // A uniform batch's run stops at the first event of another length, which the careful path
      // below takes, writing the offsets from then on.
      input_.consume(batch.uniform
                         ? decode_run<Framing, true>(input_.data(), input_.available(), batch, cursor, layout_.channel_count,
                                                     static_cast<std::uint32_t>(batch.width * kSample), row_bytes)
                         : decode_run<Framing, false>(input_.data(), input_.available(), batch, cursor,
                                                      layout_.channel_count, 0, row_bytes));
      std::size_t read = 0;
      if (!unlike && cursor.row < cursor.row_end) {
        const auto count = static_cast<std::size_t>(batch.offset(cursor.row) - batch.offset(cursor.row - 1));
        TARN_TRY_ASSIGN(read, read_like_events<Framing>(input_, batch, cursor, count, layout_.channel_count, row_bytes,
                                                        batch.uniform, unlike));
      }
      if (cursor.row != batch.events) {
        event_index_ += cursor.row - batch.events;
        batch.set_rows(cursor.row, cursor.value);
        batch_bytes += room - cursor.room;
      }
      if (read != 0) continue;
    }
    if (to_skip == 0 && batch.events >= request.max_events) {
      return DecodeEnd{StopReason::kEventLimit, input_.offset(), 0, std::nullopt};
    }
    const std::uint64_t event_offset = input_.offset();
    typename Framing::Header header;
    TARN_TRY_ASSIGN(const auto framed, frame_next<Framing>(header));
    if (const DecodeEnd* end = std::get_if<DecodeEnd>(&framed)) return *end;
    const std::uint32_t payload = std::get<std::uint32_t>(framed);
    const std::uint64_t event_end = event_offset + kHeaderSize + payload;

    if (to_skip > 0) {
      input_.consume(kHeaderSize);
      auto complete = skip_payload(event_end, data_end);
      if (!complete) return std::move(complete).error();
      if (!*complete) return end_of_data(event_offset, *data_end);
      --to_skip;
      ++event_index_;
      continue;
    }
    if (batch.events > 0 && batch_bytes + row_bytes + payload > request.max_bytes) {
      return DecodeEnd{StopReason::kByteBudget, event_offset, 0, std::nullopt};
    }
    if (batch.events == 0 && batch.values.capacity() == 0) {
      TARN_TRY(presize(batch, request, kHeaderSize + payload, payload, row_bytes, data_end));
    }
    input_.consume(kHeaderSize);

    const std::size_t first_value = batch.values.size();
    const std::size_t value_count = payload / kSample;
    TARN_TRY_ASSIGN(const std::size_t copied, copy_payload(batch.values, kSample, payload));
    if (copied < payload) return end_of_data(event_offset, event_offset + kHeaderSize + copied);
    little_endian_to_native<typename Framing::Sample>(batch.values.bytes() + first_value * kSample, value_count);
    append_event<Framing>(batch, header, first_value + value_count);
    batch_bytes += row_bytes + payload;
    ++event_index_;
  }
}

template <class Framing>
Result<DecodeEnd, IoError> BulkReader::scan_framed(std::uint64_t max_events, EventIndex& index) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  std::optional<std::uint64_t> data_end;
  for (std::uint64_t scanned = 0; scanned < max_events; ++scanned) {
    const std::uint64_t event_offset = input_.offset();
    typename Framing::Header header;
    TARN_TRY_ASSIGN(const auto framed, frame_next<Framing>(header));
    if (const DecodeEnd* end = std::get_if<DecodeEnd>(&framed)) return *end;
    const std::uint32_t payload = std::get<std::uint32_t>(framed);
    input_.consume(kHeaderSize);
    auto complete = skip_payload(event_offset + kHeaderSize + payload, data_end);
    if (!complete) return std::move(complete).error();
    if (!*complete) return end_of_data(event_offset, *data_end);

    const std::size_t at = index.byte_offsets.size();
    index.byte_offsets.reserve(at + 1);
    index.value_counts.reserve(at + 1);
    index.byte_offsets.as<std::int64_t>()[at] = static_cast<std::int64_t>(event_offset);
    index.value_counts.as<std::int64_t>()[at] = static_cast<std::int64_t>(payload / kSample);
    index.byte_offsets.set_size(at + 1);
    index.value_counts.set_size(at + 1);
    ++event_index_;
  }
  return DecodeEnd{StopReason::kEventLimit, input_.offset(), 0, std::nullopt};
}

}  // namespace tarn::bulk
