// tarnkit._bulk: the bulk decoder of the reader core for the tarnkit package. Internal: the
// package's Python modules wrap every name here (tarnkit/_lowlevel.py documents them).
//
//   probe(fs_path: bytes, path, reader_type: str) -> (channel_count | None, damage | None)
//   Reader(fs_path: bytes, path, reader_type: str, channel_count: int, offset: int, event_index: int)
//     .decode(skip_events, max_events, max_bytes) -> (headers, values, offsets, stop)
//     .scan(max_events) -> (byte_offsets, value_counts, stop)
//     .set_byte_limit(limit | None); .offset; .event_index; .channel_count
//   stop = (reason, next_offset, trailing_bytes, damage); reason "end" | "events" | "bytes" | "damage"
//   damage = (event_index, byte_offset, reason text)
//   wd2_probe_extent(start: bytes) -> int | None   (probe_extent.cpp; wrapped by tarnkit/_extent.py)
//
// Columns come back as Buffer objects (the buffer protocol over memory the core decoded into,
// freed when the last view goes); `path` is what errors name. The interpreter lock is released
// while files are read; a Reader refuses a second caller while one call runs.
#define PY_SSIZE_T_CLEAN  // "y#" and "s#" take Py_ssize_t lengths (the default from CPython 3.13 on)
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bulk/bulk_decoder.hpp"
#include "tarnkit_module/probe_extent.hpp"
#include "internal_fault/internal_fault.hpp"
#include "python/io_errors.hpp"
#include "python/python_error.hpp"

namespace tarn::bulk {
namespace {

/* Errors ----------------------------------------------------------------------------------------- */

/// An I/O error as EventReader raises it (the same class, picked by the platform for an OS code,
/// and the same message), naming the file as the system's own errors do: the message as
/// `strerror`, the path as `filename`. `errno` stays None, since an OS code is not an errno value
/// on every platform.
void raise_io_error(const IoError& error, PyObject* path) {
  python::PythonError converted = python::io_error_to_python_error(error);
  if (converted.is_ready() || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(converted.exception_class()),
                                                reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
    python::raise_python_error(std::move(converted));  // a signal handler's exception, or MemoryError
    return;
  }
  PyObject* exception = PyObject_CallFunction(converted.exception_class(), "OsO", Py_None,
                                              converted.deferred_message().c_str(), path);
  if (exception == nullptr) return;  // that failure is the error now
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
}

/// A fault of the core (its report is on standard error already) or any other C++ exception:
/// running out of memory is MemoryError, anything else SystemError. Nothing C++ goes further.
void raise_unexpected(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const InternalFault& fault) {
    if (fault.message().starts_with("memory allocation of")) {
      PyErr_SetString(PyExc_MemoryError, fault.message().c_str());
    } else {
      PyErr_SetString(PyExc_SystemError, fault.message().c_str());
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    PyErr_SetString(PyExc_SystemError, other.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in tarnkit._bulk");
  }
}

/// Runs `body` with the interpreter lock released; a C++ exception is caught before the lock is
/// taken back and returned to be raised.
template <class Body>
auto without_interpreter_lock(Body&& body) -> std::variant<decltype(body()), std::exception_ptr> {
  PyThreadState* state = PyEval_SaveThread();
  std::variant<decltype(body()), std::exception_ptr> result = std::exception_ptr{};
  try {
    result.template emplace<0>(body());
  } catch (...) {
    result = std::current_exception();
  }
  PyEval_RestoreThread(state);
  return result;
}

std::optional<Format> parse_format(const char* reader_type) {
  const std::string_view name(reader_type);
  if (name == "WD1") return Format::kWd1;
  if (name == "WD2") return Format::kWd2;
  PyErr_Format(PyExc_ValueError, "unknown reader type '%s', expected 'WD1' or 'WD2'", reader_type);
  return std::nullopt;
}

PyObject* damage_tuple(const Damage& damage) {
  return Py_BuildValue("(KKs#)", static_cast<unsigned long long>(damage.event_index),
                       static_cast<unsigned long long>(damage.byte_offset), damage.reason.data(),
                       static_cast<Py_ssize_t>(damage.reason.size()));
}

PyObject* stop_tuple(const DecodeEnd& end) {
  static constexpr const char* kReasons[] = {"end", "events", "bytes", "damage"};
  PyObject* damage = end.damage ? damage_tuple(*end.damage) : Py_NewRef(Py_None);
  if (damage == nullptr) return nullptr;
  return Py_BuildValue("(sKKN)", kReasons[static_cast<int>(end.reason)], static_cast<unsigned long long>(end.next_offset),
                       static_cast<unsigned long long>(end.trailing_bytes), damage);
}

/* Buffer: decoded memory for NumPy ------------------------------------------------------------------ */

struct BufferObject {
  PyObject_HEAD
  Column::Released block;
  Py_ssize_t shape;
  Py_ssize_t itemsize;
  const char* format;
};

// Empty buffers still export an aligned, non-null address, which nobody reads.
alignas(8) std::byte empty_block[8];

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<BufferObject*>(self);
  view->obj = Py_NewRef(self);
  view->buf = buffer->block.data != nullptr ? buffer->block.data : empty_block;
  view->len = buffer->shape * buffer->itemsize;
  view->readonly = 0;
  view->itemsize = buffer->itemsize;
  view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char*>(buffer->format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) != 0 ? &buffer->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &buffer->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void buffer_dealloc(PyObject* self) {
  auto* buffer = reinterpret_cast<BufferObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Column::free_released(buffer->block);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("Decoded column memory, exported through the buffer protocol.")},
    {0, nullptr},
};
PyType_Spec buffer_spec = {"tarnkit._bulk.Buffer", sizeof(BufferObject), 0, Py_TPFLAGS_DEFAULT, buffer_slots};
PyTypeObject* buffer_type = nullptr;

const char* format_of(std::size_t width, bool is_float, bool is_signed) {
  if (is_float) return "f";
  switch (width) {
    case 2: return is_signed ? "h" : "H";
    case 4: return is_signed ? "i" : "I";
    default: return is_signed ? "q" : "Q";
  }
}

/// Moves a column into a new Buffer; on failure the column's memory is freed with it.
PyObject* to_buffer(Column& column, const char* format) {
  const std::size_t count = column.size();
  const std::size_t width = column.width();
  Column::Released block = column.release();
  auto* buffer = PyObject_New(BufferObject, buffer_type);
  if (buffer == nullptr) {
    Column::free_released(block);
    return nullptr;
  }
  buffer->block = block;
  buffer->shape = static_cast<Py_ssize_t>(count);
  buffer->itemsize = static_cast<Py_ssize_t>(width);
  buffer->format = format;
  return reinterpret_cast<PyObject*>(buffer);
}

/// Header columns in key order, with their signedness: WD1 all signed; WD2 u32 u64 u32 u64 i32.
PyObject* header_buffers(EventBatch& batch, Format format) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(batch.header_count));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < batch.header_count; ++i) {
    const bool is_signed = format == Format::kWd1 || i == 4;
    PyObject* buffer = to_buffer(batch.headers[i], format_of(batch.headers[i].width(), false, is_signed));
    if (buffer == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), buffer);
  }
  return tuple;
}

/* probe ------------------------------------------------------------------------------------------------ */

PyObject* probe(PyObject*, PyObject* args) {
  const char* fs_path = nullptr;
  Py_ssize_t fs_path_size = 0;
  PyObject* path = nullptr;
  const char* reader_type = nullptr;
  if (!PyArg_ParseTuple(args, "y#Os:probe", &fs_path, &fs_path_size, &path, &reader_type)) return nullptr;
  const std::optional<Format> format = parse_format(reader_type);
  if (!format) return nullptr;
  const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
  auto outcome = without_interpreter_lock([&] { return probe_layout(file, *format); });
  if (auto* caught = std::get_if<std::exception_ptr>(&outcome)) {
    raise_unexpected(*caught);
    return nullptr;
  }
  auto& probed = std::get<0>(outcome);
  if (auto* error = std::get_if<IoError>(&probed)) {
    raise_io_error(*error, path);
    return nullptr;
  }
  if (auto* damage = std::get_if<Damage>(&probed)) return Py_BuildValue("(ON)", Py_None, damage_tuple(*damage));
  return Py_BuildValue("(iO)", std::get<Layout>(probed).channel_count, Py_None);
}

/* Reader ------------------------------------------------------------------------------------------------ */

struct ReaderObject {
  PyObject_HEAD
  std::optional<BulkReader> reader;
  PyObject* path;
  std::atomic<bool> busy;
};

/// Exclusive use of a Reader for one call; a second caller meanwhile is refused, nobody waits.
class ReaderUse {
 public:
  explicit ReaderUse(ReaderObject* reader) noexcept : reader_(reader) {
    bool expected = false;
    taken_ = reader_->busy.compare_exchange_strong(expected, true);
    if (!taken_) PyErr_SetString(PyExc_RuntimeError, "this tarnkit reader is in use by another thread");
  }
  ReaderUse(const ReaderUse&) = delete;
  ReaderUse& operator=(const ReaderUse&) = delete;
  ~ReaderUse() {
    if (taken_) reader_->busy.store(false);
  }
  explicit operator bool() const noexcept { return taken_; }

 private:
  ReaderObject* reader_;
  bool taken_;
};

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fs_path", "path", "reader_type", "channel_count", "offset", "event_index", nullptr};
  const char* fs_path = nullptr;
  Py_ssize_t fs_path_size = 0;
  PyObject* path = nullptr;
  const char* reader_type = nullptr;
  int channel_count = 1;
  unsigned long long offset = 0;
  unsigned long long event_index = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#Osi|KK:Reader", const_cast<char**>(keywords), &fs_path,
                                   &fs_path_size, &path, &reader_type, &channel_count, &offset, &event_index)) {
    return nullptr;
  }
  const std::optional<Format> format = parse_format(reader_type);
  if (!format) return nullptr;
  const Layout layout{*format, *format == Format::kWd1 ? 1 : channel_count};
  const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
  auto outcome = without_interpreter_lock([&] { return BulkReader::open(file, layout, offset, event_index); });
  if (auto* caught = std::get_if<std::exception_ptr>(&outcome)) {
    raise_unexpected(*caught);
    return nullptr;
  }
  auto& opened = std::get<0>(outcome);
  if (!opened) {
    raise_io_error(opened.error(), path);
    return nullptr;
  }
  auto* self = reinterpret_cast<ReaderObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;  // the file closes with `opened`
  new (&self->reader) std::optional<BulkReader>(std::move(*opened));
  self->path = Py_NewRef(path);
  new (&self->busy) std::atomic<bool>(false);
  return reinterpret_cast<PyObject*>(self);
}

void reader_dealloc(PyObject* self) {
  auto* reader = reinterpret_cast<ReaderObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reader->reader);  // closes the file now
  Py_XDECREF(reader->path);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* reader_decode(PyObject* self, PyObject* args) {
  auto* object = reinterpret_cast<ReaderObject*>(self);
  unsigned long long skip_events = 0;
  unsigned long long max_events = 0;
  unsigned long long max_bytes = 0;
  if (!PyArg_ParseTuple(args, "KKK:decode", &skip_events, &max_events, &max_bytes)) return nullptr;
  const ReaderUse use(object);
  if (!use) return nullptr;
  BulkReader& reader = *object->reader;
  const Format format = reader.layout().format;
  auto outcome = without_interpreter_lock([&] {
    EventBatch batch(reader.layout());
    auto end = reader.decode(DecodeRequest{skip_events, max_events, max_bytes}, batch);
    return std::pair(std::move(batch), std::move(end));
  });
  if (auto* caught = std::get_if<std::exception_ptr>(&outcome)) {
    raise_unexpected(*caught);
    return nullptr;
  }
  auto& [batch, end] = std::get<0>(outcome);
  if (!end) {
    raise_io_error(end.error(), object->path);
    return nullptr;
  }
  PyObject* headers = header_buffers(batch, format);
  if (headers == nullptr) return nullptr;
  PyObject* values = to_buffer(batch.values, format == Format::kWd1 ? "H" : "f");
  PyObject* offsets = values != nullptr ? to_buffer(batch.offsets, "q") : nullptr;
  PyObject* stop = offsets != nullptr ? stop_tuple(*end) : nullptr;
  if (stop == nullptr) {
    Py_DECREF(headers);
    Py_XDECREF(values);
    Py_XDECREF(offsets);
    return nullptr;
  }
  return Py_BuildValue("(NNNN)", headers, values, offsets, stop);
}

PyObject* reader_scan(PyObject* self, PyObject* args) {
  auto* object = reinterpret_cast<ReaderObject*>(self);
  unsigned long long max_events = 0;
  if (!PyArg_ParseTuple(args, "K:scan", &max_events)) return nullptr;
  const ReaderUse use(object);
  if (!use) return nullptr;
  BulkReader& reader = *object->reader;
  auto outcome = without_interpreter_lock([&] {
    EventIndex index;
    auto end = reader.scan(max_events, index);
    return std::pair(std::move(index), std::move(end));
  });
  if (auto* caught = std::get_if<std::exception_ptr>(&outcome)) {
    raise_unexpected(*caught);
    return nullptr;
  }
  auto& [index, end] = std::get<0>(outcome);
  if (!end) {
    raise_io_error(end.error(), object->path);
    return nullptr;
  }
  PyObject* byte_offsets = to_buffer(index.byte_offsets, "q");
  PyObject* value_counts = byte_offsets != nullptr ? to_buffer(index.value_counts, "q") : nullptr;
  PyObject* stop = value_counts != nullptr ? stop_tuple(*end) : nullptr;
  if (stop == nullptr) {
    Py_XDECREF(byte_offsets);
    Py_XDECREF(value_counts);
    return nullptr;
  }
  return Py_BuildValue("(NNN)", byte_offsets, value_counts, stop);
}

PyObject* reader_set_byte_limit(PyObject* self, PyObject* limit) {
  auto* object = reinterpret_cast<ReaderObject*>(self);
  std::uint64_t value = BlockInput::kNoLimit;
  if (limit != Py_None) {
    value = PyLong_AsUnsignedLongLong(limit);
    if (PyErr_Occurred()) return nullptr;
  }
  const ReaderUse use(object);
  if (!use) return nullptr;
  object->reader->set_byte_limit(value);
  Py_RETURN_NONE;
}

PyObject* reader_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->reader->offset());
}
PyObject* reader_event_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->reader->event_index());
}
PyObject* reader_channel_count(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<ReaderObject*>(self)->reader->layout().channel_count);
}

PyMethodDef reader_methods[] = {
    {"decode", reader_decode, METH_VARARGS,
     "decode(skip_events, max_events, max_bytes) -> (headers, values, offsets, stop)"},
    {"scan", reader_scan, METH_VARARGS, "scan(max_events) -> (byte_offsets, value_counts, stop)"},
    {"set_byte_limit", reader_set_byte_limit, METH_O, "set_byte_limit(limit | None): bytes from there on are unread"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"offset", reader_offset, nullptr, "file offset of the next event", nullptr},
    {"event_index", reader_event_index, nullptr, "index in the file of the next event", nullptr},
    {"channel_count", reader_channel_count, nullptr, "the file's channel count (1 for WD1)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>("Reader(fs_path, path, reader_type, channel_count, offset=0, event_index=0)")},
    {0, nullptr},
};
PyType_Spec reader_spec = {"tarnkit._bulk.Reader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, reader_slots};

PyMethodDef module_methods[] = {
    {"probe", probe, METH_VARARGS, "probe(fs_path, path, reader_type) -> (channel_count | None, damage | None)"},
    {"wd2_probe_extent", wd2_probe_extent, METH_O, "wd2_probe_extent(start: bytes) -> int | None"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  if (buffer_type == nullptr) {
    buffer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&buffer_spec));
    if (buffer_type == nullptr) return -1;
  }
  if (PyModule_AddObjectRef(module, "Buffer", reinterpret_cast<PyObject*>(buffer_type)) != 0) return -1;
  PyObject* reader_type = PyType_FromSpec(&reader_spec);
  if (reader_type == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "Reader", reader_type);
  Py_DECREF(reader_type);
  return added;
}

// The Buffer type is kept for the process, so one interpreter only.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tarnkit._bulk", "Bulk decoding for tarnkit (internal).", 0, module_methods, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarn::bulk

PyMODINIT_FUNC PyInit__bulk() { return PyModuleDef_Init(&tarn::bulk::module_definition); }
