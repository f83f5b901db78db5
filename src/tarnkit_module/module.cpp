// tarnkit._bulk: the bulk decoder of the reader core for the tarnkit package. Internal: the
// package's Python modules wrap every name here (tarnkit/_lowlevel.py documents them).
//
//   probe(fs_path: bytes, path, reader_type: str) -> (channel_count | None, damage | None)
//   Reader(fs_path: bytes, path, reader_type: str, channel_count: int, offset: int, event_index: int)
//     .decode(skip_events, max_events, max_bytes, threads=1, min_range_bytes=1 MiB)
//       -> (headers, values, offsets, stop)
//     offsets: a Buffer of int64, or an int when every event has that many values (none written)
//     .scan(max_events) -> (byte_offsets, value_counts, stop)
//     .set_byte_limit(limit | None); .offset; .event_index; .channel_count
//   stop = (reason, next_offset, trailing_bytes, damage); reason "end" | "events" | "bytes" | "damage"
//   damage = (event_index, byte_offset, reason text)
//   PushDecoder(path, reader_type)   events from bytes pushed in pieces (a pipe, a file object)
//     .push(data, max_events, max_bytes) -> stop | None; .finish(max_events, max_bytes) -> stop
//     .take() -> (headers, values, offsets); .offset; .event_index; .channel_count (None until settled)
//   read_many(fs_paths: tuple[bytes], paths: tuple, reader_type: str, threads, min_range_bytes,
//             decode_after_failure: bool) -> (headers, values, offsets, ends) | None
//     ends: per file (events, trailing_bytes, damage | None, OSError | None); None when a file
//     changed between its scan and its decode (the caller reads the files one by one instead)
//   wd2_probe_extent(start: bytes) -> int | None   (probe_extent.cpp; wrapped by tarnkit/_extent.py)
//   arrow_schema(fields), arrow_stream(fields) -> Arrow PyCapsules   (arrow_stream.cpp; wrapped by
//     EventTable.__arrow_c_schema__ and __arrow_c_stream__)
//
// Columns come back as Buffer objects (the buffer protocol over memory the core decoded into,
// freed when the last view goes); `path` is what errors name. The interpreter lock is released
// while files are read, and taken back for the signal handlers when a read is interrupted, so
// Ctrl-C ends a blocked read as it ends EventReader's, and every 10 ms while the calling thread
// waits for the threads of a threaded decode, which Ctrl-C then stops; a Reader refuses a second
// caller while one call runs. Every entry point runs through the boundary of the binding layer (python/boundary.hpp):
// no C++ exception reaches the interpreter, an allocation that fails is MemoryError and any other
// fault of the core is the internal-fault exception EventReader raises. Both types are immutable
// and only this module makes Buffers.
#define PY_SSIZE_T_CLEAN  // "y#" and "s#" take Py_ssize_t lengths (the default from CPython 3.13 on)
#include <Python.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "bulk/many_files.hpp"
#include "bulk/push_decoder.hpp"
#include "memory/core_allocator.hpp"
#include "python/boundary.hpp"
#include "python/instances.hpp"
#include "python/io_errors.hpp"
#include "python/python_error.hpp"
#include "tarnkit_module/arrow_stream.hpp"
#include "tarnkit_module/probe_extent.hpp"

namespace tarn::bulk {
namespace {

using python::PyRef;
using python::PythonError;

/* Errors and the interpreter lock ---------------------------------------------------------------- */

/// Runs `body` (returning Result<T, IoError>) with the interpreter lock released. Its I/O error
/// becomes the OSError naming `path`; an allocation that failed becomes MemoryError once the lock
/// is back; any other C++ exception is rethrown there, for the boundary.
template <class Body>
auto without_interpreter_lock(PyObject* path, Body&& body)
    -> Result<typename std::invoke_result_t<Body>::value_type, PythonError> {
  std::optional<std::invoke_result_t<Body>> done;
  std::exception_ptr caught;
  PyThreadState* state = PyEval_SaveThread();
  try {
    done.emplace(body());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending without the lock; nothing may touch the interpreter
  } catch (...) {
    caught = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (caught) {
    try {
      std::rethrow_exception(caught);
    } catch (const AllocationFault& fault) {
      return PythonError::deferred(PyExc_MemoryError, fault.message());
    } catch (const std::bad_alloc&) {
      return PythonError::deferred(PyExc_MemoryError, "memory allocation failed");
    }
  }
  if (!*done) return python::io_error_naming_file(std::move(*done).error(), path);
  return std::move(**done);
}

constexpr std::uint64_t kMaxThreads = 256;

/// The converter ("O&") of an event count or byte offset: an int from 0 to 2**64 - 1; anything
/// larger or negative is OverflowError, as for any C integer argument, never cut to 64 bits.
int to_count(PyObject* object, void* count) {
  PyRef number = PyRef::steal(PyNumber_Index(object));
  if (!number) return 0;
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return 0;
  *static_cast<std::uint64_t*>(count) = value;
  return 1;
}

Result<Format, PythonError> parse_format(const char* reader_type) {
  const std::string_view name(reader_type);
  if (name == "WD1") return Format::kWd1;
  if (name == "WD2") return Format::kWd2;
  return PythonError::deferred(PyExc_ValueError,
                               "unknown reader type '" + std::string(name) + "', expected 'WD1' or 'WD2'");
}

/// The arguments of an entry point, parsed; false with the parser's error taken over.
template <class... Targets>
Result<void, PythonError> parse_arguments(PyObject* args, const char* format, Targets... targets) {
  if (!PyArg_ParseTuple(args, format, targets...)) return python::fetch_python_error();
  return {};
}

Result<PyRef, PythonError> damage_tuple(const Damage& damage) {
  return python::checked(Py_BuildValue("(KKs#)", static_cast<unsigned long long>(damage.event_index),
                                       static_cast<unsigned long long>(damage.byte_offset), damage.reason.data(),
                                       static_cast<Py_ssize_t>(damage.reason.size())));
}

Result<PyRef, PythonError> stop_tuple(const DecodeEnd& end) {
  static constexpr const char* kReasons[] = {"end", "events", "bytes", "damage"};
  PyRef damage = PyRef::borrow(Py_None);
  if (end.damage) {
    TARN_TRY_ASSIGN(damage, damage_tuple(*end.damage));
  }
  return python::checked(Py_BuildValue("(sKKO)", kReasons[static_cast<int>(end.reason)],
                                       static_cast<unsigned long long>(end.next_offset),
                                       static_cast<unsigned long long>(end.trailing_bytes), damage.get()));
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
  python::run_release_slot([self] {
    Column::free_released(reinterpret_cast<BufferObject*>(self)->block);
    python::free_instance(self);
  });
}

PyType_Slot buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("Decoded column memory, exported through the buffer protocol.")},
    {0, nullptr},
};
// Only to_buffer makes one: a Buffer made any other way would export memory it never had.
PyType_Spec buffer_spec = {"tarnkit._bulk.Buffer", sizeof(BufferObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                           buffer_slots};
/// Made by the first module_exec of the process and kept; executions of the module in two threads
/// at once (possible without the interpreter lock) keep the first one stored.
std::atomic<PyTypeObject*> buffer_type{nullptr};

const char* format_of(std::size_t width, bool is_float, bool is_signed) {
  if (is_float) return "f";
  switch (width) {
    case 2: return is_signed ? "h" : "H";
    case 4: return is_signed ? "i" : "I";
    default: return is_signed ? "q" : "Q";
  }
}

/// Moves a column into a new Buffer; on failure the column's memory is freed with it.
Result<PyRef, PythonError> to_buffer(Column& column, const char* format) {
  const std::size_t count = column.size();
  const std::size_t width = column.width();
  Column::Released block = column.release();
  PyRef buffer = PyRef::steal(python::allocate_instance(buffer_type.load(std::memory_order_acquire)));
  if (!buffer) {
    Column::free_released(block);
    return python::fetch_python_error();
  }
  auto* object = reinterpret_cast<BufferObject*>(buffer.get());
  object->block = block;
  object->shape = static_cast<Py_ssize_t>(count);
  object->itemsize = static_cast<Py_ssize_t>(width);
  object->format = format;
  return buffer;
}

/// A batch's offsets: a Buffer of them, or in the uniform form the number of values of every event.
Result<PyRef, PythonError> offsets_of(EventBatch& batch) {
  if (batch.uniform) return python::checked(PyLong_FromSize_t(batch.width));
  return to_buffer(batch.offsets, "q");
}

/// Header columns in key order, with their signedness: WD1 all signed; WD2 u32 u64 u32 u64 i32.
Result<PyRef, PythonError> header_buffers(EventBatch& batch, Format format) {
  TARN_TRY_ASSIGN(PyRef tuple, python::checked(PyTuple_New(static_cast<Py_ssize_t>(batch.header_count))));
  for (std::size_t i = 0; i < batch.header_count; ++i) {
    const bool is_signed = format == Format::kWd1 || i == 4;
    TARN_TRY_ASSIGN(PyRef buffer, to_buffer(batch.headers[i], format_of(batch.headers[i].width(), false, is_signed)));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), buffer.release());
  }
  return tuple;
}

/* probe ------------------------------------------------------------------------------------------------ */

PyObject* probe(PyObject*, PyObject* args) {
  return python::run_entry_point([args]() -> Result<PyRef, PythonError> {
    const char* fs_path = nullptr;
    Py_ssize_t fs_path_size = 0;
    PyObject* path = nullptr;
    const char* reader_type = nullptr;
    TARN_TRY(parse_arguments(args, "y#Os:probe", &fs_path, &fs_path_size, &path, &reader_type));
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
    TARN_TRY_ASSIGN(auto probed, without_interpreter_lock(path, [&] {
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

/* Reader ------------------------------------------------------------------------------------------------ */

/// Where a Reader or PushDecoder stands after its last call, for the getters: another thread (a
/// progress display) may read them while a call runs without the interpreter lock, so they never
/// read the core object, which that call is moving on; they tell the position between calls.
struct Position {
  std::atomic<std::uint64_t> offset{0};
  std::atomic<std::uint64_t> event_index{0};
  std::atomic<int> channel_count{0};  // 0 until known: a WD2 stream before its probe settles it

  void publish(const BulkReader& reader) noexcept {
    publish(reader.offset(), reader.event_index(), reader.layout().channel_count);
  }
  void publish(const PushDecoder& decoder) noexcept {
    const auto& layout = decoder.layout();
    publish(decoder.offset(), decoder.event_index(), layout ? layout->channel_count : 0);
  }

 private:
  void publish(std::uint64_t at, std::uint64_t index, int channels) noexcept {
    offset.store(at, std::memory_order_relaxed);
    event_index.store(index, std::memory_order_relaxed);
    channel_count.store(channels, std::memory_order_relaxed);
  }
};

struct ReaderObject {
  PyObject_HEAD
  std::optional<BulkReader> reader;
  PyObject* path;
  std::atomic<bool> busy;
  Position position;
};

/// The object type that a pointer to one of its members belongs to.
template <auto member>
struct MemberOwner;
template <class Object, class Value, Value Object::*member>
struct MemberOwner<member> {
  using type = Object;
};
template <auto member>
using python_object_of = typename MemberOwner<member>::type;

/// Exclusive use of a Reader or PushDecoder for one call; a second caller meanwhile is refused,
/// nobody waits.
class ReaderUse {
 public:
  template <class Object>
  explicit ReaderUse(Object* reader) noexcept : busy_(reader->busy) {
    bool expected = false;
    taken_ = busy_.compare_exchange_strong(expected, true);
  }
  ReaderUse(const ReaderUse&) = delete;
  ReaderUse& operator=(const ReaderUse&) = delete;
  ~ReaderUse() {
    if (taken_) busy_.store(false);
  }
  Result<void, PythonError> check() const {
    if (taken_) return {};
    return PythonError::deferred(PyExc_RuntimeError, "this tarnkit reader is in use by another thread");
  }

 private:
  std::atomic<bool>& busy_;
  bool taken_;
};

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
    const Layout layout{format, format == Format::kWd1 ? 1 : channel_count};
    const std::string_view file(fs_path, static_cast<std::size_t>(fs_path_size));
    TARN_TRY_ASSIGN(BulkReader opened, without_interpreter_lock(path, [&] {
                      return BulkReader::open(file, layout, offset, event_index,
                                              python::run_signal_handlers_taking_lock);
                    }));
    PyRef self = PyRef::steal(python::allocate_instance(type));
    if (!self) return python::fetch_python_error();  // the file closes with `opened`
    auto* object = reinterpret_cast<ReaderObject*>(self.get());
    new (&object->reader) std::optional<BulkReader>(std::move(opened));
    object->path = Py_NewRef(path);
    new (&object->busy) std::atomic<bool>(false);
    new (&object->position) Position();
    object->position.publish(*object->reader);
    return self;
  });
}

void reader_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    auto* reader = reinterpret_cast<ReaderObject*>(self);
    std::destroy_at(&reader->reader);  // closes the file now
    Py_XDECREF(reader->path);
    python::free_instance(self);
  });
}

/// Runs `work` (Core& -> Result<T, IoError>) on the core object `member` of `self` (a Reader's
/// BulkReader, a PushDecoder's decoder), taken for the call, with the interpreter lock released.
template <auto member, class Work>
auto run_on(PyObject* self, Work&& work) {
  auto* object = reinterpret_cast<python_object_of<member>*>(self);
  const ReaderUse use(object);
  auto call = [&] { return work(*(object->*member)); };
  using Done = decltype(without_interpreter_lock(object->path, call));
  if (auto taken = use.check(); !taken) return Done(std::move(taken).error());
  Done done = without_interpreter_lock(object->path, call);
  object->position.publish(*(object->*member));  // also after a failure: the core says where it stopped
  return done;
}

template <class Work>
auto run_on_reader(PyObject* self, Work&& work) {
  return run_on<&ReaderObject::reader>(self, std::forward<Work>(work));
}

PyObject* reader_decode(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    DecodeRequest request{};
    Format format{};
    std::uint64_t threads = 1;
    TARN_TRY(parse_arguments(args, "O&O&O&|O&O&:decode", to_count, &request.skip_events, to_count,
                             &request.max_events, to_count, &request.max_bytes, to_count, &threads, to_count,
                             &request.min_range_bytes));
    if (threads == 0) return PythonError::deferred(PyExc_ValueError, "threads must be at least 1");
    // Far more threads than cores decode no faster; a count beyond this one is taken as it.
    request.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, kMaxThreads));
    TARN_TRY_ASSIGN(auto decoded, run_on_reader(self, [&](BulkReader& reader) -> Result<std::pair<EventBatch, DecodeEnd>, IoError> {
                      format = reader.layout().format;
                      EventBatch batch(reader.layout());
                      TARN_TRY_ASSIGN(const DecodeEnd end, reader.decode(request, batch));
                      return std::pair(std::move(batch), end);
                    }));
    auto& [batch, end] = decoded;
    TARN_TRY_ASSIGN(PyRef headers, header_buffers(batch, format));
    TARN_TRY_ASSIGN(PyRef values, to_buffer(batch.values, format == Format::kWd1 ? "H" : "f"));
    TARN_TRY_ASSIGN(PyRef offsets, offsets_of(batch));
    TARN_TRY_ASSIGN(PyRef stop, stop_tuple(end));
    return python::checked(Py_BuildValue("(OOOO)", headers.get(), values.get(), offsets.get(), stop.get()));
  });
}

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
    TARN_TRY_ASSIGN(PyRef byte_offsets, to_buffer(index.byte_offsets, "q"));
    TARN_TRY_ASSIGN(PyRef value_counts, to_buffer(index.value_counts, "q"));
    TARN_TRY_ASSIGN(PyRef stop, stop_tuple(end));
    return python::checked(Py_BuildValue("(OOO)", byte_offsets.get(), value_counts.get(), stop.get()));
  });
}

PyObject* reader_set_byte_limit(PyObject* self, PyObject* limit) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    std::uint64_t value = BlockInput::kNoLimit;
    if (limit != Py_None && to_count(limit, &value) == 0) return python::fetch_python_error();
    auto* object = reinterpret_cast<ReaderObject*>(self);
    const ReaderUse use(object);
    TARN_TRY(use.check());
    object->reader->set_byte_limit(value);
    return PyRef::borrow(Py_None);
  });
}

PyObject* reader_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->position.offset);
}
PyObject* reader_event_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ReaderObject*>(self)->position.event_index);
}
PyObject* reader_channel_count(PyObject* self, void*) {
  // Settled when the file opened, never changed: the core's own is safe to read.
  return PyLong_FromLong(reinterpret_cast<ReaderObject*>(self)->reader->layout().channel_count);
}

PyMethodDef reader_methods[] = {
    {"decode", reader_decode, METH_VARARGS,
     "decode(skip_events, max_events, max_bytes, threads=1, min_range_bytes=1 MiB) -> (headers, values, offsets, "
     "stop)"},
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
// Immutable: a Reader made other than by reader_new (a replaced __new__) would have no file to read.
PyType_Spec reader_spec = {"tarnkit._bulk.Reader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, reader_slots};

/* PushDecoder ------------------------------------------------------------------------------------------ */

struct PushObject {
  PyObject_HEAD
  std::optional<PushDecoder> decoder;
  PyObject* path;
  std::atomic<bool> busy;
  Position position;
};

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
    new (&object->busy) std::atomic<bool>(false);
    new (&object->position) Position();
    object->position.publish(*object->decoder);
    return self;
  });
}

void push_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    auto* object = reinterpret_cast<PushObject*>(self);
    std::destroy_at(&object->decoder);
    Py_XDECREF(object->path);
    python::free_instance(self);
  });
}

template <class Work>
auto run_on_decoder(PyObject* self, Work&& work) {
  return run_on<&PushObject::decoder>(self, std::forward<Work>(work));
}

Result<PyRef, PythonError> optional_stop_tuple(const std::optional<DecodeEnd>& end) {
  if (!end) return PyRef::borrow(Py_None);
  return stop_tuple(*end);
}

PyObject* push_push(PyObject* self, PyObject* args) {
  return python::run_entry_point([=]() -> Result<PyRef, PythonError> {
    Py_buffer view{};
    BatchLimits limits;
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
    TARN_TRY_ASSIGN(EventBatch batch, run_on_decoder(self, [&](PushDecoder& decoder) -> Result<EventBatch, IoError> {
                      return decoder.take_batch();
                    }));
    // A batch's columns tell its format: WD2's before its layout is settled are WD2's all the same.
    const bool wd1 = batch.header_count == kWd1FieldWidths.size();
    TARN_TRY_ASSIGN(PyRef headers, header_buffers(batch, wd1 ? Format::kWd1 : Format::kWd2));
    TARN_TRY_ASSIGN(PyRef values, to_buffer(batch.values, wd1 ? "H" : "f"));
    TARN_TRY_ASSIGN(PyRef offsets, offsets_of(batch));
    return python::checked(Py_BuildValue("(OOO)", headers.get(), values.get(), offsets.get()));
  });
}

PyObject* push_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PushObject*>(self)->position.offset);
}
PyObject* push_event_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PushObject*>(self)->position.event_index);
}
PyObject* push_channel_count(PyObject* self, void*) {
  const int channels = reinterpret_cast<PushObject*>(self)->position.channel_count;
  if (channels == 0) Py_RETURN_NONE;
  return PyLong_FromLong(channels);
}

PyMethodDef push_methods[] = {
    {"push", push_push, METH_VARARGS, "push(data, max_events, max_bytes) -> stop | None (None: more bytes wanted)"},
    {"finish", push_finish, METH_VARARGS, "finish(max_events, max_bytes) -> stop: the end of the stream"},
    {"take", push_take, METH_NOARGS, "take() -> (headers, values, offsets): the events decoded since the last take"},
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
    {Py_tp_doc, const_cast<char*>("PushDecoder(path, reader_type): events from bytes pushed in pieces")},
    {0, nullptr},
};
PyType_Spec push_spec = {"tarnkit._bulk.PushDecoder", sizeof(PushObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, push_slots};

/* read_many --------------------------------------------------------------------------------------------- */

Result<PyRef, PythonError> file_end_tuple(FileEnd& end, PyObject* path) {
  PyRef damage = PyRef::borrow(Py_None);
  if (end.damage) {
    TARN_TRY_ASSIGN(damage, damage_tuple(*end.damage));
  }
  PyRef error = PyRef::borrow(Py_None);
  if (end.error) {
    error = python::io_error_naming_file(std::move(*end.error), path).to_exception();
    if (!error) return python::fetch_python_error();
  }
  return python::checked(Py_BuildValue("(KKOO)", static_cast<unsigned long long>(end.events),
                                       static_cast<unsigned long long>(end.trailing_bytes), damage.get(), error.get()));
}

PyObject* read_many(PyObject*, PyObject* args) {
  return python::run_entry_point([args]() -> Result<PyRef, PythonError> {
    PyObject* fs_paths = nullptr;
    PyObject* paths = nullptr;
    const char* reader_type = nullptr;
    std::uint64_t threads = 1;
    ManyRequest request{};
    int decode_after_failure = 1;
    TARN_TRY(parse_arguments(args, "O!O!sO&O&p:read_many", &PyTuple_Type, &fs_paths, &PyTuple_Type, &paths,
                             &reader_type, to_count, &threads, to_count, &request.min_range_bytes,
                             &decode_after_failure));
    TARN_TRY_ASSIGN(const Format format, parse_format(reader_type));
    const Py_ssize_t count = PyTuple_GET_SIZE(fs_paths);
    if (PyTuple_GET_SIZE(paths) != count) {
      return PythonError::deferred(PyExc_ValueError, "read_many needs one shown path per file");
    }
    if (threads == 0) return PythonError::deferred(PyExc_ValueError, "threads must be at least 1");
    request.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, kMaxThreads));
    request.decode_after_failure = decode_after_failure != 0;
    request.on_interrupt = python::run_signal_handlers_taking_lock;
    // The path bytes stay alive in the argument tuple for the whole call.
    std::vector<std::string_view> files;
    files.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(PyTuple_GET_ITEM(fs_paths, i), &data, &size) != 0) return python::fetch_python_error();
      files.emplace_back(data, static_cast<std::size_t>(size));
    }
    EventBatch batch(Layout{format, 1});
    std::vector<FileEnd> ends;
    // No I/O error escapes decode_many (each file keeps its own), so the path named here is never used.
    TARN_TRY_ASSIGN(const ManyOutcome outcome, without_interpreter_lock(Py_None, [&]() -> Result<ManyOutcome, IoError> {
                      return decode_many(files, format, request, batch, ends);
                    }));
    // A signal handler that raised (Ctrl-C) ended the call: its exception, as a blocked read raises it.
    if (outcome == ManyOutcome::kInterrupted) return python::io_error_to_python_error(interrupted_error());
    if (outcome == ManyOutcome::kChanged) return PyRef::borrow(Py_None);
    TARN_TRY_ASSIGN(PyRef end_tuple, python::checked(PyTuple_New(count)));
    for (Py_ssize_t i = 0; i < count; ++i) {
      TARN_TRY_ASSIGN(PyRef end, file_end_tuple(ends[static_cast<std::size_t>(i)], PyTuple_GET_ITEM(paths, i)));
      PyTuple_SET_ITEM(end_tuple.get(), i, end.release());
    }
    TARN_TRY_ASSIGN(PyRef headers, header_buffers(batch, format));
    TARN_TRY_ASSIGN(PyRef values, to_buffer(batch.values, format == Format::kWd1 ? "H" : "f"));
    TARN_TRY_ASSIGN(PyRef offsets, offsets_of(batch));
    return python::checked(Py_BuildValue("(OOOO)", headers.get(), values.get(), offsets.get(), end_tuple.get()));
  });
}

PyMethodDef module_methods[] = {
    {"probe", probe, METH_VARARGS, "probe(fs_path, path, reader_type) -> (channel_count | None, damage | None)"},
    {"read_many", read_many, METH_VARARGS,
     "read_many(fs_paths, paths, reader_type, threads, min_range_bytes, decode_after_failure) -> (headers, values, "
     "offsets, ends) | None"},
    {"wd2_probe_extent", wd2_probe_extent, METH_O, "wd2_probe_extent(start: bytes) -> int | None"},
    {"arrow_schema", arrow_schema, METH_O, "arrow_schema(fields) -> PyCapsule 'arrow_schema'"},
    {"arrow_stream", arrow_stream, METH_O, "arrow_stream(fields) -> PyCapsule 'arrow_array_stream'"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  // Made now, while memory is there for it (the class is the one tarn raises: python_error.cpp).
  if (auto made = python::create_fault_exception_class(); !made) {
    python::raise_python_error(std::move(made).error());
    return -1;
  }
  PyTypeObject* buffer = buffer_type.load(std::memory_order_acquire);
  if (buffer == nullptr) {
    PyObject* made = PyType_FromSpec(&buffer_spec);
    if (made == nullptr) return -1;
    buffer = reinterpret_cast<PyTypeObject*>(made);
    PyTypeObject* first = nullptr;
    if (!buffer_type.compare_exchange_strong(first, buffer, std::memory_order_acq_rel, std::memory_order_acquire)) {
      Py_DECREF(made);  // another thread's stays
      buffer = first;
    }
  }
  if (PyModule_AddObjectRef(module, "Buffer", reinterpret_cast<PyObject*>(buffer)) != 0) return -1;
  for (auto [name, spec] : {std::pair{"Reader", &reader_spec}, std::pair{"PushDecoder", &push_spec}}) {
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) return -1;
    const int added = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    if (added != 0) return -1;
  }
  return 0;
}

// The Buffer type is kept for the process, so one interpreter only.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    // Safe without the interpreter lock: the Buffer type is stored once, by compare-and-swap, and a
    // Reader is taken by one call at a time through its atomic flag.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tarnkit._bulk", "Bulk decoding for tarnkit (internal).", 0, module_methods, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarn::bulk

PyMODINIT_FUNC PyInit__bulk() { return PyModuleDef_Init(&tarn::bulk::module_definition); }
