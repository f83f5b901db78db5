/*
 * Checks that a byte input over an in-memory file reads four stored bytes as one little-endian
 * 32-bit unsigned word.
 */
#include <gtest/gtest.h>

#include "byte_input/byte_input.hpp"
#include "file_layer/memory_file.hpp"

namespace tarn {
namespace {

TEST(ByteInputSmoke, ReadsLittleEndianWords) {
  auto state = std::make_shared<MemoryFileState>();
  for (int b : {0x01, 0x00, 0x00, 0x80}) state->contents.push_back(std::byte(b));
  auto input = ByteInput::over(std::make_unique<MemoryFile>(state));
  auto value = input.read_u32_le();
  ASSERT_TRUE(value.has_value());
  // The low byte 0x01 comes first and 0x80 last, so the word is 0x80000001, which is 2^31 + 1.
  EXPECT_EQ(*value, 2147483649u);
}

}  // namespace
}  // namespace tarn
