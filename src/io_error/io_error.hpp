// The I/O error value of the byte input and the readers: a kind plus one detail. Platform-neutral:
// what an OS code means and says comes from the platform files (src/platform/os_error.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "io_error/io_error_kind.hpp"

namespace tarn {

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

  using Detail = std::variant<std::monostate, OsCode, FixedMessage, InnerError>;

  /// Any kind with any detail; the named constructors below are the ones the readers use.
  explicit IoError(IoErrorKind kind, Detail detail = {}) noexcept : kind_(kind), detail_(std::move(detail)) {}

  /// The error the system reported with this code; its kind is the platform's reading of the code.
  static IoError from_os_code(std::int32_t code) noexcept;
  static IoError with_fixed_message(IoErrorKind kind, std::string_view static_text) noexcept {
    return IoError(kind, FixedMessage{static_text});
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
  const Detail& detail() const noexcept { return detail_; }

 private:
  IoErrorKind kind_;
  Detail detail_;
};

/// True for a blocking call that a signal interrupted and that was then given up rather than retried
/// (see InterruptCheck in file_layer/file_layer.hpp).
inline bool is_interruption(const IoError& error) noexcept { return error.kind() == IoErrorKind::kInterrupted; }

/// True for the end-of-data kind, whatever detail it carries; an error with an OS code never is.
inline bool is_end_of_data(const IoError& error) noexcept {
  return error.kind() == IoErrorKind::kUnexpectedEof && !error.os_code().has_value();
}

/// The message users see: "<system text> (os error N)", the kind's text, the fixed message or the inner text.
std::string io_error_message(const IoError& error);

}  // namespace tarn
