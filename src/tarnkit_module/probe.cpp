// tarnkit._bulk.probe over the core's probe_layout.
#include "tarnkit_module/probe.hpp"

#include <string_view>
#include <variant>

#include "bulk/bulk_decoder.hpp"
#include "python/boundary.hpp"
#include "tarnkit_module/call_values.hpp"

namespace tarn::bulk {

using python::PyRef;
using python::PythonError;

// Parses a bytes file-system path, a path object handed to without_interpreter_lock, and a format
// name, then probes with the interpreter lock released. A settled layout gives (channel_count,
// None). A damaged start gives (None, damage_tuple).
PyObject* probe(PyObject*, PyObject* args) {
  return python::run_entry_point([args]() -> Result<PyRef, PythonError> {
    const char* fs_path = nullptr;
    Py_ssize_t fs_path_size = 0;
    PyObject* path = nullptr;
    const char* reader_type = nullptr;
    TARN_TRY(parse_arguments(args, "y#Os:probe", &fs_path, &fs_path_size, &path, &reader_type));
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
    // The core outcome has three cases. The IoError becomes the Result's error so
    // without_interpreter_lock can turn it into a Python exception, and Layout or Damage is kept
    // for after the lock is back.
    TARN_TRY_ASSIGN(auto probed, without_interpreter_lock(path, [&] {
                      // The interpreter lock is released here, so the signal hook must take it to
                      // run handlers during a blocked read.
                      auto outcome = probe_layout(file, format, python::run_signal_handlers_taking_lock);
                      using Probed = std::variant<Layout, Damage>;
                      if (auto* error = std::get_if<IoError>(&outcome)) return Result<Probed, IoError>(std::move(*error));
                      if (auto* damage = std::get_if<Damage>(&outcome)) return Result<Probed, IoError>(Probed(*damage));
                      return Result<Probed, IoError>(Probed(std::get<Layout>(outcome)));
                    }));
    if (auto* damage = std::get_if<Damage>(&probed)) {
      TARN_TRY_ASSIGN(PyRef tuple, damage_tuple(*damage));
      return python::checked(Py_BuildValue("(OO)", Py_None, tuple.get()));
    }
    return python::checked(Py_BuildValue("(iO)", std::get<Layout>(probed).channel_count, Py_None));
  });
}

}  // namespace tarn::bulk
