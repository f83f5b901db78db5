// tarnkit._bulk.wd2_probe_extent: how much of a WD2 file the layout probe reads before it decides,
// for followers of files still being written.
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// wd2_probe_extent(start) -> int | None, METH_O: `start` is a bytes-like object holding the first
/// bytes of the file; None while it is shorter than a multi-channel header.
PyObject* wd2_probe_extent(PyObject* module, PyObject* start);

}  // namespace tarn::bulk
