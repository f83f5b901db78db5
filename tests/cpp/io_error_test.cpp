// The I/O error value: kinds and their table, messages, the end-of-data test, Result and its macros.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "io_error/io_error.hpp"
#include "platform/os_error.hpp"
#include "result/result.hpp"

namespace tarn {
namespace {

// ---- The kind table --------------------------------------------------------------------------

struct KindRow {
  // The row's position in the documented table, which must equal the enum's integer value.
  int number;
  IoErrorKind kind;
  const char* text;
};

// The documented kind table, written out again so that a slip in either copy shows.
const KindRow kDocumentedKinds[] = {
    {0, IoErrorKind::kNotFound, "entity not found"},
    {1, IoErrorKind::kPermissionDenied, "permission denied"},
    {2, IoErrorKind::kConnectionRefused, "connection refused"},
    {3, IoErrorKind::kConnectionReset, "connection reset"},
    {4, IoErrorKind::kHostUnreachable, "host unreachable"},
    {5, IoErrorKind::kNetworkUnreachable, "network unreachable"},
    {6, IoErrorKind::kConnectionAborted, "connection aborted"},
    {7, IoErrorKind::kNotConnected, "not connected"},
    {8, IoErrorKind::kAddrInUse, "address in use"},
    {9, IoErrorKind::kAddrNotAvailable, "address not available"},
    {10, IoErrorKind::kNetworkDown, "network down"},
    {11, IoErrorKind::kBrokenPipe, "broken pipe"},
    {12, IoErrorKind::kAlreadyExists, "entity already exists"},
    {13, IoErrorKind::kWouldBlock, "operation would block"},
    {14, IoErrorKind::kNotADirectory, "not a directory"},
    {15, IoErrorKind::kIsADirectory, "is a directory"},
    {16, IoErrorKind::kDirectoryNotEmpty, "directory not empty"},
    {17, IoErrorKind::kReadOnlyFilesystem, "read-only filesystem or storage medium"},
    {18, IoErrorKind::kFilesystemLoop, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {19, IoErrorKind::kStaleNetworkFileHandle, "stale network file handle"},
    {20, IoErrorKind::kInvalidInput, "invalid input parameter"},
    {21, IoErrorKind::kInvalidData, "invalid data"},
    {22, IoErrorKind::kTimedOut, "timed out"},
    {23, IoErrorKind::kWriteZero, "write zero"},
    {24, IoErrorKind::kStorageFull, "no storage space"},
    {25, IoErrorKind::kNotSeekable, "seek on unseekable file"},
    {26, IoErrorKind::kQuotaExceeded, "quota exceeded"},
    {27, IoErrorKind::kFileTooLarge, "file too large"},
    {28, IoErrorKind::kResourceBusy, "resource busy"},
    {29, IoErrorKind::kExecutableFileBusy, "executable file busy"},
    {30, IoErrorKind::kDeadlock, "deadlock"},
    {31, IoErrorKind::kCrossesDevices, "cross-device link or rename"},
    {32, IoErrorKind::kTooManyLinks, "too many links"},
    {33, IoErrorKind::kInvalidFilename, "invalid filename"},
    {34, IoErrorKind::kArgumentListTooLong, "argument list too long"},
    {35, IoErrorKind::kInterrupted, "operation interrupted"},
    {36, IoErrorKind::kUnsupported, "unsupported"},
    {37, IoErrorKind::kUnexpectedEof, "unexpected end of file"},
    {38, IoErrorKind::kOutOfMemory, "out of memory"},
    {39, IoErrorKind::kInProgress, "in progress"},
    {40, IoErrorKind::kOther, "other error"},
    {41, IoErrorKind::kUncategorized, "uncategorized error"},
};

// Lets GoogleTest show a failing row as its number and text rather than as raw bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.number << " \"" << row.text << "\""; }

class KindTable : public ::testing::TestWithParam<KindRow> {};

TEST_P(KindTable, NumberAndTextMatchTheDocumentedTable) {
  const KindRow& row = GetParam();
  // Each row gets three checks: the enum value, the text lookup, and the kind stored at that index
  // of the table. Together they prove the table is ordered by kind.
  EXPECT_EQ(static_cast<int>(row.kind), row.number);
  EXPECT_EQ(io_error_kind_text(row.kind), row.text);
  EXPECT_EQ(kIoErrorKindTable.at(static_cast<std::size_t>(row.number)).kind, row.kind);
}

TEST_P(KindTable, KindOnlyErrorShowsTheKindText) {
  // An error built from a kind alone carries no OS code, and its message is the kind's text.
  const IoError error = IoError(GetParam().kind);
  EXPECT_EQ(error.kind(), GetParam().kind);
  EXPECT_FALSE(error.os_code().has_value());
  EXPECT_EQ(io_error_message(error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, KindTable, ::testing::ValuesIn(kDocumentedKinds),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.number); });

TEST(KindTableSize, CoversEveryKind) {
  EXPECT_EQ(kIoErrorKindTable.size(), std::size(kDocumentedKinds));
  // kUncategorized must be the last kind, because the table's size is its value plus one, which is
  // 42.
  EXPECT_EQ(kIoErrorKindTable.size(), static_cast<std::size_t>(IoErrorKind::kUncategorized) + 1);
}

// ---- Messages --------------------------------------------------------------------------------

TEST(IoErrorMessage, NegativeAndUnknownCodesShowSignedCode) {
  // An OS-code message is the OS text followed by " (os error N)", where N keeps its sign; -1
  // stays -1.
  EXPECT_EQ(io_error_message(IoError::from_os_code(-1)), os_error_text(-1) + " (os error -1)");
  const std::string unknown = io_error_message(IoError::from_os_code(123456));
  // Even an unknown code must get some non-empty OS text.
  EXPECT_FALSE(os_error_text(123456).empty());
  EXPECT_TRUE(unknown.ends_with(" (os error 123456)")) << unknown;
}

TEST(IoErrorMessage, FixedMessageIsShownAsIs) {
  // A fixed message replaces the kind text and carries no OS code.
  const IoError error =
      IoError::with_fixed_message(IoErrorKind::kInvalidInput, "strings passed to WinAPI cannot contain NULs");
  EXPECT_EQ(error.kind(), IoErrorKind::kInvalidInput);
  EXPECT_FALSE(error.os_code().has_value());
  EXPECT_EQ(io_error_message(error), "strings passed to WinAPI cannot contain NULs");
}

TEST(IoErrorMessage, InnerErrorShowsItsOwnTextAndCopiesShareIt) {
  // The inner text is held through a shared_ptr, so a copy points at the same string. The
  // comparison below is between the pointers, not between the strings' contents.
  const IoError error = IoError(IoErrorKind::kInvalidData, IoError::InnerError{std::make_shared<const std::string>("inner trouble")});
  const IoError copy = error;  // NOLINT: the copy is the point
  EXPECT_EQ(io_error_message(error), "inner trouble");
  EXPECT_EQ(io_error_message(copy), "inner trouble");
  EXPECT_EQ(std::get<IoError::InnerError>(copy.detail()).text, std::get<IoError::InnerError>(error.detail()).text);
}

TEST(IoErrorMessage, EndOfData) {
  // end_of_data has the end-of-file kind but its own message, not the kind text "unexpected end of
  // file".
  const IoError error = IoError::end_of_data();
  EXPECT_EQ(error.kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(io_error_message(error), "failed to fill whole buffer");
}

// ---- End-of-data test ------------------------------------------------------------------------

TEST(IsEndOfData, TrueForTheEofKindWhateverItsDetail) {
  // Only the kind decides: every detail form built with kUnexpectedEof counts as end of data.
  EXPECT_TRUE(is_end_of_data(IoError::end_of_data()));
  EXPECT_TRUE(is_end_of_data(IoError(IoErrorKind::kUnexpectedEof)));
  EXPECT_TRUE(is_end_of_data(IoError::with_fixed_message(IoErrorKind::kUnexpectedEof, "other words")));
  EXPECT_TRUE(is_end_of_data(IoError(IoErrorKind::kUnexpectedEof, IoError::InnerError{std::make_shared<const std::string>("inner")})));
}

TEST(IsEndOfData, FalseForOtherKindsAndOsCodes) {
  EXPECT_FALSE(is_end_of_data(IoError(IoErrorKind::kOther)));
  EXPECT_FALSE(is_end_of_data(IoError(IoErrorKind::kInterrupted)));
  EXPECT_FALSE(is_end_of_data(
      IoError::with_fixed_message(IoErrorKind::kInvalidInput, "strings passed to WinAPI cannot contain NULs")));
  // None of these OS codes counts as end of data, including 0 and -1.
  for (int code : {0, EIO, EINTR, EPIPE, ENOENT, -1}) {
    EXPECT_FALSE(is_end_of_data(IoError::from_os_code(code))) << code;
  }
}

// ---- Result and the propagation macros -------------------------------------------------------

Result<int, IoError> fails_with(int code) { return IoError::from_os_code(code); }
// Returns 41. forty_two still yields 42, which shows that TARN_TRY discards the success value;
// plus_one yields 42, which shows that TARN_TRY_ASSIGN binds it.
Result<int, IoError> succeeds() { return 41; }

Result<int, IoError> forty_two(bool fail) {
  // On failure, TARN_TRY returns the error from forty_two at once; on success, execution simply
  // continues.
  TARN_TRY(fail ? fails_with(EIO) : succeeds());
  return 42;
}

Result<int, IoError> plus_one(bool fail) {
  // Declares value from the success, or returns the error from plus_one.
  TARN_TRY_ASSIGN(const int value, fail ? fails_with(EPIPE) : succeeds());
  return value + 1;
}

TEST(Result, TryAndTryAssignPassTheErrorUpUnchanged) {
  // Each propagating function is paired with the OS code its failing branch must pass up
  // unchanged.
  const std::pair<Result<int, IoError> (*)(bool), int> cases[] = {{forty_two, EIO}, {plus_one, EPIPE}};
  for (const auto& [run, code] : cases) {
    auto failed = run(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), code);
    auto ok = run(false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
  }
  // Assigning an IoError makes a Result<void> a failure, while a default-constructed one is a
  // success.
  Result<void, IoError> status = IoError::end_of_data();
  EXPECT_FALSE(status.has_value());
  EXPECT_TRUE((Result<void, IoError>{}.has_value()));
}

}  // namespace
}  // namespace tarn
