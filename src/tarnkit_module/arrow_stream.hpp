// tarnkit._bulk.arrow_schema and arrow_stream: a table's columns as Arrow PyCapsules (the C data
// and C stream interfaces), over the NumPy memory itself; wrapped by EventTable.__arrow_c_stream__.
#pragma once

#include <Python.h>

namespace tarn::bulk {

// `fields`, for both: a sequence of (name, column) pairs, where a column is a 1-D C-contiguous
// buffer of integers or floats, or a pair (values, offsets) for a large list column whose offsets
// are int64, one more than rows. Every column has the same number of rows.

/// arrow_schema(fields) -> PyCapsule "arrow_schema": the struct type of the record batch, METH_O.
PyObject* arrow_schema(PyObject* module, PyObject* fields);

/// arrow_stream(fields) -> PyCapsule "arrow_array_stream" of one record batch, METH_O. The stream
/// holds buffer views of the columns until its consumer (or the capsule's destructor) releases it.
PyObject* arrow_stream(PyObject* module, PyObject* fields);

}  // namespace tarn::bulk
