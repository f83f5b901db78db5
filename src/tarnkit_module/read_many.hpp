// tarnkit._bulk.read_many: many files of one format decoded into one set of columns.
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// read_many(fs_paths, paths, reader_type, threads, min_range_bytes, decode_after_failure)
///   -> (headers, values, offsets, ends) | None, METH_VARARGS; `module` is the module object.
PyObject* read_many(PyObject* module, PyObject* args);

}  // namespace tarn::bulk
