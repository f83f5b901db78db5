// The bulk decoder's test files and their comparison: the C++ tests of one thread and of many.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "test_files.hpp"

namespace tarn::bulk::bulk_files {

using test::Bytes;

/// One decoded event in comparable form: header fields widened to 64 bits, samples as bits.
struct Row {
  std::vector<std::uint64_t> header;
  std::vector<std::uint32_t> samples;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Row& row) {
  out << "header";
  for (auto v : row.header) out << ' ' << v;
  return out << ", " << row.samples.size() << " samples";
}

inline std::uint64_t field(Column& column, std::size_t at) {
  if (column.width() == 4) return column.as<std::uint32_t>()[at];
  return column.as<std::uint64_t>()[at];
}

inline std::vector<Row> rows_of(EventBatch& batch) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < batch.events; ++i) {
    Row row;
    for (std::size_t k = 0; k < batch.header_count; ++k) row.header.push_back(field(batch.headers[k], i));
    for (auto v = batch.offset(i); v < batch.offset(i + 1); ++v) {
      row.samples.push_back(batch.values.width() == 2 ? batch.values.as<std::uint16_t>()[v]
                                                      : std::bit_cast<std::uint32_t>(batch.values.as<float>()[v]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline BulkReader bulk_over(const std::shared_ptr<MemoryFileState>& state, const Layout& layout, std::uint64_t offset = 0) {
  auto file = std::make_unique<MemoryFile>(state);
  if (offset != 0) {
    EXPECT_TRUE(file->seek(SeekOrigin::kStart, static_cast<std::int64_t>(offset)).has_value());
  }
  return BulkReader(BlockInput::over(std::move(file), offset), layout, 0);
}

inline std::vector<std::uint16_t> wd1_ramp(std::size_t n, std::uint16_t base) {
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(base + i * 7);
  return out;
}

/// Events of many sizes: empty ones, ones that straddle block boundaries, and payloads larger
/// than a block, which are read straight into their column.
inline Bytes wd1_file() {
  Bytes out;
  const std::size_t sizes[] = {0, 1, 64, 5000, 0, 70000, 3, 200000, 1, 131072, 64, 64};
  std::int32_t counter = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      test::append(out, test::wd1_event({.board_id = round, .event_counter = counter}, wd1_ramp(n, std::uint16_t(counter))));
      ++counter;
    }
  }
  // An odd event_size: the last declared byte starts the next header.
  test::append(out, test::wd1_header({.event_size = 27, .event_counter = counter}));
  test::append(out, test::bytes({1, 2}));
  test::append(out, test::wd1_event({.event_counter = counter + 1}, wd1_ramp(3, 9)));
  return out;
}

inline Bytes wd2_file(std::uint32_t channels) {
  Bytes out;
  const std::uint32_t samples[] = {4, 4, 0, 9000, 1, 40000, 2};
  std::uint32_t counter = 77;
  for (std::uint32_t n : samples) {
    // The probe's pair agrees; later events carry channel fields of their own.
    const test::Wd2Header header{counter, counter * 3ull, n, 1000, channels + (counter >= 79 ? counter % 2 : 0)};
    const auto values = test::ramp(std::size_t{n} * channels, float(counter));
    test::append(out, channels >= 2 ? test::wd2_multi_event(header, values) : test::wd2_single_event(header, values));
    ++counter;
  }
  return out;
}

/// Zero-suppressed readout: a long first event, then mostly empty events with a long one now and
/// then, and one huge event among them. Columns sized from the first event then run short of rows
/// long before the data ends, and every column must grow on its own.
inline Bytes zero_suppressed_wd1() {
  Bytes out;
  test::append(out, test::wd1_event({.event_counter = 0}, wd1_ramp(1024, 0)));
  for (std::int32_t i = 1; i < 3000; ++i) {
    const std::size_t n = i == 1700 ? 150000 : i % 97 == 0 ? 1024 : i % 13 == 0 ? 3 : 0;
    test::append(out, test::wd1_event({.board_id = i % 4, .event_counter = i}, wd1_ramp(n, std::uint16_t(i))));
  }
  return out;
}

inline Bytes zero_suppressed_wd2(std::uint32_t channels) {
  Bytes out;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t n = i == 0 ? 1024 : i == 1200 ? 40000 : i % 89 == 0 ? 1024 : i % 7 == 0 ? 1 : 0;
    // The probe needs two headers that agree, so the first two events are long.
    const std::uint32_t samples = i == 1 ? 1024 : n;
    const test::Wd2Header header{i, i * 5ull, samples, 1000, channels};
    const auto values = test::ramp(std::size_t{samples} * channels, float(i));
    test::append(out, channels >= 2 ? test::wd2_multi_event(header, values) : test::wd2_single_event(header, values));
  }
  return out;
}

}  // namespace tarn::bulk::bulk_files
