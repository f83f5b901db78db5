// The bulk decoder: events framed inside large blocks, payloads copied once into their column.
#include "bulk/bulk_decoder.hpp"

#include <cstring>
#include <numeric>
#include <utility>

#include "formats/format_rules.hpp"
#include "byte_input/byte_input.hpp"
#include "memory/byte_order.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {
namespace {

/// WD1: six signed 32-bit words; the first sizes the payload.
struct Wd1Framing {
  static constexpr std::size_t kHeaderSize = kWd1HeaderSize;
  using Sample = std::uint16_t;
  struct Header {
    std::array<std::uint32_t, 6> words;
  };
  static std::optional<std::uint32_t> frame(const std::byte* bytes, std::int32_t, Header& header) noexcept {
    for (std::size_t i = 0; i < 6; ++i) header.words[i] = load_u32_le(bytes + 4 * i);
    return wd1_payload_bytes(static_cast<std::int32_t>(header.words[0]));
  }
  static void store(EventBatch& batch, std::size_t at, const Header& header) noexcept {
    for (std::size_t i = 0; i < 6; ++i) batch.headers[i].as<std::uint32_t>()[at] = header.words[i];
  }
};

/// WD2 in one of its two layouts; the payload length follows the file's channel count, never the
/// event's own channel field.
template <bool kMultiChannel>
struct Wd2Framing {
  static constexpr std::size_t kHeaderSize = kMultiChannel ? kWd2MultiChannelHeaderSize : kWd2SingleChannelHeaderSize;
  using Sample = float;
  struct Header {
    std::uint32_t counter;
    std::uint64_t timestamp;
    std::uint32_t samples;
    std::uint64_t sampling_period;
    std::int32_t channels;
  };
  static std::optional<std::uint32_t> frame(const std::byte* bytes, std::int32_t channel_count,
                                            Header& header) noexcept {
    header.counter = load_u32_le(bytes);
    header.timestamp = load_u64_le(bytes + 4);
    header.samples = load_u32_le(bytes + 12);
    header.sampling_period = load_u64_le(bytes + 16);
    header.channels = kMultiChannel ? static_cast<std::int32_t>(load_u32_le(bytes + 24)) : channel_count;
    const auto values = wd2_payload_values(header.samples, channel_count);
    if (!values) return std::nullopt;
    return *values * 4;
  }
  static void store(EventBatch& batch, std::size_t at, const Header& header) noexcept {
    batch.headers[0].as<std::uint32_t>()[at] = header.counter;
    batch.headers[1].as<std::uint64_t>()[at] = header.timestamp;
    batch.headers[2].as<std::uint32_t>()[at] = header.samples;
    batch.headers[3].as<std::uint64_t>()[at] = header.sampling_period;
    batch.headers[4].as<std::int32_t>()[at] = header.channels;
  }
};

template <std::size_t N>
std::size_t sum(const std::array<std::size_t, N>& widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

/// Calls `body` with the framing of the layout, as a value of its type.
template <class Body>
auto with_framing(const Layout& layout, Body&& body) {
  if (layout.format == Format::kWd1) return body(Wd1Framing{});
  if (wd2_multi_channel(layout.channel_count)) return body(Wd2Framing<true>{});
  return body(Wd2Framing<false>{});
}

}  // namespace

std::variant<Layout, IoError, Damage> probe_layout(std::string_view path, Format format, InterruptCheck on_interrupt) {
  auto input = ByteInput::open(path, on_interrupt);
  if (!input) return std::move(input).error();
  if (format == Format::kWd1) return Layout{Format::kWd1, 1};
  auto channel_count = Wd2Reader::probe_channel_count(*input);
  if (!channel_count) return std::move(channel_count).error();
  if (!*channel_count) return Damage{0, 0, kCapacityOverflow};
  return Layout{Format::kWd2, **channel_count};
}

EventBatch::EventBatch(const Layout& layout)
    : header_count(layout.format == Format::kWd1 ? kWd1FieldWidths.size() : kWd2FieldWidths.size()),
      values(layout.format == Format::kWd1 ? sizeof(std::uint16_t) : sizeof(float)),
      offsets(sizeof(std::int64_t)) {
  for (std::size_t i = 0; i < header_count; ++i) {
    headers[i] = Column(layout.format == Format::kWd1 ? kWd1FieldWidths[i] : kWd2FieldWidths[i]);
  }
  offsets.reserve(1);
  offsets.as<std::int64_t>()[0] = 0;
  offsets.set_size(1);
}

void EventBatch::reserve_rows(std::size_t rows) {
  for (std::size_t i = 0; i < header_count; ++i) headers[i].reserve(rows);
  offsets.reserve(rows + 1);  // the offsets column holds one more value than there are events
  recount_row_capacity();
}

void EventBatch::try_reserve_rows(std::size_t rows) noexcept {
  for (std::size_t i = 0; i < header_count; ++i) headers[i].try_reserve(rows);
  offsets.try_reserve(rows + 1);
  recount_row_capacity();
}

void EventBatch::recount_row_capacity() noexcept {
  std::size_t rows = offsets.capacity() == 0 ? 0 : offsets.capacity() - 1;
  for (std::size_t i = 0; i < header_count; ++i) rows = std::min(rows, headers[i].capacity());
  row_capacity_ = rows;
}

Result<BulkReader, IoError> BulkReader::open(std::string_view path, Layout layout, std::uint64_t offset,
                                             std::uint64_t event_index, InterruptCheck on_interrupt) {
  auto input = BlockInput::open(path, offset, on_interrupt);
  if (!input) return std::move(input).error();
  return BulkReader(std::move(*input), layout, event_index);
}

Result<DecodeEnd, IoError> BulkReader::decode(const DecodeRequest& request, EventBatch& batch) {
  return with_framing(layout_, [&](auto framing) { return decode_framed<decltype(framing)>(request, batch); });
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
  const std::size_t row_bytes =
      (layout_.format == Format::kWd1 ? sum(kWd1FieldWidths) : sum(kWd2FieldWidths)) + sizeof(std::int64_t);
  std::uint64_t batch_bytes = batch.events * row_bytes + batch.values.size() * kSample;
  std::uint64_t to_skip = request.skip_events;
  std::optional<std::uint64_t> data_end;

  for (;;) {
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
    batch.values.set_size(first_value + value_count);

    const std::size_t at = batch.events;
    if (at >= batch.row_capacity()) batch.reserve_rows(at + 1);
    Framing::store(batch, at, header);
    batch.offsets.as<std::int64_t>()[at + 1] = static_cast<std::int64_t>(first_value + value_count);
    batch.events = at + 1;
    for (std::size_t i = 0; i < batch.header_count; ++i) batch.headers[i].set_size(at + 1);
    batch.offsets.set_size(at + 2);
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
