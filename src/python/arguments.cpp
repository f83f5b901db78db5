// Argument binding: positional arguments first, then keywords by exact name; CPython-like messages.
#include "python/arguments.hpp"

#include <string>
#include <vector>

namespace tarn::python {
namespace {

// Gives "Cls.f()" for a method and "f()" for a plain function; every binding message begins with
// it.
std::string full_name(const ArgumentDescription& description) {
  std::string name;
  if (!description.class_name.empty()) {
    name.append(description.class_name);
    name += '.';
  }
  name.append(description.function_name);
  return name + "()";
}

/// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names get " and " alone. Three or more get a comma after each name but the last, as in
    // 'a', 'b', and 'c'.
    if (i != 0) list += i + 1 == names.size() ? " and " : " ";
    list += '\'';
    list.append(names[i]);
    list += '\'';
    if (names.size() >= 3 && i + 1 != names.size()) list += ',';
  }
  return list;
}

PythonError binding_error(const ArgumentDescription& description, std::string_view what) {
  return PythonError::deferred(PyExc_TypeError, full_name(description) + std::string(what));
}

// Example: required 1, accepted 3 and given 4 give "f() takes from 1 to 3 positional arguments but
// 4 were given". When required equals accepted, the text is "takes 3".
PythonError too_many_positional(const ArgumentDescription& description, std::size_t given) {
  const std::size_t accepted = description.positional.size();
  std::string what = description.required_positional == accepted
                         ? " takes " + std::to_string(accepted)
                         : " takes from " + std::to_string(description.required_positional) + " to " +
                               std::to_string(accepted);
  what += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return binding_error(description, what);
}

PythonError unexpected_keyword(const ArgumentDescription& description, PyObject* key) {
  return binding_error(description, " got an unexpected keyword argument '" + object_text(key) + "'");
}

PythonError multiple_values(const ArgumentDescription& description, std::string_view name) {
  return binding_error(description, " got multiple values for argument '" + std::string(name) + "'");
}

PythonError missing(const ArgumentDescription& description, std::string_view kind,
                    std::span<const std::string_view> names) {
  std::string what = " missing " + std::to_string(names.size()) + " required " + std::string(kind) +
                     (names.size() == 1 ? " argument: " : " arguments: ") + name_list(names);
  return binding_error(description, what);
}

}  // namespace

Result<void, PythonError> bind_arguments(const ArgumentDescription& description, PyObject* args, PyObject* kwargs,
                        std::span<PyObject*> slots) {
  const auto& positional = description.positional;
  const auto& keyword_only = description.keyword_only;
  // PyTuple_GET_SIZE does no type check, so args must be a tuple.
  const std::size_t given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));

  // Positional arguments in parameter order; a surplus ends the binding before any keyword.
  for (std::size_t i = 0; i < given && i < positional.size(); ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  // Checked after the copy, which the bound i < positional.size() keeps inside the positional
  // slots.
  if (given > positional.size()) return too_many_positional(description, given);

  // Keywords in the dictionary's own order, matched byte for byte.
  std::vector<std::string_view> positional_only_as_keyword;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // A null kwargs skips the loop. PyDict_Next gives a borrowed key and value, and the value is
  // stored as it is.
  while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
      // Not a str, or not encodable: it cannot name a parameter either way.
      PyErr_Clear();
      return unexpected_keyword(description, key);
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    bool matched = false;
    // Keyword-only names are tried first, then positional ones. A keyword-only parameter's slot
    // comes after all the positional slots.
    for (std::size_t k = 0; k < keyword_only.size() && !matched; ++k) {
      if (keyword_only[k].name != text) continue;
      matched = true;
      PyObject*& slot = slots[positional.size() + k];
      if (slot != nullptr) return multiple_values(description, keyword_only[k].name);
      slot = value;
    }
    for (std::size_t i = 0; i < positional.size() && !matched; ++i) {
      if (positional[i] != text) continue;
      matched = true;
      // Not an error at once: such names are gathered so that one message can list them all. The
      // loop goes on, so an unexpected keyword met later is reported instead.
      if (i < description.positional_only) {
        positional_only_as_keyword.push_back(positional[i]);
      } else if (slots[i] != nullptr) {
        return multiple_values(description, positional[i]);
      } else {
        slots[i] = value;
      }
    }
    if (!matched) return unexpected_keyword(description, key);
  }

  // Positional-only parameters named as keywords, in the order met.
  if (!positional_only_as_keyword.empty()) {
    return binding_error(description, " got some positional-only arguments passed as keyword arguments: " +
                                          name_list(positional_only_as_keyword));
  }

  // Required parameters still unfilled, in parameter order.
  std::vector<std::string_view> unfilled;
  // If at least required_positional arguments were given, every required positional slot is
  // already filled and the scan is skipped.
  if (given < description.required_positional) {
    for (std::size_t i = 0; i < description.required_positional; ++i) {
      if (slots[i] == nullptr) unfilled.push_back(positional[i]);
    }
    // Missing positional parameters are reported before any missing keyword-only ones, never
    // together with them.
    if (!unfilled.empty()) return missing(description, "positional", unfilled);
  }
  for (std::size_t k = 0; k < keyword_only.size(); ++k) {
    // unfilled is still empty here, because a non-empty list returned above.
    if (keyword_only[k].required && slots[positional.size() + k] == nullptr) unfilled.push_back(keyword_only[k].name);
  }
  if (!unfilled.empty()) return missing(description, "keyword", unfilled);
  return {};
}

PythonError argument_error(std::string_view parameter, PythonError error) {
  // Only TypeError itself gets the prefix; a subclass or any other error already says what it means.
  if (error.exception_class() != PyExc_TypeError) return error;
  // The deferred error is made into an exception object first, so that its text can be read. If
  // that fails, the new pending error is returned instead.
  PyRef given = std::move(error).to_exception();
  if (!given) return fetch_python_error();
  // Example: a TypeError "expected str" for parameter path becomes "argument 'path': expected
  // str".
  PyRef exception =
      PythonError::deferred(PyExc_TypeError, "argument '" + std::string(parameter) + "': " + object_text(given.get()))
          .to_exception();
  if (!exception) return fetch_python_error();
  // The cause carries over (normally there is none); the given exception itself is dropped.
  PyException_SetCause(exception.get(), PyException_GetCause(given.get()));
  return PythonError::ready(std::move(exception));
}

Result<std::string_view, PythonError> str_argument(PyObject* object, std::string_view parameter) {
  if (!PyUnicode_Check(object)) {
    return argument_error(parameter, PythonError::deferred(PyExc_TypeError, conversion_failure_message(object, "str")));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  // An encoding failure, such as a lone surrogate, raises UnicodeEncodeError, which argument_error
  // returns without the prefix.
  if (utf8 == nullptr) return argument_error(parameter, fetch_python_error());
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

}  // namespace tarn::python
