// The platform's file layer on real temporary files: reads through the buffer and around it,
// data appended after the end, seeks. The same on every platform but for the system's error code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "byte_input/byte_input.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::TempDir;

TEST(RealFile, ReadsWholeFileThroughBufferAndBypass) {
  TempDir dir;
  const Bytes contents = test::pattern_bytes(20000);
  auto input = ByteInput::open(dir.write("big", contents));
  ASSERT_TRUE(input.has_value());
  Bytes head(10), bulk(17182), tail(2808);  // bulk: 8182 buffered, then 9000 straight from the file
  ASSERT_TRUE(input->read_exact(head).has_value());
  ASSERT_TRUE(input->read_exact(bulk).has_value());
  ASSERT_TRUE(input->read_exact(tail).has_value());
  EXPECT_EQ(test::concat({head, bulk, tail}), contents);
  std::byte one[1];
  EXPECT_TRUE(test::is_end_of_data_error(input->read_exact(one)));
}

TEST(RealFile, DataAppendedAfterEndOfDataIsRead) {
  TempDir dir;
  const std::string path = dir.write("growing", test::bytes({1, 0, 0, 0, 9, 9}));
  auto input = ByteInput::open(path);
  ASSERT_TRUE(input.has_value());
  ASSERT_EQ(input->read_u32_le().value(), 1u);
  EXPECT_TRUE(test::is_end_of_data_error(input->read_u32_le()));
  dir.append("growing", test::bytes({0x78, 0x56, 0x34, 0x12}));
  auto grown = input->read_u32_le();
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, 0x12345678u);  // the 2 bytes consumed by the failed read stay consumed
}

TEST(RealFile, SeeksOnARealFile) {
  TempDir dir;
  auto input = ByteInput::open(dir.write("seek", test::bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})));
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->seek_from_end(-4).value(), 8u);
  EXPECT_EQ(input->read_u32_le().value(), 3u);
  EXPECT_EQ(input->seek_from_current(-8).value(), 4u);
  EXPECT_EQ(input->read_u32_le().value(), 2u);
  EXPECT_EQ(input->rewind().value(), 0u);
  EXPECT_EQ(input->read_u32_le().value(), 1u);
  auto negative = input->seek_from_current(-100);
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(test::is_os_error(negative.error(), testing::negative_seek_code()));
  EXPECT_EQ(negative.error().kind(), IoErrorKind::kInvalidInput);
  auto too_far = input->seek_from_start(std::uint64_t{1} << 63);  // negative once it reaches the system
  ASSERT_FALSE(too_far.has_value());
  EXPECT_TRUE(test::is_os_error(too_far.error(), testing::negative_seek_code()));
  EXPECT_EQ(input->read_u32_le().value(), 2u);  // the failed seeks moved nothing
}

}  // namespace
}  // namespace tarn
