// tarnkit._bulk.Buffer: decoded column memory, handed to NumPy through the buffer protocol.
#pragma once

#include <Python.h>

#include "bulk/bulk_decoder.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

namespace tarn::bulk {

/// The Buffer class's PyType_Spec; only this module makes Buffers (to_buffer), never Python code.
extern PyType_Spec buffer_spec;

/// Moves `column` into a new Buffer of `buffer_type` with the struct-module `format` of its items;
/// on failure the column's memory is freed with it.
[[nodiscard]] Result<python::PyRef, python::PythonError> to_buffer(PyTypeObject* buffer_type, Column& column,
                                                                   const char* format);

/// A batch's offsets: a Buffer of them, or in the uniform form the number of values of every event.
[[nodiscard]] Result<python::PyRef, python::PythonError> offsets_of(PyTypeObject* buffer_type, EventBatch& batch);

/// A batch's header columns as a tuple of Buffers, in key order with their signedness (WD1 all
/// signed; WD2 u32 u64 u32 u64 i32).
[[nodiscard]] Result<python::PyRef, python::PythonError> header_buffers(PyTypeObject* buffer_type, EventBatch& batch,
                                                                        Format format);

/// A batch as the tuple (headers, values, offsets) of Buffers, its values typed by `format`, with
/// `last` as a fourth item when given.
[[nodiscard]] Result<python::PyRef, python::PythonError> batch_tuple(PyTypeObject* buffer_type, EventBatch& batch,
                                                                     Format format, PyObject* last = nullptr);

}  // namespace tarn::bulk
