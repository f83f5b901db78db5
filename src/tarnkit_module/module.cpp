// tarnkit._bulk: the bulk decoder of the reader core for the tarnkit package. Internal: the
// package's Python modules wrap every name here (tarnkit/_lowlevel.py documents them; the stub
// tarnkit/_bulk.pyi, checked against this module by stubtest, gives their types).
//
//   probe(fs_path, path, reader_type)                     probe.cpp
//   Reader(fs_path, path, reader_type, channel_count, offset=0, event_index=0)   reader.cpp
//   PushDecoder(path, reader_type)                        push_decoder.cpp
//   Buffer (made only by this module)                     buffer.cpp
//   read_many(fs_paths, paths, reader_type, threads, min_range_bytes, decode_after_failure)
//                                                         read_many.cpp
//   wd2_probe_extent(start)                               probe_extent.cpp
//   arrow_schema(fields), arrow_stream(fields)            arrow_stream.cpp
//   constants: the header sizes, field offsets, multi-channel rule, thread cap and range size of
//   the core, which the Python side reads from here rather than stating them again.
//
// stop = (reason, next_offset, trailing_bytes, damage); reason "end" | "events" | "bytes" | "damage";
// damage = (event_index, byte_offset, reason text). Columns come back as Buffer objects (the
// buffer protocol over memory the core decoded into, freed when the last view goes); `path` is
// what errors name. The interpreter lock is released while files are read, and taken back for the
// signal handlers when a read is interrupted, so Ctrl-C ends a blocked read as it ends
// EventReader's, and every 10 ms while the calling thread waits for the threads of a threaded
// decode or for another thread's call on the same object (reader_calls.hpp). Every entry point
// runs through the boundary of the binding layer (python/boundary.hpp): no C++ exception reaches
// the interpreter, an allocation that fails is MemoryError and any other fault of the core is the
// internal-fault exception EventReader raises. The classes live in the module's state.
#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "bulk/bulk_decoder.hpp"
#include "formats/format_rules.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"
#include "tarnkit_module/arrow_stream.hpp"
#include "tarnkit_module/buffer.hpp"
#include "tarnkit_module/call_values.hpp"
#include "tarnkit_module/module_state.hpp"
#include "tarnkit_module/probe.hpp"
#include "tarnkit_module/probe_extent.hpp"
#include "tarnkit_module/push_decoder.hpp"
#include "tarnkit_module/read_many.hpp"
#include "tarnkit_module/reader.hpp"

namespace tarn::bulk {
namespace {

using python::PyRef;

PyMethodDef module_methods[] = {
    {"probe", probe, METH_VARARGS, "probe(fs_path, path, reader_type, /)\n--\n\n-> (channel_count | None, damage | None)"},
    {"read_many", read_many, METH_VARARGS,
     "read_many(fs_paths, paths, reader_type, threads, min_range_bytes, decode_after_failure, /)\n--\n\n"
     "-> (headers, values, offsets, ends) | None"},
    {"wd2_probe_extent", wd2_probe_extent, METH_O, "wd2_probe_extent(start, /)\n--\n\n-> int | None"},
    {"arrow_schema", arrow_schema, METH_O, "arrow_schema(fields, /)\n--\n\n-> PyCapsule 'arrow_schema'"},
    {"arrow_stream", arrow_stream, METH_O, "arrow_stream(fields, /)\n--\n\n-> PyCapsule 'arrow_array_stream'"},
    {nullptr, nullptr, 0, nullptr},
};

/// The byte offset of each header field in an event, from the widths the decoder reads them with.
template <std::size_t count>
constexpr std::array<std::size_t, count> field_offsets(const std::array<std::size_t, count>& widths) {
  std::array<std::size_t, count> offsets{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    offsets[i] = at;
    at += widths[i];
  }
  return offsets;
}

/// The fewest channels of a WD2 file with the multi-channel layout, from the rule itself.
constexpr int first_multi_channel_count() {
  int channels = 1;
  while (!wd2_multi_channel(channels)) ++channels;
  return channels;
}

/// Adds `value` (a new reference, or null with an error set) to the module as `name`.
int add_constant(PyObject* module, const char* name, PyObject* value) {
  const PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  return PyModule_AddObjectRef(module, name, owned.get());
}

template <std::size_t count>
int add_tuple_constant(PyObject* module, const char* name, const std::array<std::size_t, count>& items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
  for (std::size_t i = 0; tuple != nullptr && i < count; ++i) {
    PyObject* item = PyLong_FromSize_t(items[i]);
    if (item == nullptr) Py_CLEAR(tuple);
    else PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return add_constant(module, name, tuple);
}

int add_constants(PyObject* module) {
  static_assert(kWd2MultiChannelHeaderSize > kWd2SingleChannelHeaderSize);
  const std::pair<const char*, unsigned long long> numbers[] = {
      {"WD1_HEADER_BYTES", kWd1HeaderSize},
      {"WD2_HEADER_BYTES", kWd2SingleChannelHeaderSize},
      {"WD2_CHANNEL_FIELD_BYTES", kWd2MultiChannelHeaderSize - kWd2SingleChannelHeaderSize},
      {"WD2_MULTI_CHANNEL_FROM", first_multi_channel_count()},
      {"MAX_THREADS", kMaxThreads},
      {"MIN_RANGE_BYTES", kMinRangeBytes},
  };
  for (const auto& [name, value] : numbers) {
    if (add_constant(module, name, PyLong_FromUnsignedLongLong(value)) != 0) return -1;
  }
  if (add_tuple_constant(module, "WD1_FIELD_OFFSETS", field_offsets(kWd1FieldWidths)) != 0) return -1;
  return add_tuple_constant(module, "WD2_FIELD_OFFSETS", field_offsets(kWd2FieldWidths));
}

int module_exec(PyObject* module) {
  // Made now, while memory is there for it (the class is the one tarn raises: python_error.cpp).
  if (auto made = python::create_fault_exception_class(); !made) {
    python::raise_python_error(std::move(made).error());
    return -1;
  }
  ModuleState& state = module_state(module);
  for (auto [name, spec, slot] : {std::tuple{"Buffer", &buffer_spec, &state.buffer_type},
                                  std::tuple{"Reader", &reader_spec, &state.reader_type},
                                  std::tuple{"PushDecoder", &push_decoder_spec, &state.push_decoder_type}}) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return -1;
    *slot = reinterpret_cast<PyTypeObject*>(type);  // the state's reference
    if (PyModule_AddObjectRef(module, name, type) != 0) return -1;
  }
  return add_constants(module);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = module_state(module);
  Py_VISIT(state.buffer_type);
  Py_VISIT(state.reader_type);
  Py_VISIT(state.push_decoder_type);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState& state = module_state(module);
  Py_CLEAR(state.buffer_type);
  Py_CLEAR(state.reader_type);
  Py_CLEAR(state.push_decoder_type);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// The internal-fault exception class is kept for the process, so one interpreter only.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    // Safe without the interpreter lock: the classes belong to the module object, and a Reader or
    // PushDecoder runs one call at a time under its call lock (reader_calls.hpp).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tarnkit._bulk",
    "Bulk decoding for tarnkit (internal).",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

ModuleState& module_state(PyObject* module) noexcept {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState& module_state_of(PyTypeObject* type) noexcept {
  // Never null: only the module's own classes, which cannot be subclassed, call it.
  return module_state(PyType_GetModuleByDef(type, &module_definition));
}

}  // namespace tarn::bulk

PyMODINIT_FUNC PyInit__bulk() { return PyModuleDef_Init(&tarn::bulk::module_definition); }
