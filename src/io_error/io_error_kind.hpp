// The kinds of I/O error and their texts; the lowest floor of the error value, shared with the platform files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

/// Every error kind; the numbers are the order of the kind table below and are part of the contract.
enum class IoErrorKind : std::uint8_t {
  // Numbering starts at zero, and each kind's number is its index in kIoErrorKindTable, so a new
  // kind needs an entry at the same position in the table.
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kHostUnreachable,
  kNetworkUnreachable,
  kConnectionAborted,
  kNotConnected,
  kAddrInUse,
  kAddrNotAvailable,
  kNetworkDown,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kFilesystemLoop,
  kStaleNetworkFileHandle,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kStorageFull,
  kNotSeekable,
  kQuotaExceeded,
  kFileTooLarge,
  kResourceBusy,
  kExecutableFileBusy,
  kDeadlock,
  kCrossesDevices,
  kTooManyLinks,
  kInvalidFilename,
  kArgumentListTooLong,
  // is_interruption tests for this kind alone, whatever detail the error carries.
  kInterrupted,
  kUnsupported,
  // end_of_data gives this kind a fixed message, and is_end_of_data accepts it only when no OS
  // code is attached.
  kUnexpectedEof,
  kOutOfMemory,
  kInProgress,
  kOther,
  // This kind must stay last, because the table check uses its number plus one as the count of
  // kinds (41 + 1 = 42). A kind placed after it would escape that check.
  kUncategorized,
};

// Each entry stores its kind beside the text, so that the table's order can be checked against the
// enum instead of being trusted by position alone.
struct IoErrorKindEntry {
  IoErrorKind kind;
  std::string_view text;
};

/// Kind -> text, indexed by the kind's number (checked below).
inline constexpr std::array<IoErrorKindEntry, 42> kIoErrorKindTable = {{
    {IoErrorKind::kNotFound, "entity not found"},
    {IoErrorKind::kPermissionDenied, "permission denied"},
    {IoErrorKind::kConnectionRefused, "connection refused"},
    {IoErrorKind::kConnectionReset, "connection reset"},
    {IoErrorKind::kHostUnreachable, "host unreachable"},
    {IoErrorKind::kNetworkUnreachable, "network unreachable"},
    {IoErrorKind::kConnectionAborted, "connection aborted"},
    {IoErrorKind::kNotConnected, "not connected"},
    {IoErrorKind::kAddrInUse, "address in use"},
    {IoErrorKind::kAddrNotAvailable, "address not available"},
    {IoErrorKind::kNetworkDown, "network down"},
    {IoErrorKind::kBrokenPipe, "broken pipe"},
    {IoErrorKind::kAlreadyExists, "entity already exists"},
    {IoErrorKind::kWouldBlock, "operation would block"},
    {IoErrorKind::kNotADirectory, "not a directory"},
    {IoErrorKind::kIsADirectory, "is a directory"},
    {IoErrorKind::kDirectoryNotEmpty, "directory not empty"},
    {IoErrorKind::kReadOnlyFilesystem, "read-only filesystem or storage medium"},
    {IoErrorKind::kFilesystemLoop, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {IoErrorKind::kStaleNetworkFileHandle, "stale network file handle"},
    {IoErrorKind::kInvalidInput, "invalid input parameter"},
    {IoErrorKind::kInvalidData, "invalid data"},
    {IoErrorKind::kTimedOut, "timed out"},
    {IoErrorKind::kWriteZero, "write zero"},
    {IoErrorKind::kStorageFull, "no storage space"},
    {IoErrorKind::kNotSeekable, "seek on unseekable file"},
    {IoErrorKind::kQuotaExceeded, "quota exceeded"},
    {IoErrorKind::kFileTooLarge, "file too large"},
    {IoErrorKind::kResourceBusy, "resource busy"},
    {IoErrorKind::kExecutableFileBusy, "executable file busy"},
    {IoErrorKind::kDeadlock, "deadlock"},
    {IoErrorKind::kCrossesDevices, "cross-device link or rename"},
    {IoErrorKind::kTooManyLinks, "too many links"},
    {IoErrorKind::kInvalidFilename, "invalid filename"},
    {IoErrorKind::kArgumentListTooLong, "argument list too long"},
    {IoErrorKind::kInterrupted, "operation interrupted"},
    {IoErrorKind::kUnsupported, "unsupported"},
    {IoErrorKind::kUnexpectedEof, "unexpected end of file"},
    {IoErrorKind::kOutOfMemory, "out of memory"},
    {IoErrorKind::kInProgress, "in progress"},
    {IoErrorKind::kOther, "other error"},
    {IoErrorKind::kUncategorized, "uncategorized error"},
}};

namespace detail {
// The check walks every entry and requires the entry at index i to name the kind numbered i. If
// two entries are swapped, index 0 holds kind 1, the function returns false and the build fails.
// If the array has fewer initializers than its declared 42, the trailing entries are
// value-initialized to kind 0 and fail at their index.
constexpr bool kind_table_matches_enum() {
  for (std::size_t i = 0; i < kIoErrorKindTable.size(); ++i) {
    if (static_cast<std::size_t>(kIoErrorKindTable[i].kind) != i) return false;
  }
  // The size comparison catches a kind added in the middle of the enum. That pushes kUncategorized
  // to 42, so 42 entries no longer equal 43.
  return kIoErrorKindTable.size() == static_cast<std::size_t>(IoErrorKind::kUncategorized) + 1;
}
}  // namespace detail
// The check runs at compile time, so a table out of step with the enum never builds.
static_assert(detail::kind_table_matches_enum(), "kind table out of step with IoErrorKind");

/// The text of a kind, used as the message of an error that carries nothing more.
constexpr std::string_view io_error_kind_text(IoErrorKind kind) {
  // Indexing by the kind's number gives the right text because the static_assert above proves that
  // entry i holds kind i.
  return kIoErrorKindTable[static_cast<std::size_t>(kind)].text;
}

}  // namespace tarn
