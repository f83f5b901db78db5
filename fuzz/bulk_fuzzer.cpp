// Fuzz target: the bulk decoder against the one-at-a-time readers. The first kParamBytes bytes of the
// input choose how the file is decoded (format, threads and their smallest range, read size, steps,
// byte budget, skip, byte limit, which calls scan instead of decoding); the rest is a whole WD1 or WD2
// file. However the calls are cut and however many threads share them, the bulk decoder must give the
// readers' events bit for bit, stop where they stop, report damage where they fault, and count the
// torn tail's bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "byte_input/byte_input.hpp"
#include "bulk_support.hpp"
#include "fuzz_support.hpp"
#include "support/allocation_control.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::fuzz {
namespace {

using bulk::BlockInput;
using bulk::BulkReader;
using bulk::DecodeEnd;
using bulk::EventBatch;
using bulk::EventIndex;
using bulk::InputOpener;
using bulk::Layout;
using bulk::StopReason;

constexpr std::size_t kParamBytes = 8;
// Short reads around headers, the reader's buffer, and the bulk block and its direct-read threshold.
constexpr std::size_t kReadSizes[16] = {SIZE_MAX, 1,     3,     7,     23,    24,     27,     28,
                                        100,      4095,  4096,  8193,  65535, 65536,  262143, 262145};
// The fewest bytes per thread: none (a range of one event), around a header and a few events, fuzzed
// files of a few KiB cut in two or not, and the decoder's own default, which keeps them on one thread.
constexpr std::uint64_t kMinRangeBytes[16] = {0,    1,    24,   28,    48,    64,    100,     256,
                                              512,  1000, 2048, 4096,  8192,  16384, 1u << 17, bulk::kMinRangeBytes};

/// How the file is decoded, from the input's first bytes (missing bytes read as 0):
///   0: bit 0 WD2 (else WD1); bit 1 append to one batch across calls (else a fresh batch per call);
///      bits 2-3 threads - 1; bits 4-7 the fewest bytes per thread, kMinRangeBytes[b >> 4]
///   1: read size, kReadSizes[b & 15]
///   2: events per call (max_events step); 0 for no limit
///   3: byte budget per batch, (16 + (b & 15)) << (b >> 4) bytes; 0 for no budget
///   4: events skipped by the first calls
///   5-6: byte limit (little-endian) for a first pass, then lifted; 0 for none
///   7: bit i (of the call number mod 8) set: that call scans instead of decoding
struct Params {
  bool wd2 = false;
  bool append = false;
  unsigned threads = 1;
  std::uint64_t min_range_bytes = 0;
  std::size_t max_read = SIZE_MAX;
  std::uint64_t step = UINT64_MAX;
  std::uint64_t budget = UINT64_MAX;
  std::uint64_t skip = 0;
  std::uint64_t byte_limit = BlockInput::kNoLimit;
  std::uint8_t scans = 0;
};

Params params_of(Bytes input) {
  std::array<std::uint8_t, kParamBytes> b{};
  for (std::size_t i = 0; i < std::min(input.size(), kParamBytes); ++i) b[i] = std::to_integer<std::uint8_t>(input[i]);
  const std::size_t file_size = input.size() - std::min(input.size(), kParamBytes);
  Params p;
  p.wd2 = (b[0] & 1) != 0;
  p.append = (b[0] & 2) != 0;
  p.threads = 1u + ((b[0] >> 2) & 3u);
  p.min_range_bytes = kMinRangeBytes[b[0] >> 4];
  p.max_read = short_read_size(kReadSizes[b[1] & 15], file_size);
  if (b[2] != 0) p.step = b[2];
  if (b[3] != 0) p.budget = std::uint64_t{16u + (b[3] & 15u)} << (b[3] >> 4);
  p.skip = b[4];
  if (const std::uint64_t limit = b[5] | std::uint64_t{b[6]} << 8; limit != 0) p.byte_limit = limit;
  p.scans = b[7];
  return p;
}

/// One event as the reader gave it: where it lies, its header fields widened, its sample bytes.
struct RefEvent {
  std::uint64_t offset;
  std::uint64_t end;
  std::array<std::uint64_t, 6> header;
  std::size_t sample_begin;  // into Reference::samples
  std::size_t sample_bytes;
};

/// Everything the one-at-a-time reader makes of the whole file.
struct Reference {
  Reference(Layout layout_, std::size_t header_size_, std::size_t sample_size_, std::size_t row_bytes_)
      : layout(layout_), header_size(header_size_), sample_size(sample_size_), row_bytes(row_bytes_) {}

  Layout layout;
  std::size_t header_size;
  std::size_t sample_size;
  std::size_t row_bytes;  // header fields plus one 64-bit offset per event, as the batch counts them
  std::vector<RefEvent> events;
  std::vector<std::byte> samples;
  std::uint64_t stop = 0;  // where the events end: the end of the data, a torn or a damaged header
  bool damaged = false;

  template <class Sample>
  void add(const std::array<std::uint64_t, 6>& header, const SampleBuffer<Sample>& data) {
    const std::size_t bytes = data.size() * sizeof(Sample);
    events.push_back({stop, stop + header_size + bytes, header, samples.size(), bytes});
    const auto* first = reinterpret_cast<const std::byte*>(data.data());
    samples.insert(samples.end(), first, first + bytes);
    stop += header_size + bytes;
  }
};

/// Reads events until the end of the data or the first fault, which must be "capacity overflow".
template <class Reader, class Add>
void read_all(Reader& reader, Reference& ref, Add add) {
  for (;;) {
    auto observed = observe(reader);
    if (std::holds_alternative<NoMoreEvents>(observed)) return;
    if (std::holds_alternative<CapacityOverflow>(observed)) {
      ref.damaged = true;
      return;
    }
    FUZZ_CHECK(!std::holds_alternative<IoError>(observed));  // nothing fails in this file
    add(std::get<EventOf<Reader>>(observed));
  }
}

/// The reference for `file`; nothing when it is WD2 and the channel probe refuses it (the bulk path
/// then has no layout to decode with).
std::optional<Reference> reference_of(Bytes file, bool wd2) {
  auto state = memory_file(file, ReadPlan{});
  auto input = ByteInput::over(std::make_unique<MemoryFile>(state));
  if (!wd2) {
    Reference ref(Layout{bulk::Format::kWd1, 1}, model::kWd1HeaderSize, 2, 6 * 4 + 8);
    Wd1Reader reader(std::move(input));
    read_all(reader, ref, [&](const Wd1Event& e) {
      const auto w = [](std::int32_t v) { return std::uint64_t{static_cast<std::uint32_t>(v)}; };
      ref.add({w(e.event_size), w(e.board_id), w(e.pattern), w(e.board_channel), w(e.event_counter), w(e.timestamp)},
              e.data);
    });
    return ref;
  }
  std::optional<Wd2Reader> reader;
  try {
    auto probed = Wd2Reader::probe(std::move(input));
    if (!probed) return std::nullopt;
    reader.emplace(std::move(*probed));
  } catch (const InternalFault& fault) {
    FUZZ_CHECK(fault.message() == "capacity overflow");
    return std::nullopt;
  }
  const std::int32_t channels = reader->channel_count();
  const bool multi = channels >= 2;
  Reference ref(Layout{bulk::Format::kWd2, channels}, multi ? model::kWd2MultiHeaderSize : model::kWd2SingleHeaderSize,
                4, 4 + 8 + 4 + 8 + 4 + 8);
  read_all(*reader, ref, [&](const Wd2Event& e) {
    ref.add({e.event_counter, e.timestamp, e.samples, e.sampling_period, static_cast<std::uint32_t>(e.channels), 0},
            e.data);
  });
  return ref;
}

/// Where decoding must end when the data ends at `data_end`: events kept, how it stops, where.
struct Expected {
  std::size_t events;
  StopReason reason;
  std::uint64_t next_offset;
  std::uint64_t trailing_bytes;
};

Expected expected_end(const Reference& ref, std::uint64_t data_end) {
  const auto complete = std::partition_point(ref.events.begin(), ref.events.end(),
                                             [&](const RefEvent& e) { return e.end <= data_end; });
  const auto n = static_cast<std::size_t>(complete - ref.events.begin());
  if (n < ref.events.size()) return {n, StopReason::kEndOfData, complete->offset, data_end - complete->offset};
  if (ref.damaged && ref.stop + ref.header_size <= data_end) return {n, StopReason::kDamage, ref.stop, 0};
  return {n, StopReason::kEndOfData, ref.stop, data_end - ref.stop};
}

std::uint64_t field(bulk::Column& column, std::size_t at) {
  FUZZ_CHECK(column.width() == 4 || column.width() == 8);
  return column.width() == 4 ? column.as<std::uint32_t>()[at] : column.as<std::uint64_t>()[at];
}

std::uint64_t batch_bytes(const Reference& ref, const EventBatch& batch) {
  return batch.events * ref.row_bytes + batch.values.size() * ref.sample_size;
}

/// The batch's columns agree with each other, and its rows from `from` on are the reference's events
/// from `first` on.
void check_batch(const Reference& ref, EventBatch& batch, std::size_t from, std::size_t first) {
  FUZZ_CHECK(batch.header_count == (ref.layout.format == bulk::Format::kWd1 ? 6u : 5u));
  FUZZ_CHECK(batch.values.width() == ref.sample_size);
  FUZZ_CHECK(batch.events <= batch.row_capacity());
  for (std::size_t k = 0; k < batch.header_count; ++k) FUZZ_CHECK(batch.headers[k].size() == batch.events);
  const std::vector<std::int64_t> offsets = materialised_offsets(batch);
  FUZZ_CHECK(offsets[0] == 0);
  FUZZ_CHECK(offsets[batch.events] == static_cast<std::int64_t>(batch.values.size()));
  for (std::size_t i = from; i < batch.events; ++i) {
    FUZZ_CHECK(first + (i - from) < ref.events.size());
    const RefEvent& e = ref.events[first + (i - from)];
    for (std::size_t k = 0; k < batch.header_count; ++k) FUZZ_CHECK(field(batch.headers[k], i) == e.header[k]);
    FUZZ_CHECK(offsets[i] <= offsets[i + 1]);
    const auto values = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
    FUZZ_CHECK(values * ref.sample_size == e.sample_bytes);
    FUZZ_CHECK(e.sample_bytes == 0 ||
               std::memcmp(batch.values.bytes() + static_cast<std::size_t>(offsets[i]) * ref.sample_size,
                           ref.samples.data() + e.sample_begin, e.sample_bytes) == 0);
  }
}

/// The scan's entries from `from` on are the reference's events from `first` on.
void check_index(const Reference& ref, EventIndex& index, std::size_t from, std::size_t first) {
  FUZZ_CHECK(index.byte_offsets.size() == index.value_counts.size());
  for (std::size_t i = from; i < index.byte_offsets.size(); ++i) {
    FUZZ_CHECK(first + (i - from) < ref.events.size());
    const RefEvent& e = ref.events[first + (i - from)];
    FUZZ_CHECK(index.byte_offsets.as<std::int64_t>()[i] == static_cast<std::int64_t>(e.offset));
    FUZZ_CHECK(index.value_counts.as<std::int64_t>()[i] == static_cast<std::int64_t>(e.sample_bytes / ref.sample_size));
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

/// Inputs over `file` for the threads, each a memory file of its own (a memory file's state counts
/// its reads, so threads must not share one) with the same short reads; `opens` counts them.
InputOpener thread_inputs(Bytes file, std::size_t max_read, std::atomic<unsigned>& opens) {
  return [file, max_read, &opens](std::uint64_t offset) -> Result<BlockInput, IoError> {
    opens.fetch_add(1, std::memory_order_relaxed);
    auto input = std::make_unique<MemoryFile>(memory_file(file, ReadPlan{.max_read = max_read}));
    TARN_TRY(input->seek(SeekOrigin::kStart, static_cast<std::int64_t>(offset)));
    return BlockInput::over(std::move(input), offset);
  };
}

/// Decodes and scans the whole file in calls cut as `p` says, first under its byte limit (if any),
/// then with the limit lifted, checking every call against the reference: with several threads the
/// calls must give exactly what one thread gives.
void run_bulk(Bytes file, const Reference& ref, const Params& p) {
  auto state = memory_file(file, ReadPlan{.max_read = p.max_read});
  std::atomic<unsigned> opens{0};
  BulkReader reader(BlockInput::over(std::make_unique<MemoryFile>(state), 0), ref.layout, 0,
                    thread_inputs(file, p.max_read, opens));
  std::optional<EventBatch> batch;
  EventIndex index;
  std::size_t calls = 0;
  const std::size_t most_calls = 2 * (ref.events.size() + p.skip) + 8;

  for (const std::uint64_t limit : {p.byte_limit, BlockInput::kNoLimit}) {
    reader.set_byte_limit(limit);
    const Expected expected = expected_end(ref, std::min<std::uint64_t>(limit, file.size()));
    // Where the event of index i starts, as far as the data goes under this limit.
    const auto offset_of = [&](std::uint64_t i) {
      return i < expected.events ? ref.events[static_cast<std::size_t>(i)].offset : expected.next_offset;
    };
    for (;;) {
      FUZZ_CHECK(++calls <= most_calls);
      const std::uint64_t first_index = reader.event_index();
      FUZZ_CHECK(first_index <= expected.events);
      FUZZ_CHECK(reader.offset() == offset_of(first_index));
      DecodeEnd end{};
      if ((p.scans >> (calls % 8)) & 1) {
        const std::size_t before = index.byte_offsets.size();
        auto scanned = reader.scan(p.step, index);
        FUZZ_CHECK(scanned.has_value());
        end = *scanned;
        const std::size_t added = index.byte_offsets.size() - before;
        FUZZ_CHECK(reader.event_index() == first_index + added);
        check_index(ref, index, before, static_cast<std::size_t>(first_index));
        FUZZ_CHECK(end.reason != StopReason::kByteBudget);
        if (end.reason == StopReason::kEventLimit) FUZZ_CHECK(added == p.step);
      } else {
        const std::uint64_t skip = p.skip > first_index ? p.skip - first_index : 0;
        if (!batch || !p.append) batch.emplace(ref.layout);
        const std::size_t before = batch->events;
        const bulk::DecodeRequest request{
            .skip_events = skip,
            .max_events = saturating_add(before, p.step),
            .max_bytes = p.budget == UINT64_MAX ? UINT64_MAX : batch_bytes(ref, *batch) + p.budget,
            .threads = p.threads,
            .min_range_bytes = p.min_range_bytes};
        const unsigned opens_before = opens.load();
        auto decoded = reader.decode(request, *batch);
        FUZZ_CHECK(decoded.has_value());
        end = *decoded;
        const std::size_t kept = batch->events - before;
        // Threads share every call into a fresh batch that keeps two events or more, when nothing
        // bounds the ranges from below: the first range reads through the reader's own input, every
        // other through one opened for it.
        if (p.threads > 1 && p.min_range_bytes == 0 && p.budget == UINT64_MAX && before == 0 && kept >= 2) {
          FUZZ_CHECK(opens.load() - opens_before >= 1);
        }
        const std::uint64_t skipped = reader.event_index() - first_index - kept;
        FUZZ_CHECK(skipped <= skip);
        if (kept > 0) FUZZ_CHECK(skipped == skip);
        check_batch(ref, *batch, before, static_cast<std::size_t>(first_index + skipped));
        const std::uint64_t bytes = batch_bytes(ref, *batch);
        // No event takes the batch past its budget, bar its first.
        FUZZ_CHECK(bytes <= request.max_bytes || batch->events == 1);
        if (end.reason == StopReason::kEventLimit) FUZZ_CHECK(skipped == skip && batch->events == request.max_events);
        if (end.reason == StopReason::kByteBudget) {
          FUZZ_CHECK(skipped == skip && batch->events >= 1 && p.budget != UINT64_MAX);
          const std::uint64_t next = reader.event_index();
          if (next < expected.events) {
            FUZZ_CHECK(bytes + ref.row_bytes + ref.events[static_cast<std::size_t>(next)].sample_bytes > request.max_bytes);
          }
          // A full batch is handed on; the next call starts a new one.
          if (kept == 0) batch.reset();
        }
      }
      FUZZ_CHECK(end.next_offset == reader.offset());
      if (end.reason == StopReason::kEndOfData || end.reason == StopReason::kDamage) {
        FUZZ_CHECK(reader.event_index() == expected.events);
        FUZZ_CHECK(end.reason == expected.reason);
        FUZZ_CHECK(end.next_offset == expected.next_offset);
        FUZZ_CHECK(end.trailing_bytes == expected.trailing_bytes);
        FUZZ_CHECK(end.damage.has_value() == (end.reason == StopReason::kDamage));
        if (end.damage) {
          FUZZ_CHECK(end.damage->event_index == expected.events);
          FUZZ_CHECK(end.damage->byte_offset == expected.next_offset);
          FUZZ_CHECK(end.damage->reason == bulk::kCapacityOverflow);
        }
        break;
      }
      FUZZ_CHECK(end.next_offset == offset_of(reader.event_index()));
      FUZZ_CHECK(end.trailing_bytes == 0 && !end.damage);
    }
  }
  // One thread never opens the file again.
  FUZZ_CHECK(p.threads > 1 || opens.load() == 0);
}

}  // namespace
}  // namespace tarn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::fuzz;
  const Bytes input{reinterpret_cast<const std::byte*>(data), size};
  const Params p = params_of(input);
  const Bytes file = input.subspan(std::min(size, kParamBytes));
  const auto ref = reference_of(file, p.wd2);
  if (!ref) return 0;
  // A damaged length gets no memory the file cannot fill: columns at most double what the data
  // holds, and a payload read takes at most one block ahead of what has arrived.
  tarn::testing::start_tracking();
  run_bulk(file, *ref, p);
  FUZZ_CHECK(tarn::testing::largest_tracked_request() <= 2 * file.size() + BlockInput::kBlockSize);
  tarn::testing::stop_tracking();
  return 0;
}
