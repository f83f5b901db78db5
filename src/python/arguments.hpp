// Binding call arguments to parameters, and the TypeError messages of wrong calls.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "python/python_error.hpp"

namespace tarn::python {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

/// What a callable accepts. The required positional parameters are always the leading ones.
struct ArgumentDescription {
  std::string_view class_name;  // empty for a plain function
  std::string_view function_name;
  std::span<const std::string_view> positional;
  std::size_t positional_only;
  std::size_t required_positional;
  std::span<const KeywordOnlyParameter> keyword_only;

  /// Slots that bind_arguments fills: the positional parameters, then the keyword-only ones.
  constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

/// Fills `slots` (slot_count() of them, all null on entry) with borrowed references to the given
/// arguments, or fails with the TypeError of the first binding problem. `kwargs` may be null.
[[nodiscard]] Result<void, PythonError> bind_arguments(const ArgumentDescription& description, PyObject* args, PyObject* kwargs,
                                      std::span<PyObject*> slots);

/// The error to raise when converting the argument `parameter` failed: a TypeError gets the prefix
/// "argument '<parameter>': ", anything else (UnicodeEncodeError, say) is returned unchanged.
[[nodiscard]] PythonError argument_error(std::string_view parameter, PythonError error);

/// The UTF-8 text of a str argument (a subclass is accepted), valid as long as the object lives;
/// otherwise the argument error for `parameter`.
[[nodiscard]] Result<std::string_view, PythonError> str_argument(PyObject* object, std::string_view parameter);

}  // namespace tarn::python
