// The POSIX platform files: errno values as kinds, exception classes and texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "io_error/io_error.hpp"
#include "platform/os_error.hpp"

namespace tarn {
namespace {

// ---- errno -> kind and exception class -------------------------------------------------------

struct ErrnoRow {
  // The errno value fed to both mappings; kind and family are the results each row expects.
  int code;
  IoErrorKind kind;
  OsErrorClass family;
  // Used only to name the generated test and to print a failing row.
  const char* name;
};

// gtest finds PrintTo by argument-dependent lookup and prints a failing row by its name instead of
// its raw bytes.
void PrintTo(const ErrnoRow& row, std::ostream* os) { *os << row.name; }

class ErrnoTable : public ::testing::TestWithParam<ErrnoRow> {};

TEST_P(ErrnoTable, KindAndClass) {
  // The free mapping and IoError::from_os_code must agree on the kind for every row.
  EXPECT_EQ(os_error_kind(GetParam().code), GetParam().kind);
  EXPECT_EQ(IoError::from_os_code(GetParam().code).kind(), GetParam().kind);
  // The class CPython's OSError picks; EINTR stays plain OSError, InterruptedError belongs to the kind alone.
  EXPECT_EQ(os_error_class(GetParam().code), GetParam().family);
}

// Rows include codes where kind and class part ways: ESHUTDOWN and ESRCH have no kind of their own
// but a specific class, EINTR has a kind but the plain class, and 0 and -1 fall back to
// kUncategorized and kOSError; each row's name becomes the test name, so names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    SpotChecks, ErrnoTable,
    ::testing::Values(
        ErrnoRow{ENOENT, IoErrorKind::kNotFound, OsErrorClass::kFileNotFoundError, "ENOENT"},
        ErrnoRow{EACCES, IoErrorKind::kPermissionDenied, OsErrorClass::kPermissionError, "EACCES"},
        ErrnoRow{EPERM, IoErrorKind::kPermissionDenied, OsErrorClass::kPermissionError, "EPERM"},
        ErrnoRow{EISDIR, IoErrorKind::kIsADirectory, OsErrorClass::kIsADirectoryError, "EISDIR"},
        ErrnoRow{ENOTDIR, IoErrorKind::kNotADirectory, OsErrorClass::kNotADirectoryError, "ENOTDIR"},
        ErrnoRow{EINVAL, IoErrorKind::kInvalidInput, OsErrorClass::kOSError, "EINVAL"},
        ErrnoRow{EINTR, IoErrorKind::kInterrupted, OsErrorClass::kOSError, "EINTR"},
        ErrnoRow{EAGAIN, IoErrorKind::kWouldBlock, OsErrorClass::kBlockingIOError, "EAGAIN"},
        ErrnoRow{EINPROGRESS, IoErrorKind::kInProgress, OsErrorClass::kBlockingIOError, "EINPROGRESS"},
        ErrnoRow{EPIPE, IoErrorKind::kBrokenPipe, OsErrorClass::kBrokenPipeError, "EPIPE"},
        ErrnoRow{ESHUTDOWN, IoErrorKind::kUncategorized, OsErrorClass::kBrokenPipeError, "ESHUTDOWN"},
        ErrnoRow{ENOMEM, IoErrorKind::kOutOfMemory, OsErrorClass::kMemoryError, "ENOMEM"},
        ErrnoRow{ESPIPE, IoErrorKind::kNotSeekable, OsErrorClass::kOSError, "ESPIPE"},
        ErrnoRow{ENAMETOOLONG, IoErrorKind::kInvalidFilename, OsErrorClass::kOSError, "ENAMETOOLONG"},
        ErrnoRow{ELOOP, IoErrorKind::kFilesystemLoop, OsErrorClass::kOSError, "ELOOP"},
        ErrnoRow{ENOSPC, IoErrorKind::kStorageFull, OsErrorClass::kOSError, "ENOSPC"},
        ErrnoRow{ETIMEDOUT, IoErrorKind::kTimedOut, OsErrorClass::kTimeoutError, "ETIMEDOUT"},
        ErrnoRow{EEXIST, IoErrorKind::kAlreadyExists, OsErrorClass::kFileExistsError, "EEXIST"},
        ErrnoRow{ESRCH, IoErrorKind::kUncategorized, OsErrorClass::kProcessLookupError, "ESRCH"},
        ErrnoRow{ENOSYS, IoErrorKind::kUnsupported, OsErrorClass::kOSError, "ENOSYS"},
        ErrnoRow{EIO, IoErrorKind::kUncategorized, OsErrorClass::kOSError, "EIO"},
        ErrnoRow{0, IoErrorKind::kUncategorized, OsErrorClass::kOSError, "Zero"},
        ErrnoRow{-1, IoErrorKind::kUncategorized, OsErrorClass::kOSError, "Negative"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Texts -----------------------------------------------------------------------------------

TEST(IoErrorMessage, OsCodeIsSystemTextThenCode) {
  const IoError error = IoError::from_os_code(ENOENT);
  EXPECT_EQ(error.os_code(), ENOENT);
  EXPECT_EQ(io_error_message(error), "No such file or directory (os error 2)");
  // Tying the message to os_error_text shows io_error_message adds only the " (os error 2)"
  // suffix.
  EXPECT_EQ(io_error_message(error), os_error_text(ENOENT) + " (os error 2)");
}

TEST(IoErrorMessage, SystemTextHasNoSuffixOfItsOwn) {
  // os_error_text passes strerror's text through unchanged, with no code appended.
  EXPECT_EQ(os_error_text(EIO), std::strerror(EIO));
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory");
}

}  // namespace
}  // namespace tarn
