// Windows system codes as exception classes, kinds and message texts, and the UTF-16 conversions:
// plain C++, so these run on every platform; the system's own texts are tested in tests/cpp/windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/system_codes.hpp"

namespace tarn::windows {
namespace {

// ---- Code -> class ---------------------------------------------------------------------------

struct ClassRow {
  std::vector<std::int32_t> codes;
  OsErrorClass expected;
  const char* name;
};

void PrintTo(const ClassRow& row, std::ostream* os) { *os << row.name; }

class CodeToClass : public ::testing::TestWithParam<ClassRow> {};

TEST_P(CodeToClass, EveryCodeOfTheRowHasItsClass) {
  for (std::int32_t code : GetParam().codes) EXPECT_EQ(system_error_class(code), GetParam().expected) << code;
}

// The documented table, written out again so that a slip in either copy shows.
INSTANTIATE_TEST_SUITE_P(
    DocumentedTable, CodeToClass,
    ::testing::Values(
        ClassRow{{2, 3, 15, 53, 67}, OsErrorClass::kFileNotFoundError, "FileNotFoundError"},
        ClassRow{{5, 10013}, OsErrorClass::kPermissionError, "PermissionError"},
        ClassRow{{8, 14}, OsErrorClass::kMemoryError, "MemoryError"},
        ClassRow{{80, 183}, OsErrorClass::kFileExistsError, "FileExistsError"},
        ClassRow{{109, 232}, OsErrorClass::kBrokenPipeError, "BrokenPipeError"},
        ClassRow{{267}, OsErrorClass::kNotADirectoryError, "NotADirectoryError"},
        ClassRow{{336}, OsErrorClass::kIsADirectoryError, "IsADirectoryError"},
        ClassRow{{10035}, OsErrorClass::kBlockingIOError, "BlockingIOError"},
        ClassRow{{10053}, OsErrorClass::kConnectionAbortedError, "ConnectionAbortedError"},
        ClassRow{{10054}, OsErrorClass::kConnectionResetError, "ConnectionResetError"},
        ClassRow{{10061}, OsErrorClass::kConnectionRefusedError, "ConnectionRefusedError"},
        ClassRow{{121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403},
                 OsErrorClass::kTimeoutError, "TimeoutError"},
        // Everything else, among it codes that only look related: sharing violation (32), invalid
        // name (123), WSAEINTR (10004, never InterruptedError), the POSIX numbers of ENOENT and
        // EINTR, zero and negative codes (an HRESULT such as 0x80070005 among them).
        ClassRow{{0, 1, 4, 6, 32, 33, 87, 123, 206, 10004, 10022, -1, -2147024891, 0x10000002, 0x7FFFFFFF},
                 OsErrorClass::kOSError, "OSError"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Code -> kind ----------------------------------------------------------------------------

TEST(CodeToKind, SpotChecks) {
  const std::pair<std::int32_t, IoErrorKind> rows[] = {
      {2, IoErrorKind::kNotFound},           {3, IoErrorKind::kNotFound},
      {5, IoErrorKind::kPermissionDenied},   {8, IoErrorKind::kOutOfMemory},
      {87, IoErrorKind::kInvalidInput},      {109, IoErrorKind::kBrokenPipe},
      {123, IoErrorKind::kInvalidFilename},  {131, IoErrorKind::kInvalidInput},
      {183, IoErrorKind::kAlreadyExists},    {267, IoErrorKind::kNotADirectory},
      {336, IoErrorKind::kIsADirectory},     {995, IoErrorKind::kTimedOut},
      {10035, IoErrorKind::kWouldBlock},     {10054, IoErrorKind::kConnectionReset},
      {32, IoErrorKind::kUncategorized},     {0, IoErrorKind::kUncategorized},
      {-1, IoErrorKind::kUncategorized},
  };
  for (const auto& [code, kind] : rows) EXPECT_EQ(system_error_kind(code), kind) << code;
}

TEST(CodeToKind, NoCodeIsInterrupted) {
  // The kind would make an exact read retry the failed read for ever.
  for (std::int32_t code = -100; code < 20000; ++code) {
    ASSERT_NE(system_error_kind(code), IoErrorKind::kInterrupted) << code;
  }
}

// ---- Message steps ---------------------------------------------------------------------------

/// A stand-in for FormatMessageW that records its calls and answers as told.
struct FakeLookup {
  std::expected<std::u16string, std::uint32_t> answer;
  std::vector<std::pair<std::uint32_t, bool>> calls;

  MessageLookup function() {
    return [this](std::uint32_t code, bool from_ntdll) {
      calls.emplace_back(code, from_ntdll);
      return answer;
    };
  }
};

TEST(SystemMessageText, TrailingWhiteSpaceIsDropped) {
  const std::pair<std::u16string, std::string> rows[] = {
      {u"The system cannot find the file specified.\r\n", "The system cannot find the file specified."},
      {u"Ends in spaces.  \r\n", "Ends in spaces."},
      // Unicode white space beyond ASCII: no-break, thin, ideographic spaces, line separator, NEL.
      {u"Wide\u00A0\u2009\u3000\u2028\u0085", "Wide"},
      {u"  inner  \t spaces stay\n", "  inner  \t spaces stay"},
      {u"Ends in a zero-width space\u200B", "Ends in a zero-width space\u200B"},  // not White_Space
      {u"\r\n", ""},
      {u"Caf\u00E9 \U0001D11E\r\n", "Caf\u00E9 \U0001D11E"},
  };
  for (const auto& [units, expected] : rows) {
    FakeLookup fake{units, {}};
    EXPECT_EQ(system_message_text(2, true, fake.function()), expected);
  }
}

TEST(SystemMessageText, OrdinaryCodeIsLookedUpInTheSystemTable) {
  FakeLookup fake{u"text", {}};
  EXPECT_EQ(system_message_text(5, true, fake.function()), "text");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], std::make_pair(std::uint32_t{5}, false));
}

TEST(SystemMessageText, NtFacilityCodeIsLookedUpInNtdllWithoutTheBit) {
  FakeLookup fake{u"{Access Denied}\r\n", {}};
  EXPECT_EQ(system_message_text(static_cast<std::int32_t>(0xD0000022u), true, fake.function()), "{Access Denied}");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], std::make_pair(std::uint32_t{0xC0000022u}, true));
}

TEST(SystemMessageText, NtFacilityCodeKeepsTheBitWithoutNtdll) {
  FakeLookup fake{std::unexpected(std::uint32_t{317}), {}};
  EXPECT_EQ(system_message_text(0x10000005, false, fake.function()),
            "OS Error 268435461 (FormatMessageW() returned error 317)");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], std::make_pair(std::uint32_t{0x10000005}, false));
}

TEST(SystemMessageText, FailedLookupShowsTheCodeAsLookedUpAndTheSystemsError) {
  const struct {
    std::int32_t code;
    std::uint32_t last_error;
    const char* expected;
  } rows[] = {
      {123456789, 317, "OS Error 123456789 (FormatMessageW() returned error 317)"},
      {static_cast<std::int32_t>(0x80070005u), 15100, "OS Error -2147024891 (FormatMessageW() returned error 15100)"},
      // The bit is cleared from any code that has it, -1 among them.
      {-1, 317, "OS Error -268435457 (FormatMessageW() returned error 317)"},
      // The NT bit is cleared for the lookup, so the text shows the code without it (signed).
      {0x10000005, 317, "OS Error 5 (FormatMessageW() returned error 317)"},
      {static_cast<std::int32_t>(0xD0000022u), 317, "OS Error -1073741790 (FormatMessageW() returned error 317)"},
  };
  for (const auto& row : rows) {
    FakeLookup fake{std::unexpected(row.last_error), {}};
    EXPECT_EQ(system_message_text(row.code, true, fake.function()), row.expected);
  }
}

TEST(SystemMessageText, InvalidUtf16HasItsOwnFallback) {
  for (std::u16string units : {std::u16string(u"lone \xD800 high"), std::u16string(u"lone low \xDC00"),
                               std::u16string(u"ends in high \xD834\r\n")}) {
    FakeLookup fake{units, {}};
    EXPECT_EQ(system_message_text(0x10000005, true, fake.function()),
              "OS Error 5 (FormatMessageW() returned invalid UTF-16)");
    FakeLookup plain{units, {}};
    EXPECT_EQ(system_message_text(42, true, plain.function()), "OS Error 42 (FormatMessageW() returned invalid UTF-16)");
  }
}

// ---- UTF-8 <-> UTF-16 ------------------------------------------------------------------------

TEST(Utf16, ConvertsBothWays) {
  const std::pair<std::string, std::u16string> rows[] = {
      {"", u""},
      {"C:\\data\\run1.wd1", u"C:\\data\\run1.wd1"},
      {"Mess\u00FCng \u20AC", u"Mess\u00FCng \u20AC"},
      {"\U0001D11E clef", u"\U0001D11E clef"},  // a surrogate pair
      {"\u7F16\u7801", u"\u7F16\u7801"},
  };
  for (const auto& [utf8, utf16] : rows) {
    EXPECT_EQ(utf8_to_utf16(utf8), utf16);
    EXPECT_EQ(utf16_to_utf8(utf16), utf8);
  }
}

TEST(Utf16, InvalidUtf8BytesBecomeReplacementCharacters) {
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16("\xC3"), u"\uFFFD");               // cut short
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");     // overlong '/'
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

TEST(Utf16, UnpairedSurrogatesAreRefused) {
  EXPECT_EQ(utf16_to_utf8(u"\xD800"), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(u"a\xDC00"), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(u"\xDC00\xD800"), std::nullopt);  // the wrong order
}

}  // namespace
}  // namespace tarn::windows
