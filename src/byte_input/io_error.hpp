// I/O error value of the byte input and the event readers: a kind plus one detail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn {

/// Every error kind; the numbers are the order of the kind table below and are part of the contract.
enum class IoErrorKind : std::uint8_t {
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
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOutOfMemory,
  kInProgress,
  kOther,
  kUncategorized,
};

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
constexpr bool kind_table_matches_enum() {
  for (std::size_t i = 0; i < kIoErrorKindTable.size(); ++i) {
    if (static_cast<std::size_t>(kIoErrorKindTable[i].kind) != i) return false;
  }
  return kIoErrorKindTable.size() == static_cast<std::size_t>(IoErrorKind::kUncategorized) + 1;
}
}  // namespace detail
static_assert(detail::kind_table_matches_enum(), "kind table out of step with IoErrorKind");

/// The text of a kind, used as the message of an error that carries nothing more.
constexpr std::string_view io_error_kind_text(IoErrorKind kind) {
  return kIoErrorKindTable[static_cast<std::size_t>(kind)].text;
}

/// The kind the operating system's error number stands for.
IoErrorKind io_error_kind_from_errno(int code) noexcept;

/// An I/O error: a kind and one of an OS error code, nothing more, a fixed message or an inner error's text.
/// Cheap to copy in the common cases (no allocation except for an inner error).
class IoError {
 public:
  struct OsCode {
    std::int32_t code;
  };
  /// A message with static storage duration; never freed.
  struct FixedMessage {
    std::string_view text;
  };
  /// The text of a wrapped error, shared so that copies stay cheap.
  struct InnerError {
    std::shared_ptr<const std::string> text;
  };

  static IoError from_os_code(std::int32_t code) noexcept {
    return IoError(io_error_kind_from_errno(code), OsCode{code});
  }
  static IoError from_kind(IoErrorKind kind) noexcept { return IoError(kind, std::monostate{}); }
  static IoError with_fixed_message(IoErrorKind kind, std::string_view static_text) noexcept {
    return IoError(kind, FixedMessage{static_text});
  }
  static IoError with_inner_error(IoErrorKind kind, std::string text) {
    return IoError(kind, InnerError{std::make_shared<const std::string>(std::move(text))});
  }
  /// The error of an exact read that ran out of data.
  static IoError end_of_data() noexcept {
    return with_fixed_message(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
  }

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<std::int32_t> os_code() const noexcept {
    if (auto* os = std::get_if<OsCode>(&detail_)) return os->code;
    return std::nullopt;
  }
  const std::variant<std::monostate, OsCode, FixedMessage, InnerError>& detail() const noexcept {
    return detail_;
  }

 private:
  IoError(IoErrorKind kind, std::variant<std::monostate, OsCode, FixedMessage, InnerError> detail) noexcept
      : kind_(kind), detail_(std::move(detail)) {}

  IoErrorKind kind_;
  std::variant<std::monostate, OsCode, FixedMessage, InnerError> detail_;
};

/// True for the end-of-data kind, whatever detail it carries; an error with an OS code never is.
inline bool is_end_of_data(const IoError& error) noexcept {
  return error.kind() == IoErrorKind::kUnexpectedEof && !error.os_code().has_value();
}

/// The system's text for an OS error code (no suffix).
std::string os_error_text(std::int32_t code);

/// The message users see: "<system text> (os error N)", the kind's text, the fixed message or the inner text.
std::string io_error_message(const IoError& error);

/// Result of an I/O operation. Marked [[nodiscard]] on the type so that no failure is silently dropped.
template <class T>
class [[nodiscard]] IoResult : public std::expected<T, IoError> {
 public:
  using std::expected<T, IoError>::expected;
  IoResult() = default;
  IoResult(IoError error) : std::expected<T, IoError>(std::unexpect, std::move(error)) {}  // NOLINT: implicit by design
};

/// Success without a value.
using IoStatus = IoResult<void>;

}  // namespace tarn

/// Propagates the error of an IoResult expression, otherwise yields nothing. Example:
///   TARN_TRY_IO(input.rewind());
#define TARN_TRY_IO(expr)                                        \
  do {                                                           \
    if (auto tarn_try_result_ = (expr); !tarn_try_result_) {     \
      return std::move(tarn_try_result_).error();                \
    }                                                            \
  } while (false)
