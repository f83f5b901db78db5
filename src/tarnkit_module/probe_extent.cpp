// tarnkit._bulk.wd2_probe_extent over Wd2Reader::probe_extent.
#include "tarnkit_module/probe_extent.hpp"

#include <cstddef>
#include <span>

#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {

PyObject* wd2_probe_extent(PyObject*, PyObject* start) {
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes; on failure the exception is already set, so
  // null is returned as is.
  if (PyObject_GetBuffer(start, &view, PyBUF_SIMPLE) != 0) return nullptr;
  const auto extent =
      Wd2Reader::probe_extent({static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)});
  // Released before the result is built, since nothing here uses the span after probe_extent
  // returns.
  PyBuffer_Release(&view);
  if (!extent) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*extent);
}

}  // namespace tarn::bulk
