// tarnkit._bulk.PushDecoder: the object struct, its slots, the slot array and the PyType_Spec.
#include "tarnkit_module/push_decoder.hpp"

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "bulk/push_decoder.hpp"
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

// The members after the header are built in place by push_new and destroyed by push_dealloc. path
// is handed to without_interpreter_lock on every call, calls makes calls take turns, and position
// is the only thing the getters read.
struct PushObject {
  PyObject_HEAD
  std::optional<PushDecoder> decoder;
  PyObject* path;
  CallLock calls;
  Position position;
};

// The format name is parsed before any instance is allocated, so a bad reader_type allocates
// nothing. The members are then constructed in the new instance's raw memory.
PyObject* push_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    static const char* keywords[] = {"path", "reader_type", nullptr};
    PyObject* path = nullptr;
    const char* reader_type = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os:PushDecoder", const_cast<char**>(keywords), &path,
                                     &reader_type)) {
      return python::fetch_python_error();
    }
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    PyRef self = PyRef::steal(python::allocate_instance(type));
    if (!self) return python::fetch_python_error();
    auto* object = reinterpret_cast<PushObject*>(self.get());
    new (&object->decoder) std::optional<PushDecoder>(std::in_place, format);
    object->path = Py_NewRef(path);
    new (&object->calls) CallLock();
    new (&object->position) Position();
    // Gives the getters the decoder's starting offset and event index, and channel_count 0 (shown
    // as None) unless the layout is already known.
    object->position.publish(*object->decoder);
    return self;
  });
}

// Tears down the members push_new built, then drops the path reference and frees the instance
// memory.
void push_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    auto* object = reinterpret_cast<PushObject*>(self);
    std::destroy_at(&object->decoder);
    std::destroy_at(&object->calls);
    Py_XDECREF(object->path);
    python::free_instance(self);
  });
}

// Every decoder call goes through run_on. It waits its turn on the call lock, runs without the
// interpreter lock, refuses a reentrant call from the same thread, and republishes the position
// even after a failure.
template <class Work>
auto run_on_decoder(PyObject* self, Work&& work) {
  return run_on<&PushObject::decoder>(self, std::forward<Work>(work));
}

// push gives no DecodeEnd when it stopped only because more bytes are wanted, and that case
// becomes Python None.
Result<PyRef, PythonError> optional_stop_tuple(const std::optional<DecodeEnd>& end) {
  if (!end) return PyRef::borrow(Py_None);
  return stop_tuple(*end);
}

PyObject* push_push(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    Py_buffer view{};
    BatchLimits limits;
    // The limits are counts converted by to_count. A failed parse returns before any view was
    // taken, so nothing needs releasing on that path.
    if (!PyArg_ParseTuple(args, "y*O&O&:push", &view, to_count, &limits.max_events, to_count, &limits.max_bytes)) {
      return python::fetch_python_error();
    }
    // The caller's bytes stay put while the lock is released: the view holds their buffer.
    struct ViewRelease {
      Py_buffer* view;
      ~ViewRelease() { PyBuffer_Release(view); }
    } release{&view};
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len));
    TARN_TRY_ASSIGN(const std::optional<DecodeEnd> stop,
                    run_on_decoder(self, [&](PushDecoder& decoder) { return decoder.push(bytes, limits); }));
    return optional_stop_tuple(stop);
  });
}

PyObject* push_finish(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    BatchLimits limits;
    TARN_TRY(parse_arguments(args, "O&O&:finish", to_count, &limits.max_events, to_count, &limits.max_bytes));
    TARN_TRY_ASSIGN(const DecodeEnd end, run_on_decoder(self, [&](PushDecoder& decoder) { return decoder.finish(limits); }));
    return stop_tuple(end);
  });
}

PyObject* push_take(PyObject* self, PyObject*) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    // The explicit Result return type gives run_on the Result<T, IoError> shape it expects from
    // its work.
    TARN_TRY_ASSIGN(EventBatch batch, run_on_decoder(self, [&](PushDecoder& decoder) -> Result<EventBatch, IoError> {
                      return decoder.take_batch();
                    }));
    // A batch's columns tell its format: WD2's before its layout is settled are WD2's all the same.
    const bool wd1 = batch.header_count == kWd1FieldWidths.size();
    // The buffer class comes from the state of the module that made this instance's type.
    return batch_tuple(module_state_of(Py_TYPE(self)).buffer_type, batch, wd1 ? Format::kWd1 : Format::kWd2);
  });
}

// The getters read only the published atomics, so another thread can poll them while a call moves
// the decoder without the interpreter lock. They show the position as of the last finished call.
PyObject* push_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PushObject*>(self)->position.offset);
}
PyObject* push_event_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PushObject*>(self)->position.event_index);
}
PyObject* push_channel_count(PyObject* self, void*) {
  const int channels = reinterpret_cast<PushObject*>(self)->position.channel_count;
  // 0 means the layout is not settled yet.
  if (channels == 0) Py_RETURN_NONE;
  return PyLong_FromLong(channels);
}

PyMethodDef push_methods[] = {
    {"push", push_push, METH_VARARGS, "push($self, data, max_events, max_bytes, /)\n--\n\n-> stop | None (None: more bytes wanted)"},
    {"finish", push_finish, METH_VARARGS, "finish($self, max_events, max_bytes, /)\n--\n\n-> stop: the end of the stream"},
    {"take", push_take, METH_NOARGS, "take($self, /)\n--\n\n-> (headers, values, offsets): the events decoded since the last take"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef push_getset[] = {
    {"offset", push_offset, nullptr, "stream offset of the next event", nullptr},
    {"event_index", push_event_index, nullptr, "index in the stream of the next event", nullptr},
    {"channel_count", push_channel_count, nullptr, "the stream's channel count, None until WD2's probe settles it",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot push_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(push_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(push_dealloc)},
    {Py_tp_methods, push_methods},
    {Py_tp_getset, push_getset},
    {Py_tp_doc, const_cast<char*>("PushDecoder(path, reader_type)\n--\n\nEvents from bytes pushed in pieces.")},
    {0, nullptr},
};

}  // namespace

// The basic size is sizeof(PushObject), the room the members constructed by push_new need.
PyType_Spec push_decoder_spec = {"tarnkit._bulk.PushDecoder", sizeof(PushObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, push_slots};

}  // namespace tarn::bulk
