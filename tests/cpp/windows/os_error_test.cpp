// Windows: the system's message texts for its codes, as the error messages show them. Expected
// texts come from FormatMessageW at test time, as Wine's differ from Windows' own.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <regex>
#include <string>

#include "io_error/io_error.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/system_codes.hpp"

namespace tarn {
namespace {

/// FormatMessageW's own text for a code (from `module` when given), trailing "\r\n", spaces and
/// tabs cut, or nullopt when it has none.
std::optional<std::string> format_message(DWORD code, HMODULE module = nullptr) {
  wchar_t buffer[2048];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length = ::FormatMessageW(flags, module, code, 0, buffer, 2048, nullptr);
  if (length == 0) return std::nullopt;
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ' ||
                        buffer[length - 1] == L'\t')) {
    --length;
  }
  char utf8[8192];
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
  return std::string(utf8, static_cast<std::size_t>(bytes));
}

class SystemText : public ::testing::TestWithParam<int> {};

TEST_P(SystemText, IsTheSystemsOwnTextWithTheCodeAfterIt) {
  const int code = GetParam();
  const auto expected = format_message(static_cast<DWORD>(code));
  ASSERT_TRUE(expected.has_value()) << "the system has no text for " << code;
  EXPECT_FALSE(expected->empty());
  EXPECT_EQ(os_error_text(code), *expected);
  EXPECT_EQ(io_error_message(IoError::from_os_code(code)), *expected + " (os error " + std::to_string(code) + ")");
}

// Missing file and folder, access denied, sharing violation, invalid name.
INSTANTIATE_TEST_SUITE_P(FileCodes, SystemText, ::testing::Values(2, 3, 5, 32, 123));

TEST(SystemText, UnknownCodeShowsWhatFormatMessageReported) {
  const std::string text = os_error_text(0x2ABCDEF);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(OS Error 44813807 \(FormatMessageW\(\) returned error \d+\))")))
      << text;
  // The suffix is added once, after the fallback text.
  EXPECT_EQ(io_error_message(IoError::from_os_code(0x2ABCDEF)), text + " (os error 44813807)");
}

TEST(SystemText, NtFacilityCodeIsDescribedByNtdll) {
  // STATUS_ACCESS_DENIED as a system code: the NT facility bit on an NTSTATUS.
  const auto code = static_cast<std::int32_t>(0xD0000022u);
  HMODULE ntdll = ::GetModuleHandleW(L"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  const auto expected = format_message(0xC0000022u, ntdll);
  const std::string text = os_error_text(code);
  if (expected) {
    EXPECT_EQ(text, *expected);
  } else {
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(OS Error -1073741790 \(FormatMessageW\(\) returned error \d+\))")))
        << text;
  }
  // The suffix keeps the bit.
  EXPECT_EQ(io_error_message(IoError::from_os_code(code)), text + " (os error -805306334)");
}

TEST(SystemText, KindAndClassComeFromTheWindowsTables) {
  EXPECT_EQ(IoError::from_os_code(2).kind(), IoErrorKind::kNotFound);
  EXPECT_EQ(os_error_class(5), OsErrorClass::kPermissionError);
  EXPECT_EQ(os_error_class(32), OsErrorClass::kOSError);
}

}  // namespace
}  // namespace tarn
