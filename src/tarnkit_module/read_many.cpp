// tarnkit._bulk.read_many over the core's decode_many, with each file's end as a tuple.
#include "tarnkit_module/read_many.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "bulk/many_files.hpp"
#include "python/boundary.hpp"
#include "python/io_errors.hpp"
#include "tarnkit_module/buffer.hpp"
#include "tarnkit_module/call_values.hpp"
#include "tarnkit_module/module_state.hpp"

namespace tarn::bulk {
namespace {

using python::PyRef;
using python::PythonError;

// Builds one file's (events, trailing_bytes, damage | None, error | None). The error is moved out
// of end and returned as an exception object naming the file's shown path, not raised.
Result<PyRef, PythonError> file_end_tuple(FileEnd& end, PyObject* path) {
  PyRef damage = PyRef::borrow(Py_None);
  if (end.damage) {
    TARN_TRY_ASSIGN(damage, damage_tuple(*end.damage));
  }
  PyRef error = PyRef::borrow(Py_None);
  if (end.error) {
    error = python::io_error_naming_file(std::move(*end.error), path).to_exception();
    // A failed conversion leaves a Python error set, which becomes the whole call's error.
    if (!error) return python::fetch_python_error();
  }
  return python::checked(Py_BuildValue("(KKOO)", static_cast<unsigned long long>(end.events),
                                       static_cast<unsigned long long>(end.trailing_bytes), damage.get(), error.get()));
}

}  // namespace

PyObject* read_many(PyObject* module, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    PyObject* fs_paths = nullptr;
    PyObject* paths = nullptr;
    const char* reader_type = nullptr;
    std::uint64_t threads = 1;
    ManyRequest request{};
    int decode_after_failure = 1;
    // O! demands tuples (or their subclasses) for both path sequences, and p turns
    // decode_after_failure into 0 or 1 by its truth value.
    TARN_TRY(parse_arguments(args, "O!O!sO&O&p:read_many", &PyTuple_Type, &fs_paths, &PyTuple_Type, &paths,
                             &reader_type, to_count, &threads, to_count, &request.min_range_bytes,
                             &decode_after_failure));
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    const Py_ssize_t count = PyTuple_GET_SIZE(fs_paths);
    if (PyTuple_GET_SIZE(paths) != count) {
      return PythonError::deferred(PyExc_ValueError, "read_many needs one shown path per file");
    }
    if (threads == 0) return PythonError::deferred(PyExc_ValueError, "threads must be at least 1");
    // A threads value above kMaxThreads is clamped to it rather than refused; only 0 is an error.
    request.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, kMaxThreads));
    request.decode_after_failure = decode_after_failure != 0;
    request.on_interrupt = python::run_signal_handlers_taking_lock;
    // The path bytes stay alive in the argument tuple for the whole call.
    std::vector<std::string_view> files;
    files.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      // Each fs path must be a bytes object; anything else fails with the error set by
      // PyBytes_AsStringAndSize.
      if (PyBytes_AsStringAndSize(PyTuple_GET_ITEM(fs_paths, i), &data, &size) != 0) return python::fetch_python_error();
      files.emplace_back(data, static_cast<std::size_t>(size));
    }
    // One batch collects every file's events, built with a channel count of 1.
    EventBatch batch(Layout{format, 1});
    std::vector<FileEnd> ends;
    // No I/O error escapes decode_many (each file keeps its own), so the path named here is never used.
    TARN_TRY_ASSIGN(const ManyOutcome outcome, without_interpreter_lock(Py_None, [&]() -> Result<ManyOutcome, IoError> {
                      return decode_many(files, format, request, batch, ends);
                    }));
    // A signal handler that raised (Ctrl-C) ended the call: its exception, as a blocked read raises it.
    if (outcome == ManyOutcome::kInterrupted) return python::io_error_to_python_error(interrupted_error());
    // kChanged yields the bare None result, with no columns and no ends.
    if (outcome == ManyOutcome::kChanged) return PyRef::borrow(Py_None);
    TARN_TRY_ASSIGN(PyRef end_tuple, python::checked(PyTuple_New(count)));
    // Entry i of ends is turned into a tuple naming shown path i. PyTuple_SET_ITEM steals the
    // reference, hence release.
    for (Py_ssize_t i = 0; i < count; ++i) {
      TARN_TRY_ASSIGN(PyRef end, file_end_tuple(ends[static_cast<std::size_t>(i)], PyTuple_GET_ITEM(paths, i)));
      PyTuple_SET_ITEM(end_tuple.get(), i, end.release());
    }
    // The end tuples follow the columns as the fourth element.
    return batch_tuple(module_state(module).buffer_type, batch, format, end_tuple.get());
  });
}

}  // namespace tarn::bulk
