// Many files into one set of columns: scans and decodes share one pool of threads.
#include "bulk/many_files.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "bulk/crew.hpp"

namespace tarn::bulk {
namespace {

/// Runs task(i) for every i below `count` on up to `threads` threads, each taking the next index
/// as it finishes one, until `stop` is set. With more than one thread the calling thread only waits
/// and answers interrupts (on_interrupt): one given up sets `stop` and makes the result false. A
/// task's exception stops the hand-out and is rethrown here once every thread has joined.
template <class Task>
bool run_pool(std::size_t count, unsigned threads, InterruptCheck on_interrupt, std::atomic<bool>& stop, Task&& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr fault;
  std::mutex fault_lock;
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count && !stop.load(std::memory_order_relaxed); i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard lock(fault_lock);
        if (!fault) fault = std::current_exception();
        next.store(count);
      }
    }
  };
  bool answered = true;
  {
    Crew crew;
    const std::size_t wanted = threads > 1 ? std::min<std::size_t>(threads, count) : 0;
    for (std::size_t t = 0; t < wanted; ++t) {
      if (!crew.start(work)) break;  // no more threads to be had: those running do it all
    }
    if (crew.size() == 0) {
      work();  // one thread asked for, or none to be had: this one does it all
    } else {
      answered = crew.wait(on_interrupt, [&] { stop.store(true, std::memory_order_relaxed); });
    }
  }  // every helper joined
  if (fault) std::rethrow_exception(fault);
  return answered;
}

/// An event of a file where a range may start or end: its byte offset, and the events and values
/// before it in that file.
struct Mark {
  std::uint64_t offset;
  std::size_t row;
  std::size_t value;
};

/// One file after its scan: the layout it is decoded with, and its marks from the first event to
/// the end of its complete events, a mark every `granule` bytes or so; the values of every event
/// when all have the same number.
struct ScannedFile {
  Layout layout{Format::kWd1, 1};
  std::vector<Mark> marks;
  std::optional<std::size_t> width;
  std::optional<FileIdentity> identity;  // of the file scanned; its ranges must read the same one
};

/// Events a scan reads between two looks at the stop flag: a few MiB at most of small events, and
/// large ones are passed over by seeking.
constexpr std::uint64_t kScanPiece = 4096;

Result<std::unique_ptr<FileSource>, IoError> open_file(const ManyRequest& request, std::string_view path) {
  return request.open_file ? request.open_file(path, request.on_interrupt) : open_read_only(path, request.on_interrupt);
}

/// The layout, the complete events and the end of one file, read through one open file; the end
/// and any failure go to `end`. Gives up (leaving `end` as it is) once `stop` is set.
void scan_file(std::string_view path, Format format, const ManyRequest& request, std::uint64_t granule,
               const std::atomic<bool>& stop, ScannedFile& file, FileEnd& end) {
  auto opened = open_file(request, path);
  if (!opened) {
    end.error = std::move(opened).error();
    return;
  }
  const SharedFile shared(std::move(*opened));
  if (auto identity = shared->identity()) file.identity = *identity;
  auto probed = probe_layout(std::make_unique<FileCursor>(shared, 0), format, request.on_interrupt);
  if (auto* error = std::get_if<IoError>(&probed)) {
    end.error = std::move(*error);
    return;
  }
  if (auto* damage = std::get_if<Damage>(&probed)) {
    end.damage = *damage;
    return;
  }
  file.layout = std::get<Layout>(probed);
  BulkReader reader = BulkReader::over(shared, file.layout, 0, 0, request.on_interrupt);
  EventIndex index;
  Result<DecodeEnd, IoError> scanned = DecodeEnd{StopReason::kEventLimit, 0, 0, std::nullopt};
  do {
    if (stop.load(std::memory_order_relaxed)) return;
    scanned = reader.scan(kScanPiece, index);
  } while (scanned && scanned->reason == StopReason::kEventLimit);
  if (!scanned) {
    end.error = std::move(scanned).error();
    return;
  }
  if (scanned->damage) {
    end.damage = scanned->damage;
    return;
  }
  end.trailing_bytes = scanned->trailing_bytes;
  end.events = index.byte_offsets.size();
  const std::int64_t* offsets = index.byte_offsets.as<std::int64_t>();
  const std::int64_t* counts = index.value_counts.as<std::int64_t>();
  file.marks.push_back({0, 0, 0});
  std::size_t values = 0;
  if (end.events > 0) file.width = static_cast<std::size_t>(counts[0]);
  for (std::size_t row = 0; row < end.events; ++row) {
    const auto offset = static_cast<std::uint64_t>(offsets[row]);
    if (offset - file.marks.back().offset >= granule) file.marks.push_back({offset, row, values});
    values += static_cast<std::size_t>(counts[row]);
    if (file.width != static_cast<std::size_t>(counts[row])) file.width.reset();
  }
  file.marks.push_back({scanned->next_offset, end.events, values});
}

struct PlannedRange {
  std::size_t file;
  Layout layout;
  EventRange range;
};

/// Each file's events in ranges of about `target` bytes, placed after the files before it.
std::vector<PlannedRange> plan_ranges(const std::vector<ScannedFile>& files, const std::vector<FileEnd>& ends,
                                      std::uint64_t target, std::size_t& rows, std::size_t& values) {
  std::vector<PlannedRange> ranges;
  rows = values = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (ends[f].failed() || ends[f].events == 0) continue;
    const std::vector<Mark>& marks = files[f].marks;
    std::size_t from = 0;
    for (std::size_t to = 1; to < marks.size(); ++to) {
      if (to + 1 < marks.size() && marks[to].offset - marks[from].offset < target) continue;
      ranges.push_back({f, files[f].layout, {marks[from].offset, marks[to].offset, rows + marks[from].row, rows + marks[to].row,
                            values + marks[from].value, values + marks[to].value}});
      from = to;
    }
    rows += marks.back().row;
    values += marks.back().value;
  }
  return ranges;
}

/// A file's one open handle for the decode of its ranges: opened by the first of them to run, and
/// closed when the last is done, so that only files being decoded hold one.
struct DecodedFile {
  std::mutex lock;
  SharedFile file;
  bool failed = false;
  std::size_t ranges_left = 0;
};

/// The file at `path`, opened if no range of it has been, and checked to be the one scanned; nothing
/// when it cannot be opened or the path names another file now.
SharedFile file_for(std::string_view path, const ManyRequest& request, const std::optional<FileIdentity>& scanned,
                    DecodedFile& decoded) {
  const std::lock_guard lock(decoded.lock);
  if (!decoded.file && !decoded.failed) {
    auto opened = open_file(request, path);
    if (opened) {
      SharedFile file(std::move(*opened));
      auto identity = file->identity();
      if (identity && scanned && *identity == *scanned) decoded.file = std::move(file);
    }
    decoded.failed = !decoded.file;
  }
  return decoded.file;
}

void range_done(DecodedFile& decoded) {
  const std::lock_guard lock(decoded.lock);
  if (--decoded.ranges_left == 0) decoded.file.reset();
}

}  // namespace

ManyOutcome decode_many(std::span<const std::string_view> paths, Format format, const ManyRequest& request,
                        EventBatch& batch, std::vector<FileEnd>& ends) {
  const unsigned threads = std::max(request.threads, 1U);
  const std::uint64_t granule = std::max<std::uint64_t>(request.min_range_bytes / 8, 1);
  std::vector<ScannedFile> files(paths.size());
  ends.assign(paths.size(), FileEnd{});
  std::atomic<bool> interrupted{false};
  if (!run_pool(paths.size(), threads, request.on_interrupt, interrupted, [&](std::size_t f) {
        scan_file(paths[f], format, request, granule, interrupted, files[f], ends[f]);
      })) {
    return ManyOutcome::kInterrupted;
  }
  const bool any_failed = std::ranges::any_of(ends, [](const FileEnd& end) { return end.failed(); });
  if (any_failed && !request.decode_after_failure) return ManyOutcome::kFailed;

  std::uint64_t total_bytes = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!ends[f].failed() && !files[f].marks.empty()) total_bytes += files[f].marks.back().offset;
  }
  // A few ranges per thread, so that files of unequal sizes still keep every thread busy.
  const std::uint64_t target = std::max({request.min_range_bytes, total_bytes / (std::uint64_t{threads} * 4), std::uint64_t{1}});
  // The batch stays uniform when every file that adds events is, with the same width.
  std::optional<std::size_t> width;
  bool uniform = true;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (ends[f].failed() || ends[f].events == 0) continue;
    if (!files[f].width || (width && *width != *files[f].width)) uniform = false;
    width = files[f].width;
  }
  if (uniform) {
    batch.width = width.value_or(0);
  } else {
    batch.materialise_offsets();
  }
  std::size_t rows = 0;
  std::size_t values = 0;
  const std::vector<PlannedRange> ranges = plan_ranges(files, ends, target, rows, values);
  std::vector<std::optional<FileIdentity>> identities(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) identities[f] = files[f].identity;
  files.clear();
  batch.reserve_rows(rows);
  batch.values.reserve(values);
  std::vector<DecodedFile> decoded(paths.size());
  for (const PlannedRange& planned : ranges) ++decoded[planned.file].ranges_left;

  // A range whose bytes are not what the scan found (the file was rewritten or cut meanwhile, or
  // another renamed over its path), or that cannot be read now, leaves the batch unusable: every
  // range stops, and the caller reads the files one by one instead.
  std::atomic<bool> changed{false};
  const bool answered = run_pool(ranges.size(), threads, request.on_interrupt, interrupted, [&](std::size_t r) {
    const PlannedRange& planned = ranges[r];
    DecodedFile& file = decoded[planned.file];
    bool done = false;
    if (!changed.load(std::memory_order_relaxed) && !interrupted.load(std::memory_order_relaxed)) {
      if (SharedFile shared = file_for(paths[planned.file], request, identities[planned.file], file)) {
        BlockInput input = BlockInput::over(std::make_unique<FileCursor>(shared, planned.range.begin), planned.range.begin);
        input.set_byte_limit(planned.range.end);
        auto outcome = decode_planned_range(input, planned.layout, planned.range, batch, changed);
        done = outcome && *outcome;
      }
    }
    range_done(file);
    if (!done) changed.store(true, std::memory_order_relaxed);
  });
  if (!answered) return ManyOutcome::kInterrupted;
  if (changed.load()) return ManyOutcome::kChanged;
  batch.set_rows(rows, values);
  return ManyOutcome::kDecoded;
}

}  // namespace tarn::bulk
