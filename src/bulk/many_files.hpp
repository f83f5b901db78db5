// Many files decoded into one set of columns: each file's complete events found by a header scan,
// the columns sized once for all of them, and every file decoded straight into its slice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bulk/block_input.hpp"
#include "bulk/bulk_decoder.hpp"
#include "io_error/io_error.hpp"

namespace tarn::bulk {

/// How one file of a many-file decode ended, as a decode of that file alone from its start ends:
/// its events (complete ones, up to a torn tail), or the I/O error or damage that fails it.
struct FileEnd {
  std::uint64_t events = 0;
  std::uint64_t trailing_bytes = 0;
  std::optional<Damage> damage;
  std::optional<IoError> error;
  bool failed() const noexcept { return damage.has_value() || error.has_value(); }
};

struct ManyRequest {
  /// Threads at work at once, in all: files are scanned, and then decoded, that many at a time.
  unsigned threads = 1;
  /// Files of more bytes than this are split between threads in ranges of at least this many.
  std::uint64_t min_range_bytes = kMinRangeBytes;
  /// When a file fails, whether the others are still decoded (or only scanned).
  bool decode_after_failure = true;
  /// Asked by interrupted opens and reads of the calling thread, and every so often while it waits
  /// for the others (see InterruptCheck): when it says to give up, every thread stops.
  InterruptCheck on_interrupt = nullptr;
  /// Opens a file (null: open_read_only); tests put files in its way.
  std::function<Result<std::unique_ptr<FileSource>, IoError>(std::string_view, InterruptCheck)> open_file = nullptr;
};

enum class ManyOutcome : std::uint8_t {
  kDecoded,  // every file that did not fail is in the batch, in file order
  kFailed,   // a file failed and decode_after_failure is off: the batch is empty
  kChanged,  // a file held other bytes when decoded than when scanned, or the path names another
             // file by then: the batch is empty
  kInterrupted,  // the interrupt check said to give up: the batch is empty
};

/// The events of every file that does not fail, in file order, appended to the empty `batch`; a
/// failed file adds none. Each file has the layout a decode of it alone would use (WD2's channel
/// probe), and its events are those a scan found complete and undamaged, so a file that grows
/// meanwhile is taken as it was scanned. Each file is opened once for its probe and scan, and once
/// more for all its ranges, which must find the same file (not another renamed over the path);
/// no more files are open at once than ranges are being decoded. `ends` gets one entry per file.
ManyOutcome decode_many(std::span<const std::string_view> paths, Format format, const ManyRequest& request,
                        EventBatch& batch, std::vector<FileEnd>& ends);

}  // namespace tarn::bulk
