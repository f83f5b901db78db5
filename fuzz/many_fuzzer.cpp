// Fuzz target: decode_many against each file decoded alone. The first kParamBytes bytes of the input
// choose the format, the threads (1 to 4), the smallest range, whether a failure stops the rest, how
// many files there are and whether one of them is missing; the rest is cut into the files, each but
// the last behind a 16-bit little-endian length. Whatever the threads and ranges, the batch must hold
// the events of every file that does not fail, in file order, bit for bit as a one-thread decode of
// each file gives them, and each file's end (events, torn tail, damage, error) must be that decode's.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk/many_files.hpp"
#include "bulk_support.hpp"
#include "fuzz_support.hpp"
#include "support/system.hpp"

namespace tarn::fuzz {
namespace {

using bulk::EventBatch;
using bulk::FileEnd;
using bulk::Format;
using bulk::Layout;

constexpr std::size_t kParamBytes = 2;
constexpr std::size_t kMostFiles = 8;
// Ranges of one event, of a few events, of about a fuzzed file, and the default (a file per thread).
constexpr std::uint64_t kMinRangeBytes[16] = {0,   1,    24,   28,   64,   100,  256,   512,
                                              1000, 2048, 4096, 8192, 16384, 32768, 1u << 17, bulk::kMinRangeBytes};

/// How the files are decoded, from the input's first bytes (missing bytes read as 0):
///   0: bit 0 WD2 (else WD1); bits 1-2 threads - 1; bit 3 a failure stops the rest;
///      bits 4-7 the fewest bytes per range, kMinRangeBytes[b >> 4]
///   1: bits 0-2 files - 1; bit 3 one path names no file, the one at (b >> 4) % files
struct Params {
  Format format = Format::kWd1;
  unsigned threads = 1;
  bool decode_after_failure = true;
  std::uint64_t min_range_bytes = 0;
  std::size_t files = 1;
  std::size_t missing = kMostFiles;  // none
};

Params params_of(Bytes input) {
  std::array<std::uint8_t, kParamBytes> b{};
  for (std::size_t i = 0; i < std::min(input.size(), kParamBytes); ++i) b[i] = std::to_integer<std::uint8_t>(input[i]);
  Params p;
  p.format = (b[0] & 1) != 0 ? Format::kWd2 : Format::kWd1;
  p.threads = 1u + ((b[0] >> 1) & 3u);
  p.decode_after_failure = (b[0] & 8) == 0;
  p.min_range_bytes = kMinRangeBytes[b[0] >> 4];
  p.files = 1u + (b[1] & 7u);
  if ((b[1] & 8) != 0) p.missing = (b[1] >> 4) % p.files;
  return p;
}

/// The files' contents: each but the last behind its length (cut to what is left), the last the rest.
std::vector<Bytes> files_of(Bytes rest, std::size_t count) {
  std::vector<Bytes> files;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::size_t length = 0;
    if (rest.size() >= 2) {
      length = std::to_integer<std::size_t>(rest[0]) | std::to_integer<std::size_t>(rest[1]) << 8;
      rest = rest.subspan(2);
    } else {
      rest = {};
    }
    length = std::min(length, rest.size());
    files.push_back(rest.first(length));
    rest = rest.subspan(length);
  }
  files.push_back(rest);
  return files;
}

/// One directory for the process's files, rewritten by every run and removed at exit.
const std::filesystem::path& work_directory() {
  struct Directory {
    std::filesystem::path path = testing::make_temp_directory();
    ~Directory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Directory directory;
  return directory.path;
}

/// One file decoded alone on one thread, as a caller without decode_many would: its end, and its
/// events (header fields widened, then sample bytes) unless it fails.
struct Alone {
  FileEnd end;
  std::vector<std::uint64_t> fields;
  std::vector<std::byte> samples;
};

std::uint64_t field(bulk::Column& column, std::size_t at) {
  return column.width() == 4 ? column.as<std::uint32_t>()[at] : column.as<std::uint64_t>()[at];
}

/// Rows [from, to) of `batch`: their header fields in row order, and their sample bytes.
void append_rows(EventBatch& batch, std::size_t from, std::size_t to, std::vector<std::uint64_t>& fields,
                 std::vector<std::byte>& samples) {
  for (std::size_t row = from; row < to; ++row) {
    for (std::size_t k = 0; k < batch.header_count; ++k) fields.push_back(field(batch.headers[k], row));
  }
  const std::vector<std::int64_t> offsets = materialised_offsets(batch);
  const std::size_t width = batch.values.width();
  const std::byte* first = batch.values.bytes() + static_cast<std::size_t>(offsets[from]) * width;
  samples.insert(samples.end(), first, first + static_cast<std::size_t>(offsets[to] - offsets[from]) * width);
}

Alone decode_alone(const std::string& path, Format format) {
  Alone alone;
  auto probed = bulk::probe_layout(path, format);
  if (auto* error = std::get_if<IoError>(&probed)) {
    alone.end.error = std::move(*error);
    return alone;
  }
  if (const auto* damage = std::get_if<bulk::Damage>(&probed)) {
    alone.end.damage = *damage;
    return alone;
  }
  const Layout layout = std::get<Layout>(probed);
  auto reader = bulk::BulkReader::open(path, layout, 0, 0);
  FUZZ_CHECK(reader.has_value());
  EventBatch batch(layout);
  auto end = reader->decode({}, batch);
  FUZZ_CHECK(end.has_value());
  alone.end.damage = end->damage;
  alone.end.trailing_bytes = end->trailing_bytes;
  alone.end.events = batch.events;
  if (!alone.end.failed()) append_rows(batch, 0, batch.events, alone.fields, alone.samples);
  return alone;
}

void check_end(const FileEnd& got, const FileEnd& want) {
  FUZZ_CHECK(got.error.has_value() == want.error.has_value());
  if (got.error && want.error) FUZZ_CHECK(got.error->kind() == want.error->kind());
  FUZZ_CHECK(got.damage.has_value() == want.damage.has_value());
  if (got.damage && want.damage) {
    FUZZ_CHECK(got.damage->event_index == want.damage->event_index);
    FUZZ_CHECK(got.damage->byte_offset == want.damage->byte_offset);
    FUZZ_CHECK(got.damage->reason == want.damage->reason);
  }
  if (!want.failed()) {
    FUZZ_CHECK(got.events == want.events);
    FUZZ_CHECK(got.trailing_bytes == want.trailing_bytes);
  }
}

void run_many(const Params& p, const std::vector<Bytes>& contents) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto path = work_directory() / ("f" + std::to_string(i));
    std::filesystem::remove(path);
    if (i != p.missing) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(contents[i].data()), static_cast<std::streamsize>(contents[i].size()));
      FUZZ_CHECK(out.good());
    }
    paths.push_back(path.string());
  }
  const std::vector<std::string_view> views(paths.begin(), paths.end());

  std::vector<Alone> alone;
  bool any_failed = false;
  for (const auto& path : paths) {
    alone.push_back(decode_alone(path, p.format));
    any_failed = any_failed || alone.back().end.failed();
  }

  EventBatch batch(Layout{p.format, 1});
  std::vector<FileEnd> ends;
  const bulk::ManyRequest request{
      .threads = p.threads, .min_range_bytes = p.min_range_bytes, .decode_after_failure = p.decode_after_failure};
  const bulk::ManyOutcome outcome = bulk::decode_many(views, p.format, request, batch, ends);

  FUZZ_CHECK(ends.size() == paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) check_end(ends[i], alone[i].end);
  const std::vector<std::int64_t> offsets = materialised_offsets(batch);
  FUZZ_CHECK(offsets[0] == 0);
  FUZZ_CHECK(offsets[batch.events] == static_cast<std::int64_t>(batch.values.size()));
  for (std::size_t k = 0; k < batch.header_count; ++k) FUZZ_CHECK(batch.headers[k].size() == batch.events);
  if (any_failed && !p.decode_after_failure) {
    FUZZ_CHECK(outcome == bulk::ManyOutcome::kFailed);
    FUZZ_CHECK(batch.events == 0);
    return;
  }
  // Nothing changes the files meanwhile, so every range holds what its scan found.
  FUZZ_CHECK(outcome == bulk::ManyOutcome::kDecoded);

  std::vector<std::uint64_t> fields;
  std::vector<std::byte> samples;
  std::size_t row = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (alone[i].end.failed()) continue;
    const auto events = static_cast<std::size_t>(alone[i].end.events);
    FUZZ_CHECK(row + events <= batch.events);
    fields.clear();
    samples.clear();
    append_rows(batch, row, row + events, fields, samples);
    FUZZ_CHECK(fields == alone[i].fields);
    FUZZ_CHECK(samples.size() == alone[i].samples.size());
    FUZZ_CHECK(samples.empty() || std::memcmp(samples.data(), alone[i].samples.data(), samples.size()) == 0);
    row += events;
  }
  FUZZ_CHECK(row == batch.events);
}

}  // namespace
}  // namespace tarn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::fuzz;
  const Bytes input{reinterpret_cast<const std::byte*>(data), size};
  const Params p = params_of(input);
  run_many(p, files_of(input.subspan(std::min(size, kParamBytes)), p.files));
  return 0;
}
