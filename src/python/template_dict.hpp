// Filling a dictionary copied from a template: the keys are already in place, only values change.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "python/py_ref.hpp"

namespace tarn::python {

/// Gives `dict`, a fresh PyDict_Copy of a template whose keys are exactly `keys` in this order,
/// the value `values[i]` under `keys[i]`. Takes over every value reference; none may be null.
/// A failed insertion is an internal fault with `failure` as its message. The caller holds the
/// only reference to `dict`.
void fill_template_copy(PyObject* dict, std::span<PyObject* const> keys, std::span<PyRef> values,
                        const char* failure);

/// Whether fill_template_copy writes values into the copied entries directly (CPython 3.13 with
/// the interpreter lock) rather than through PyDict_SetItem.
bool fills_entries_directly() noexcept;

}  // namespace tarn::python
