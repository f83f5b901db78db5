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

/// The internal fault's message for a table that cannot be loaded, followed by ": " and the
/// loading's error. A step loads the table before it reads its event (lib/event_reader.cpp).
inline constexpr char kNumpyLoadFault[] = "Failed to access NumPy array API capsule";

/// A one-dimensional, writeable array over the buffer's samples (no copy): uint16 for WD1,
/// float32 for WD2. Its base is a SampleBufferOwner that frees the buffer when the last view goes.
/// Every failure is an internal fault; the buffer is freed on the way out.
PyRef make_sample_array(SampleBuffer<std::uint16_t> samples);
PyRef make_sample_array(SampleBuffer<float> samples);

}  // namespace tarn::python
