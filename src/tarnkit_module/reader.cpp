// tarnkit._bulk.Reader: the object struct, its slots, the slot array and the PyType_Spec.
#include "tarnkit_module/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bulk/bulk_decoder.hpp"
#include "python/boundary.hpp"
#include "python/instances.hpp"
#include "tarnkit_module/buffer.hpp"
#include "tarnkit_module/call_values.hpp"
#include "tarnkit_module/module_state.hpp"
#include "tarnkit_module/reader_calls.hpp"

namespace tarn::bulk {
namespace {

using python::PyRef;
using python::PythonError;

// Laid out like PushObject. The members are constructed in reader_new and destroyed in
// reader_dealloc. path goes to without_interpreter_lock on every call, calls makes calls take
// turns, and position feeds the offset and event_index getters.
struct ReaderObject {
  PyObject_HEAD
  std::optional<BulkReader> reader;
  PyObject* path;
  CallLock calls;
  Position position;
};

// Requires a bytes fs_path, a path object, a format name and a channel count; the start offset and
// event index are optional counts. The file is opened without the interpreter lock before the
// instance is allocated, so a failed open leaves no half-built Reader.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    static const char* keywords[] = {"fs_path", "path", "reader_type", "channel_count", "offset", "event_index",
                                     nullptr};
    const char* fs_path = nullptr;
    Py_ssize_t fs_path_size = 0;
    PyObject* path = nullptr;
    const char* reader_type = nullptr;
    int channel_count = 1;
    std::uint64_t offset = 0;
    std::uint64_t event_index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#Osi|O&O&:Reader", const_cast<char**>(keywords), &fs_path,
                                     &fs_path_size, &path, &reader_type, &channel_count, to_count, &offset,
                                     to_count, &event_index)) {
      return python::fetch_python_error();
    }
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    // WD1 always gets one channel: a WD1 reader_type with channel_count=8 still opens with 1,
    // while WD2 takes the value as given.
    const Layout layout{format, format == Format::kWd1 ? 1 : channel_count};
    const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
    TARN_TRY_ASSIGN(BulkReader opened, without_interpreter_lock(path, [&] {
                      // Opening can block, so the signal hook lets Ctrl-C break it as it breaks a
                      // read.
                      return BulkReader::open(file, layout, offset, event_index,
                                              python::run_signal_handlers_taking_lock);
                    }));
    PyRef self = PyRef::steal(python::allocate_instance(type));
    if (!self) return python::fetch_python_error();  // the file closes with `opened`
    auto* object = reinterpret_cast<ReaderObject*>(self.get());
    // The opened reader is moved into the instance, which owns the file from here on.
    new (&object->reader) std::optional<BulkReader>(std::move(opened));
    object->path = Py_NewRef(path);
    new (&object->calls) CallLock();
    new (&object->position) Position();
    // The getters start at the offset and event index the reader reports right after opening.
    object->position.publish(*object->reader);
    return self;
  });
}

// Tears down what reader_new built, then drops the path reference and frees the instance memory.
void reader_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    auto* reader = reinterpret_cast<ReaderObject*>(self);
    std::destroy_at(&reader->reader);  // closes the file now
    std::destroy_at(&reader->calls);
    Py_XDECREF(reader->path);
    python::free_instance(self);
  });
}

template <class Work>
auto run_on_reader(PyObject* self, Work&& work) {
  return run_on<&ReaderObject::reader>(self, std::forward<Work>(work));
}

// Looks up the buffer class from the state of the module that made the Reader class.
PyTypeObject* buffer_type_of(PyObject* self) { return module_state_of(Py_TYPE(self)).buffer_type; }

// Takes skip_events, max_events and max_bytes, plus optional threads and min_range_bytes.
// threads=0 is refused and values above kMaxThreads are clamped. The batch is decoded under the
// call lock without the interpreter lock, then turned into column buffers and a stop tuple once
// the lock is back.
PyObject* reader_decode(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    DecodeRequest request{};
    Format format{};
    std::uint64_t threads = 1;
    TARN_TRY(parse_arguments(args, "O&O&O&|O&O&:decode", to_count, &request.skip_events, to_count,
                             &request.max_events, to_count, &request.max_bytes, to_count, &threads, to_count,
                             &request.min_range_bytes));
    if (threads == 0) return PythonError::deferred(PyExc_ValueError, "threads must be at least 1");
    request.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, kMaxThreads));
    TARN_TRY_ASSIGN(auto decoded, run_on_reader(self, [&](BulkReader& reader) -> Result<std::pair<EventBatch, DecodeEnd>, IoError> {
                      // Captured inside the call so that batch_tuple gets the format without
                      // touching the reader after the call lock is released.
                      format = reader.layout().format;
                      // The batch takes the reader's layout, so its columns fit the file's channel
                      // count.
                      EventBatch batch(reader.layout());
                      TARN_TRY_ASSIGN(const DecodeEnd end, reader.decode(request, batch));
                      return std::pair(std::move(batch), end);
                    }));
    auto& [batch, end] = decoded;
    TARN_TRY_ASSIGN(PyRef stop, stop_tuple(end));
    return batch_tuple(buffer_type_of(self), batch, format, stop.get());
  });
}

// Takes max_events. It builds an EventIndex of per-event byte offsets and value counts, hands each
// out as a buffer of struct format "q" (signed 64-bit), and puts the stop tuple last.
PyObject* reader_scan(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    std::uint64_t max_events = 0;
    TARN_TRY(parse_arguments(args, "O&:scan", to_count, &max_events));
    TARN_TRY_ASSIGN(auto scanned, run_on_reader(self, [&](BulkReader& reader) -> Result<std::pair<EventIndex, DecodeEnd>, IoError> {
                      EventIndex index;
                      TARN_TRY_ASSIGN(const DecodeEnd end, reader.scan(max_events, index));
                      return std::pair(std::move(index), end);
                    }));
    auto& [index, end] = scanned;
    PyTypeObject* buffer_type = buffer_type_of(self);
    TARN_TRY_ASSIGN(PyRef byte_offsets, to_buffer(buffer_type, index.byte_offsets, "q"));
    TARN_TRY_ASSIGN(PyRef value_counts, to_buffer(buffer_type, index.value_counts, "q"));
    TARN_TRY_ASSIGN(PyRef stop, stop_tuple(end));
    return python::checked(Py_BuildValue("(OOO)", byte_offsets.get(), value_counts.get(), stop.get()));
  });
}

// None restores BlockInput::kNoLimit; any other value must be a count. The change goes through
// run_on, so it waits for a running decode or scan instead of changing the limit mid-call.
PyObject* reader_set_byte_limit(PyObject* self, PyObject* limit) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    std::uint64_t value = BlockInput::kNoLimit;
    // to_count follows the converter convention, where 0 means failure with a Python error set.
    if (limit != Py_None && to_count(limit, &value) == 0) return python::fetch_python_error();
    TARN_TRY(run_on_reader(self, [&](BulkReader& reader) -> Result<bool, IoError> {
      reader.set_byte_limit(value);
      // The value carries no meaning; run_on only needs a Result to return.
      return true;
    }));
    return PyRef::borrow(Py_None);
  });
}

// Like PushDecoder's getters, these read only the published position, never the BulkReader that a
// running call may be moving.
PyObject* reader_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->position.offset);
}
PyObject* reader_event_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->position.event_index);
}
// Unlike PushDecoder's, this is never None, since reader_new fixes the layout, with 1 for WD1.
PyObject* reader_channel_count(PyObject* self, void*) {
  // Settled when the file opened, never changed: the core's own is safe to read.
  return PyLong_FromLong(reinterpret_cast<ReaderObject*>(self)->reader->layout().channel_count);
}

PyMethodDef reader_methods[] = {
    {"decode", reader_decode, METH_VARARGS,
     "decode($self, skip_events, max_events, max_bytes, threads=1, min_range_bytes=1048576, /)\n--\n\n"
     "-> (headers, values, offsets, stop)"},
    {"scan", reader_scan, METH_VARARGS, "scan($self, max_events, /)\n--\n\n-> (byte_offsets, value_counts, stop)"},
    {"set_byte_limit", reader_set_byte_limit, METH_O, "set_byte_limit($self, limit, /)\n--\n\nlimit | None: bytes from there on are unread"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"offset", reader_offset, nullptr, "file offset of the next event", nullptr},
    {"event_index", reader_event_index, nullptr, "index in the file of the next event", nullptr},
    {"channel_count", reader_channel_count, nullptr, "the file's channel count (1 for WD1)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new is reader_new, which constructs the members that the methods and reader_dealloc rely on.
PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>("Reader(fs_path, path, reader_type, channel_count, offset=0, event_index=0)\n--\n\n"
                                 "A file decoded from a byte offset on, its layout known.")},
    {0, nullptr},
};

}  // namespace

// Immutable: a Reader made other than by reader_new (a replaced __new__) would have no file to read.
PyType_Spec reader_spec = {"tarnkit._bulk.Reader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, reader_slots};

}  // namespace tarn::bulk
