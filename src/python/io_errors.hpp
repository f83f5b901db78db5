// I/O errors of the readers as Python exceptions.
#pragma once

#include <optional>

#include "io_error/io_error.hpp"
#include "python/python_error.hpp"

namespace tarn::python {

/// The one place that picks an exception class for an I/O error: by the OS code when the error
/// carries one (the platform's os_error_class, as CPython's own OSError would pick), otherwise by its kind.
/// The message is io_error_message; it is the exception's only argument, so errno, strerror and
/// filename stay None.
/// An interruption given up because a signal handler raised (see run_signal_handlers) is that
/// handler's exception instead, taken over from the interpreter.
[[nodiscard]] PythonError io_error_to_python_error(IoError error);

/// The OSError for an I/O error that names the file, as the system's own errors do: the class that
/// io_error_to_python_error picks, the OS code (if any) as `errno` on POSIX and as `winerror` on
/// Windows, the message as `strerror` and `filename`. A signal handler's exception, and errors
/// whose class is no OSError (MemoryError), come as io_error_to_python_error gives them.
[[nodiscard]] PythonError io_error_naming_file(IoError error, PyObject* filename);

/// The interrupt check that this layer gives the byte input (InterruptCheck): runs the interpreter's
/// signal handlers, so that Ctrl-C reaches a blocked open or read. True, to retry the call, when
/// none raised; false when one did, whose exception stays set for the entry point to raise.
bool run_signal_handlers();

/// run_signal_handlers for a thread that released the interpreter lock around a blocking call: it
/// takes the lock back for the check. A handler's exception stays set in the thread's state.
bool run_signal_handlers_taking_lock();

/// The exception a signal handler raised, when `error` is the interruption that run_signal_handlers
/// gave up for it; nothing for any other error.
[[nodiscard]] std::optional<PythonError> signal_handler_exception(const IoError& error);

}  // namespace tarn::python
