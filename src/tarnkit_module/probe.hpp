// tarnkit._bulk.probe: the layout decision EventReader makes for a file, without reading events.
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// probe(fs_path, path, reader_type) -> (channel_count | None, damage | None), METH_VARARGS.
PyObject* probe(PyObject* module, PyObject* args);

}  // namespace tarn::bulk
