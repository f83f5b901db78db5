// Threaded decodes read one open file: every thread reads the file the reader opened through a
// cursor of its own, never the path again, so a file renamed over the path meanwhile is not read
// (one reader, and the files of decode_many); and the calling thread answers interrupts while its
// threads work, which then stop within a block each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk/many_files.hpp"
#include "bulk_files.hpp"
#include "test_files.hpp"

namespace tarn::bulk {
namespace {

using test::Bytes;
using test::TempDir;
using namespace bulk_files;

/// WD1 events of the given sample counts; `base` sets counters and samples, so two files of one
/// shape and different bases frame alike and differ in every event.
Bytes wd1_shaped(const std::vector<std::size_t>& counts, std::uint16_t base) {
  Bytes out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto mark = static_cast<std::uint16_t>(base + i);
    test::append(out, test::wd1_event({.board_id = base, .event_counter = mark}, wd1_ramp(counts[i], mark)));
  }
  return out;
}

Bytes wd2_shaped(std::uint32_t channels, std::uint32_t events, std::uint32_t samples, std::uint32_t base) {
  Bytes out;
  for (std::uint32_t i = 0; i < events; ++i) {
    const test::Wd2Header header{base + i, (base + i) * 11ull, samples, 250, channels};
    const auto values = test::ramp(std::size_t{samples} * channels, float(base + i));
    test::append(out, channels >= 2 ? test::wd2_multi_event(header, values) : test::wd2_single_event(header, values));
  }
  return out;
}

std::vector<std::size_t> uniform_counts() { return std::vector<std::size_t>(400, 300); }

std::vector<std::size_t> varied_counts() {
  std::vector<std::size_t> counts;
  const std::size_t cycle[] = {0, 1, 64, 5000, 0, 70000, 3, 200000, 1, 64};
  for (int round = 0; round < 8; ++round) counts.insert(counts.end(), std::begin(cycle), std::end(cycle));
  return counts;
}

/// Renames `from` over `to`, which is open; false where the system refuses that (Windows without
/// POSIX rename semantics: a file that is open cannot be replaced, so nothing can be spliced in).
bool replace_open_file(const std::string& from, const std::string& to) {
  std::error_code refused;
  std::filesystem::rename(from, to, refused);
  return !refused;
}

/// Every event of `contents`, decoded on one thread from memory.
std::vector<Row> decoded_alone(const Bytes& contents, const Layout& layout) {
  BulkReader reader = bulk_over(test::memory_state(contents), layout);
  EventBatch batch(layout);
  EXPECT_TRUE(reader.decode({}, batch).has_value());
  return rows_of(batch);
}

struct RenameCase {
  const char* name;
  Layout layout;
  Bytes first;     // the file the reader opens
  Bytes replaced;  // the file renamed over its path once it is open: same framing, other events
};

class RenamedOverPath : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenamedOverPath, EveryThreadReadsTheFileTheReaderOpened) {
  const RenameCase& c = GetParam();
  const std::vector<Row> expected = decoded_alone(c.first, c.layout);
  ASSERT_NE(expected, decoded_alone(c.replaced, c.layout));
  // In one call, and in steps of a third each (every step split between threads).
  for (const std::uint64_t step : {UINT64_MAX, std::uint64_t{expected.size() / 3}}) {
    TempDir dir;
    const std::string path = dir.write("run", c.first);
    auto reader = BulkReader::open(path, c.layout, 0, 0);
    ASSERT_TRUE(reader.has_value());
    if (!replace_open_file(dir.write("other", c.replaced), path)) GTEST_SKIP() << "an open file cannot be replaced here";
    std::vector<Row> rows;
    for (int call = 0; call < 10; ++call) {
      EventBatch batch(c.layout);
      auto end = reader->decode({.max_events = step, .threads = 4, .min_range_bytes = 0}, batch);
      ASSERT_TRUE(end.has_value()) << io_error_message(end.error());
      const auto got = rows_of(batch);
      rows.insert(rows.end(), got.begin(), got.end());
      if (end->reason == StopReason::kEndOfData) break;
    }
    EXPECT_EQ(rows, expected) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenamedOverPath,
    ::testing::Values(RenameCase{"Wd1Uniform", {Format::kWd1, 1}, wd1_shaped(uniform_counts(), 1), wd1_shaped(uniform_counts(), 9)},
                    RenameCase{"Wd1Varied", {Format::kWd1, 1}, wd1_shaped(varied_counts(), 1), wd1_shaped(varied_counts(), 9)},
                    RenameCase{"Wd2Multi", {Format::kWd2, 3}, wd2_shaped(3, 300, 100, 0), wd2_shaped(3, 300, 100, 5000)}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST(FileCursor, CursorsReadOneOpenFileEachFromItsOwnPosition) {
  TempDir dir;
  const Bytes contents = test::pattern_bytes(5000);
  const std::string path = dir.write("f", contents);
  auto opened = open_read_only(path);
  ASSERT_TRUE(opened.has_value());
  const SharedFile file(std::move(*opened));
  FileCursor early(file, 0);
  FileCursor late(file, 4000);
  std::filesystem::remove(path);  // the open file is read all the same
  Bytes a(100), b(100), c(2000);
  ASSERT_EQ(early.read(a).value(), 100u);
  ASSERT_EQ(late.read(b).value(), 100u);
  EXPECT_EQ(a, Bytes(contents.begin(), contents.begin() + 100));
  EXPECT_EQ(b, Bytes(contents.begin() + 4000, contents.begin() + 4100));
  // Past the end a read stops short, and then gives 0; from the end a seek goes by the size.
  EXPECT_EQ(late.read(c).value(), 900u);
  EXPECT_EQ(late.read(c).value(), 0u);
  EXPECT_EQ(early.seek(SeekOrigin::kEnd, -10).value(), 4990u);
  EXPECT_EQ(early.seek(SeekOrigin::kCurrent, 20).value(), 5010u);
  EXPECT_FALSE(early.seek(SeekOrigin::kStart, -1).has_value());
  EXPECT_EQ(early.seek(SeekOrigin::kCurrent, 0).value(), 5010u);  // a refused seek leaves it
  // A file that cannot scatter in one call fills the first part only.
  const std::span<std::byte> parts[2] = {std::span(a).first(10), std::span(b).first(10)};
  ASSERT_TRUE(early.seek(SeekOrigin::kStart, 30).has_value());
  const std::size_t got = early.read_scattered(parts).value();
  ASSERT_EQ(got, file->scatters() ? 20u : 10u);
  Bytes joined = test::concat({Bytes(a.begin(), a.begin() + 10), Bytes(b.begin(), b.begin() + 10)});
  joined.resize(got);
  EXPECT_EQ(joined, Bytes(contents.begin() + 30, contents.begin() + 30 + static_cast<std::ptrdiff_t>(got)));
  EXPECT_EQ(early.seek(SeekOrigin::kCurrent, 0).value(), 30u + got);
}

// ---- decode_many ------------------------------------------------------------------------------

/// Opens real files, counting the opens of each path; after the first open of `swap_path`, renames
/// `swap_with` over it (the scan has the file open by then).
struct CountingOpener {
  std::mutex lock;  // the threads of a scan open files at once
  std::map<std::string, int> opens;
  std::string swap_path;
  std::string swap_with;
  bool swap_refused = false;

  auto opener() {
    return [this](std::string_view path, InterruptCheck on_interrupt) {
      const std::string name(path);
      auto file = open_read_only(path, on_interrupt);
      const std::lock_guard held(lock);
      if (++opens[name] == 1 && name == swap_path) swap_refused = !replace_open_file(swap_with, swap_path);
      return file;
    };
  }
};

TEST(ManyFilesOpenOnce, EachFileIsOpenedForItsScanAndOnceForAllItsRanges) {
  TempDir dir;
  const Bytes first = wd1_shaped(uniform_counts(), 1);
  const Bytes second = wd1_shaped(varied_counts(), 3);
  const std::vector<std::string> paths = {dir.write("a", first), dir.write("b", second)};
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  std::vector<Row> expected = decoded_alone(first, {Format::kWd1, 1});
  const std::vector<Row> more = decoded_alone(second, {Format::kWd1, 1});
  expected.insert(expected.end(), more.begin(), more.end());
  CountingOpener counting;
  EventBatch batch({Format::kWd1, 1});
  std::vector<FileEnd> ends;
  // Ranges of 16 KiB: dozens per file.
  const ManyRequest request{.threads = 4, .min_range_bytes = 16 << 10, .open_file = counting.opener()};
  ASSERT_EQ(decode_many(views, Format::kWd1, request, batch, ends), ManyOutcome::kDecoded);
  EXPECT_EQ(rows_of(batch), expected);
  EXPECT_EQ(counting.opens, (std::map<std::string, int>{{paths[0], 2}, {paths[1], 2}}));
}

TEST(ManyFilesOpenOnce, AFileRenamedOverAPathAfterItsScanIsAChange) {
  TempDir dir;
  const std::vector<std::string> paths = {dir.write("a", wd1_shaped(varied_counts(), 1)),
                                          dir.write("b", wd1_shaped(uniform_counts(), 1))};
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  CountingOpener counting;
  counting.swap_path = paths[1];
  counting.swap_with = dir.write("b2", wd1_shaped(uniform_counts(), 9));
  EventBatch batch({Format::kWd1, 1});
  std::vector<FileEnd> ends;
  const ManyRequest request{.threads = 4, .min_range_bytes = 16 << 10, .open_file = counting.opener()};
  // The ranges would frame the new file's events exactly as the scan planned them: only its
  // identity tells it from the file scanned.
  const ManyOutcome outcome = decode_many(views, Format::kWd1, request, batch, ends);
  if (counting.swap_refused) GTEST_SKIP() << "an open file cannot be replaced here";
  EXPECT_EQ(outcome, ManyOutcome::kChanged);
  EXPECT_EQ(batch.events, 0u);
}

// ---- Interrupts -------------------------------------------------------------------------------

/// A shared in-memory file whose positional reads wait until the gate opens: the threads of a
/// decode are all still at work when the calling thread first asks its interrupt check, which
/// opens the gate and gives up. Counts the bytes read after that.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<std::uint64_t> bytes_after{0};
  std::atomic<int> checks{0};
};
Gate* gate = nullptr;

bool open_gate_and_give_up() {
  ++gate->checks;
  const std::lock_guard lock(gate->lock);
  gate->open = true;
  gate->opened.notify_all();
  return false;
}

class GatedFile final : public FileSource {
 public:
  explicit GatedFile(std::shared_ptr<const Bytes> contents) : contents_(std::move(contents)) {}

  Result<std::size_t, IoError> read(std::span<std::byte>) override { return IoError::from_os_code(EIO); }
  Result<std::uint64_t, IoError> seek(SeekOrigin, std::int64_t) override { return IoError::from_os_code(EIO); }
  Result<std::size_t, IoError> read_at(std::span<std::byte> destination, std::uint64_t offset) override {
    if (offset >= contents_->size()) return std::size_t{0};
    {
      std::unique_lock lock(gate->lock);
      if (gate->open) {
        gate->bytes_after += destination.size();
      } else if (offset != 0) {  // the calling thread's first block (the framing of the first event) passes
        gate->opened.wait(lock, [] { return gate->open; });
      }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(destination.size(), contents_->size() - offset));
    std::memcpy(destination.data(), contents_->data() + offset, n);
    return n;
  }
  Result<std::uint64_t, IoError> size() override { return contents_->size(); }
  Result<FileIdentity, IoError> identity() override { return FileIdentity{1, 1}; }

 private:
  std::shared_ptr<const Bytes> contents_;
};

/// 150,000 events of 224 bytes, 32 MiB in all: four ranges of 8 MiB, 32 blocks each, and many
/// pieces of a scan.
std::shared_ptr<const Bytes> big_uniform() {
  static const auto contents = [] {
    const Bytes event = test::wd1_event({.event_counter = 1}, wd1_ramp(100, 1));
    auto out = std::make_shared<Bytes>();
    out->reserve(event.size() * 150000);
    for (int i = 0; i < 150000; ++i) out->insert(out->end(), event.begin(), event.end());
    return std::shared_ptr<const Bytes>(std::move(out));
  }();
  return contents;
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override { gate = &state_; }
  void TearDown() override { gate = nullptr; }
  Gate state_;
};

TEST_F(Interrupted, AThreadedDecodeStopsItsThreadsWithinABlockAndFails) {
  const auto contents = big_uniform();
  BulkReader reader = BulkReader::over(std::make_shared<GatedFile>(contents), {Format::kWd1, 1}, 0, 0,
                                       open_gate_and_give_up);
  EventBatch batch({Format::kWd1, 1});
  auto end = reader.decode({.threads = 4}, batch);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(is_interruption(end.error())) << io_error_message(end.error());
  EXPECT_EQ(state_.checks, 1);
  // Each thread read at most a few blocks more once told to stop, not the rest of its range.
  EXPECT_LT(state_.bytes_after, contents->size() / 4);
  // The reader is where the call began, and the batch holds nothing.
  EXPECT_EQ(reader.offset(), 0u);
  EXPECT_EQ(reader.event_index(), 0u);
  EXPECT_EQ(batch.events, 0u);
}

TEST_F(Interrupted, DecodeManyStopsItsThreadsAndSaysSo) {
  const auto contents = big_uniform();
  const std::vector<std::string_view> views = {"one", "two"};
  EventBatch batch({Format::kWd1, 1});
  std::vector<FileEnd> ends;
  const ManyRequest request{.threads = 4,
                            .on_interrupt = open_gate_and_give_up,
                            .open_file = [contents](std::string_view, InterruptCheck) -> Result<std::unique_ptr<FileSource>, IoError> {
                              return std::unique_ptr<FileSource>(std::make_unique<GatedFile>(contents));
                            }};
  EXPECT_EQ(decode_many(views, Format::kWd1, request, batch, ends), ManyOutcome::kInterrupted);
  EXPECT_EQ(state_.checks, 1);
  EXPECT_LT(state_.bytes_after, contents->size() / 4);
  EXPECT_EQ(batch.events, 0u);
}

}  // namespace
}  // namespace tarn::bulk
