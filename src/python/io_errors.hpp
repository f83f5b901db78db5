// I/O errors of the readers as Python exceptions.
#pragma once

#include "io_error/io_error.hpp"
#include "python/python_error.hpp"

namespace tarn::python {

/// The one place that picks an exception class for an I/O error: by the OS code when the error
/// carries one (the platform's os_error_class, as CPython's own OSError would pick), otherwise by its kind.
/// The message is io_error_message; it is the exception's only argument, so errno, strerror and
/// filename stay None.
[[nodiscard]] PythonError io_error_to_python_error(IoError error);

}  // namespace tarn::python
