// Sample arrays: NumPy arrays over an event's own samples, whose base object owns the buffer.
#pragma once

#include <Python.h>

#include <cstdint>

#include "memory/sample_buffer.hpp"
#include "python/process_values.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

namespace tarn::python {

/// NumPy's C-API table, loaded from the "_ARRAY_API" capsule on first use and kept for the
/// process; a failed load stores nothing, so the next call tries again.
Result<NumpyApiTable, PythonError> numpy_api();

/// Loads NumPy's C-API table unless it is loaded, so that a step can do it before it reads its
/// event: a load that fails (an internal fault, as in make_sample_array) then consumes nothing.
/// RuntimeError, with nothing loaded, when the calling thread is inside the loading already
/// (Python code that the loading runs, such as an import hook, has started another step).
Result<void, PythonError> load_numpy_api_before_reading();

/// A one-dimensional, writeable array over the buffer's samples (no copy): uint16 for WD1,
/// float32 for WD2. Its base is a SampleBufferOwner that frees the buffer when the last view goes.
/// Every failure is an internal fault; the buffer is freed on the way out.
PyRef make_sample_array(SampleBuffer<std::uint16_t> samples);
PyRef make_sample_array(SampleBuffer<float> samples);

}  // namespace tarn::python
