// Filling a dictionary copied from a template: the keys are already in place, only values change.
#pragma once

#include <Python.h>

#include <span>

#include "python/py_ref.hpp"

namespace tarn::python {

/// How the copies of one template are filled: through PyDict_SetItem, or straight into their
/// entries when the template's own table has the layout for it (see template_dict.cpp).
enum class CopyFill : bool { kSetItem, kEntries };

/// The CopyFill of `dict_template`, whose keys are exactly `keys` in this order: decided once per
/// template, when it is made, so that its keys are not compared again for every copy.
CopyFill copy_fill_of_template(PyObject* dict_template, std::span<PyObject* const> keys) noexcept;

/// Gives `dict`, a fresh PyDict_Copy of a template whose keys are exactly `keys` in this order and
/// whose CopyFill is `fill`, the value `values[i]` under `keys[i]`. Takes over every value
/// reference; none may be null. A failed insertion is an internal fault with `failure` as its
/// message. The caller holds the only reference to `dict`.
void fill_template_copy(PyObject* dict, std::span<PyObject* const> keys, std::span<PyRef> values, CopyFill fill,
                        const char* failure);

}  // namespace tarn::python
