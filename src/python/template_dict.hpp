// Filling a dictionary copied from a template: the keys are already in place, only values change.
#pragma once

#include <Python.h>

#include <span>

#include "python/py_ref.hpp"

namespace tarn::python {

/// Gives `dict`, a fresh PyDict_Copy of a template whose keys are exactly `keys` in this order,
/// the value `values[i]` under `keys[i]`. Takes over every value reference; none may be null.
/// A failed insertion is an internal fault with `failure` as its message. The caller holds the
/// only reference to `dict`.
void fill_template_copy(PyObject* dict, std::span<PyObject* const> keys, std::span<PyRef> values,
                        const char* failure);

}  // namespace tarn::python
