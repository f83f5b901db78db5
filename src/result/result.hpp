// The one result type of the module: a value or an error, and the one way to pass an error up.
#pragma once

#include <expected>
#include <utility>

namespace tarn {

/// A value of type T or an error of type E (IoError in the reader core, PythonError at the Python
/// boundary). [[nodiscard]] on the type, so that no failure is silently dropped. An error converts
/// implicitly, so a function returns either `value` or `error` alike.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(E error) : std::expected<T, E>(std::unexpect, std::move(error)) {}  // NOLINT: implicit by design
};

}  // namespace tarn

#define TARN_RESULT_CONCAT_INNER(a, b) a##b
#define TARN_RESULT_CONCAT(a, b) TARN_RESULT_CONCAT_INNER(a, b)

/// Passing an error up: TARN_TRY(expr) returns the error of a failed Result from the enclosing
/// function (whose own Result takes the same error type) and otherwise drops the value;
/// TARN_TRY_ASSIGN(declaration, expr) does the same but moves the value into `declaration`.
///
///   Result<std::uint32_t, IoError> read_length(ByteInput& input) {
///     TARN_TRY(input.rewind());
///     TARN_TRY_ASSIGN(const std::uint32_t length, input.read_u32_le());
///     return length + 1;
///   }
#define TARN_TRY(expr)                                         \
  do {                                                         \
    if (auto tarn_try_result_ = (expr); !tarn_try_result_) {   \
      return std::move(tarn_try_result_).error();              \
    }                                                          \
  } while (false)

#define TARN_TRY_ASSIGN(declaration, expr) \
  TARN_TRY_ASSIGN_WITH(TARN_RESULT_CONCAT(tarn_try_result_, __LINE__), declaration, expr)

#define TARN_TRY_ASSIGN_WITH(result, declaration, expr) \
  auto result = (expr);                                 \
  if (!result) return std::move(result).error();        \
  declaration = std::move(*result)
