// Fuzz target: the push decoder against the file decoder. The first kParamBytes bytes of the input
// choose the format, the batch limits and the lengths of the pieces the rest is cut into; the rest is
// a whole WD1 or WD2 file. Pushed piece by piece, as a pipe hands it over, the file must give the
// batches the file decoder gives of the same bytes (the same events bit for bit, cut into batches at
// the same events), stop where it stops, and report the same damage, torn tail and probe error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk/push_decoder.hpp"
#include "byte_input/byte_input.hpp"
#include "bulk_support.hpp"
#include "fuzz_support.hpp"
#include "support/allocation_control.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::fuzz {
namespace {

using bulk::BatchLimits;
using bulk::BlockInput;
using bulk::BulkReader;
using bulk::DecodeEnd;
using bulk::EventBatch;
using bulk::Format;
using bulk::Layout;
using bulk::PushDecoder;
using bulk::StopReason;

constexpr std::size_t kPieceLengths = 8;
constexpr std::size_t kParamBytes = 3 + 2 * kPieceLengths;

/// How the file is pushed, from the input's first bytes (missing bytes read as 0):
///   0: bit 0 WD2 (else WD1)
///   1: events per batch (max_events); 0 for no limit
///   2: byte budget per batch, (16 + (b & 15)) << (b >> 4) bytes; 0 for no budget
///   3..: kPieceLengths 16-bit little-endian lengths of the pieces, taken in turn, over and over;
///        0 pushes an empty piece (when every length is 0, the whole file is one piece)
struct Params {
  Format format = Format::kWd1;
  BatchLimits limits;
  std::array<std::size_t, kPieceLengths> pieces{};
};

Params params_of(Bytes input) {
  std::array<std::uint8_t, kParamBytes> b{};
  for (std::size_t i = 0; i < std::min(input.size(), kParamBytes); ++i) b[i] = std::to_integer<std::uint8_t>(input[i]);
  Params p;
  p.format = (b[0] & 1) != 0 ? Format::kWd2 : Format::kWd1;
  if (b[1] != 0) p.limits.max_events = b[1];
  if (b[2] != 0) p.limits.max_bytes = std::uint64_t{16u + (b[2] & 15u)} << (b[2] >> 4);
  for (std::size_t i = 0; i < kPieceLengths; ++i) p.pieces[i] = b[3 + 2 * i] | std::size_t{b[4 + 2 * i]} << 8;
  return p;
}

/// One batch as a caller takes it: its rows (header fields, widened), value offsets and value bytes,
/// with the end of the call that filled it.
struct Taken {
  std::vector<std::uint64_t> fields;
  std::vector<std::int64_t> offsets;
  std::vector<std::byte> values;
  DecodeEnd end;
};

std::uint64_t field(bulk::Column& column, std::size_t at) {
  return column.width() == 4 ? column.as<std::uint32_t>()[at] : column.as<std::uint64_t>()[at];
}

Taken taken_of(EventBatch& batch, const DecodeEnd& end) {
  Taken taken;
  for (std::size_t k = 0; k < batch.header_count; ++k) FUZZ_CHECK(batch.headers[k].size() == batch.events);
  for (std::size_t row = 0; row < batch.events; ++row) {
    for (std::size_t k = 0; k < batch.header_count; ++k) taken.fields.push_back(field(batch.headers[k], row));
  }
  taken.offsets = materialised_offsets(batch);
  FUZZ_CHECK(taken.offsets.back() == static_cast<std::int64_t>(batch.values.size()));
  const std::size_t bytes = batch.values.size() * batch.values.width();
  taken.values.assign(batch.values.bytes(), batch.values.bytes() + bytes);
  taken.end = end;
  return taken;
}

/// What a decode of the bytes comes to: the batches in order, then a probe error or nothing.
struct Outcome {
  std::vector<Taken> batches;
  std::optional<IoError> error;
};

/// The file path: WD2's layout from the channel probe (a first header no event can have is damage
/// before any event), then calls into a fresh batch each, as FileReader makes them.
Outcome decode_file(Bytes file, const Params& p) {
  Outcome outcome;
  Layout layout{Format::kWd1, 1};
  if (p.format == Format::kWd2) {
    ByteInput probe_input = ByteInput::over(std::make_unique<MemoryFile>(memory_file(file, ReadPlan{})));
    auto channel_count = Wd2Reader::probe_channel_count(probe_input);
    if (!channel_count) {
      outcome.error = std::move(channel_count).error();
      return outcome;
    }
    if (!*channel_count) {
      const bulk::Damage damage{0, 0, bulk::kCapacityOverflow};
      EventBatch empty(Layout{Format::kWd2, 1});
      outcome.batches.push_back(taken_of(empty, DecodeEnd{StopReason::kDamage, 0, 0, damage}));
      return outcome;
    }
    layout = Layout{Format::kWd2, **channel_count};
  }
  BulkReader reader(BlockInput::over(std::make_unique<MemoryFile>(memory_file(file, ReadPlan{})), 0), layout, 0);
  for (;;) {
    EventBatch batch(layout);
    auto end = reader.decode({.max_events = p.limits.max_events, .max_bytes = p.limits.max_bytes, .threads = 1},
                             batch);
    FUZZ_CHECK(end.has_value());  // nothing fails in a memory file
    outcome.batches.push_back(taken_of(batch, *end));
    if (end->reason == StopReason::kEndOfData || end->reason == StopReason::kDamage) return outcome;
    FUZZ_CHECK(outcome.batches.size() <= file.size() + 2);
  }
}

/// Where each of the file's events ends, from its batches: an event is complete once that many
/// bytes have been pushed, and a push that leaves it undecoded is wrong.
std::vector<std::uint64_t> event_ends(const Outcome& file, std::size_t header_size, std::size_t sample_size) {
  std::vector<std::uint64_t> ends;
  std::uint64_t at = 0;
  for (const Taken& batch : file.batches) {
    for (std::size_t row = 0; row + 1 < batch.offsets.size(); ++row) {
      at += header_size + static_cast<std::uint64_t>(batch.offsets[row + 1] - batch.offsets[row]) * sample_size;
      ends.push_back(at);
    }
  }
  return ends;
}

std::size_t header_size_of(const std::optional<Layout>& layout) {
  if (!layout || layout->format == Format::kWd1) return model::kWd1HeaderSize;
  return layout->channel_count >= 2 ? model::kWd2MultiHeaderSize : model::kWd2SingleHeaderSize;
}

/// The stream path: the file cut into pieces as `p` says and pushed in turn, each full batch taken
/// and the rest pushed on with no new bytes, then finished; as StreamReader drives the decoder.
Outcome decode_pushed(Bytes file, const Params& p, const Outcome& reference) {
  Outcome outcome;
  PushDecoder decoder(p.format);
  const std::size_t sample_size = p.format == Format::kWd1 ? 2 : 4;
  std::vector<std::uint64_t> ends;
  std::size_t pushed = 0;
  std::size_t turn = 0;
  const bool any_length = std::any_of(p.pieces.begin(), p.pieces.end(), [](std::size_t n) { return n != 0; });
  bool stopped_for_good = false;

  // Takes the batch a stop filled; true when the stop ends the stream.
  const auto take = [&](const DecodeEnd& end) {
    EventBatch batch = decoder.take_batch();
    outcome.batches.push_back(taken_of(batch, end));
    FUZZ_CHECK(outcome.batches.size() <= reference.batches.size());  // no batch the file path lacks
    FUZZ_CHECK(decoder.offset() == end.next_offset);
    return end.reason == StopReason::kEndOfData || end.reason == StopReason::kDamage;
  };

  while (pushed < file.size() && !stopped_for_good) {
    const std::size_t length = any_length ? std::min(p.pieces[turn++ % kPieceLengths], file.size() - pushed)
                                          : file.size();
    auto stop = decoder.push(file.subspan(pushed, length), p.limits);
    pushed += length;
    for (;;) {
      if (!stop) {
        outcome.error = std::move(stop).error();
        return outcome;
      }
      if (!*stop) break;
      if (take(**stop)) {
        stopped_for_good = true;
        break;
      }
      stop = decoder.push({}, p.limits);
    }
    // Bytes taken and not decoded are held, and none of them completes an event: each event is
    // decoded once its last byte has come (a follower gives it out then).
    FUZZ_CHECK(decoder.held_bytes() == pushed - decoder.offset() || stopped_for_good);
    if (!stopped_for_good && decoder.layout()) {
      if (ends.empty()) ends = event_ends(reference, header_size_of(decoder.layout()), sample_size);
      const std::uint64_t next = decoder.event_index();
      if (next < ends.size()) FUZZ_CHECK(ends[next] > pushed);
      // Nor is a damaged header whole: its damage is told once its header has come.
      if (!reference.batches.empty() && next == ends.size()) {
        const DecodeEnd& last = reference.batches.back().end;
        if (last.reason == StopReason::kDamage) FUZZ_CHECK(last.next_offset + header_size_of(decoder.layout()) > pushed);
      }
    }
  }
  if (stopped_for_good) {
    // Damage is final: more bytes change nothing.
    const DecodeEnd last = outcome.batches.back().end;
    if (last.reason == StopReason::kDamage) {
      auto again = decoder.push(file.first(std::min<std::size_t>(file.size(), 3)), p.limits);
      FUZZ_CHECK(again.has_value() && again->has_value() && (*again)->reason == StopReason::kDamage &&
                 (*again)->next_offset == last.next_offset);
    }
    return outcome;
  }
  for (;;) {
    auto end = decoder.finish(p.limits);
    if (!end) {
      outcome.error = std::move(end).error();
      return outcome;
    }
    if (take(*end)) return outcome;
  }
}

void check_same(const Outcome& got, const Outcome& want) {
  FUZZ_CHECK(got.error.has_value() == want.error.has_value());
  if (got.error && want.error) FUZZ_CHECK(got.error->kind() == want.error->kind());
  FUZZ_CHECK(got.batches.size() == want.batches.size());
  for (std::size_t i = 0; i < got.batches.size(); ++i) {
    const Taken& g = got.batches[i];
    const Taken& w = want.batches[i];
    FUZZ_CHECK(g.fields == w.fields);
    FUZZ_CHECK(g.offsets == w.offsets);
    FUZZ_CHECK(g.values == w.values);
    FUZZ_CHECK(g.end.reason == w.end.reason);
    FUZZ_CHECK(g.end.next_offset == w.end.next_offset);
    FUZZ_CHECK(g.end.trailing_bytes == w.end.trailing_bytes);
    FUZZ_CHECK(g.end.damage.has_value() == w.end.damage.has_value());
    if (g.end.damage && w.end.damage) {
      FUZZ_CHECK(g.end.damage->event_index == w.end.damage->event_index);
      FUZZ_CHECK(g.end.damage->byte_offset == w.end.damage->byte_offset);
      FUZZ_CHECK(g.end.damage->reason == w.end.damage->reason);
    }
  }
}

}  // namespace
}  // namespace tarn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::fuzz;
  const Bytes input{reinterpret_cast<const std::byte*>(data), size};
  const Params p = params_of(input);
  const Bytes file = input.subspan(std::min(size, kParamBytes));
  const Outcome want = decode_file(file, p);
  // What the stream holds is bytes that have come: a header claiming a huge payload gets no memory
  // its bytes have not filled. Columns at most double what they hold; WD2's probe reads the held
  // bytes through a byte input and its buffer.
  tarn::testing::start_tracking();
  const Outcome got = decode_pushed(file, p, want);
  FUZZ_CHECK(tarn::testing::largest_tracked_request() <= 2 * file.size() + tarn::ByteInput::kBufferSize);
  tarn::testing::stop_tracking();
  check_same(got, want);
  return 0;
}
