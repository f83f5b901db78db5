// EventReader: construction, iteration under a use counter, and release of the open file.
#include "tarn_module/event_reader.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "byte_input/byte_input.hpp"
#include "tarn_module/event_dict.hpp"
#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/critical_section.hpp"
#include "python/instances.hpp"
#include "python/io_errors.hpp"
#include "python/process_values.hpp"
#include "python/sample_arrays.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {
namespace {

using python::PyRef;
using python::PythonError;

/// The reader of one file, fixed at construction.
using ReaderKind = std::variant<Wd1Reader, Wd2Reader>;

/// An event read by a step that could not raise it (see step_setting_up), for the next step.
using PendingEvent = std::variant<std::monostate, Wd1Event, Wd2Event>;

/// The event record that a reader's read_event gives (Wd1Event, Wd2Event).
template <class Reader>
using EventOf = std::remove_pointer_t<decltype(std::declval<Reader&>().read_event().event())>;

constexpr std::string_view kNewPositional[] = {"path", "reader_type"};
constexpr python::ArgumentDescription kNewArguments{
    .class_name = "EventReader",
    .function_name = "__new__",
    .positional = kNewPositional,
    .positional_only = 0,
    .required_positional = 2,
    .keyword_only = {},
};

/* EventReader ---------------------------------------------------------------------------------- */

struct EventReaderObject {
  PyObject_HEAD
  ReaderKind reader;
  /// Ints of the last event's repeating header fields; released with the object.
  RepeatedInts repeated_ints;
  /// What its event dictionaries are copied from; released with the object.
  ReaderTemplate dict_template;
  /// Set once a step found the process's one-time set-ups done and no event pending: from then
  /// on a step only reads.
  bool set_up;
  PendingEvent pending;
  /// 0: free; -1: a __next__ is running; n > 0: n running __iter__ calls.
  std::atomic<std::int32_t> borrow_state;
};

/// Gives exclusive use back when a step ends, whichever way: result, quiet end or internal fault.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::atomic<std::int32_t>& state) noexcept : state_(state) {}
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  ~ExclusiveUse() { state_.store(0); }

 private:
  std::atomic<std::int32_t>& state_;
};

Result<EventReaderObject*, PythonError> as_event_reader(PyObject* object) {
  // Only reachable from C: the interpreter checks the type before it calls a slot.
  PyObject* const* cls = python::process_values().event_reader_class.get();
  auto* type = cls != nullptr ? reinterpret_cast<PyTypeObject*>(*cls) : nullptr;
  if (type == nullptr || (Py_TYPE(object) != type && !PyType_IsSubtype(Py_TYPE(object), type))) {
    return PythonError::deferred(PyExc_TypeError, python::conversion_failure_message(object, "EventReader"));
  }
  return reinterpret_cast<EventReaderObject*>(object);
}

Result<ReaderKind, PythonError> choose_reader(ByteInput input, std::string_view reader_type) {
  if (reader_type == "WD1") return ReaderKind(std::in_place_type<Wd1Reader>, std::move(input));
  if (reader_type == "WD2") {
    // On failure the probe has already closed the file. Unlike a failed open, a failed probe is
    // always plain OSError, whatever the error.
    auto probed = Wd2Reader::probe(std::move(input));
    if (!probed) {
      if (auto raised = python::signal_handler_exception(probed.error())) return std::move(*raised);
      return PythonError::deferred(PyExc_OSError, io_error_message(probed.error()));
    }
    return ReaderKind(std::in_place_type<Wd2Reader>, std::move(*probed));
  }
  { const ByteInput closed_now = std::move(input); }
  return PythonError::deferred(PyExc_ValueError,
                               "unknown reader type '" + std::string(reader_type) + "', expected 'WD1' or 'WD2'");
}

/// What a step gives when its read met no event: the exception of a signal handler that gave the
/// read up (Ctrl-C at a blocked read); otherwise, for no more events and any other I/O error alike,
/// a quiet end of the iteration, the error dropped.
template <class Outcome>
Result<PyRef, PythonError> end_of_step(const Outcome& outcome) {
  if (const IoError* error = outcome.error()) {
    if (auto raised = python::signal_handler_exception(*error)) return std::move(*raised);
  }
  return PyRef();
}

Result<PyRef, PythonError> create_instance(PyTypeObject* type, ReaderKind reader) {
  PyObject* self = python::allocate_instance(type);
  // On failure `reader` is released, closing the file, before the error is raised.
  if (self == nullptr) return python::fetch_python_error();
  auto* object = reinterpret_cast<EventReaderObject*>(self);
  new (&object->reader) ReaderKind(std::move(reader));
  new (&object->repeated_ints) RepeatedInts();
  new (&object->dict_template) ReaderTemplate();
  object->set_up = false;
  new (&object->pending) PendingEvent();
  new (&object->borrow_state) std::atomic<std::int32_t>(0);
  return PyRef::steal(self);
}

Result<PyRef, PythonError> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[kNewArguments.slot_count()] = {};
  TARN_TRY(python::bind_arguments(kNewArguments, args, kwargs, slots));
  // path before reader_type, and the file opened before reader_type is looked at: a missing
  // file is reported even when the format name is wrong too.
  TARN_TRY_ASSIGN(std::string_view path, python::str_argument(slots[0], "path"));
  TARN_TRY_ASSIGN(std::string_view reader_type, python::str_argument(slots[1], "reader_type"));
  // Blocking opens and reads (a FIFO, say) run the interpreter's signal handlers when interrupted.
  Result<ByteInput, IoError> input = ByteInput::open(path, python::run_signal_handlers);
  if (!input) return python::io_error_to_python_error(std::move(input).error());
  TARN_TRY_ASSIGN(ReaderKind reader, choose_reader(std::move(*input), reader_type));
  return create_instance(type, std::move(reader));
}

/// A step once everything is set up: one event read and turned into its dictionary.
Result<PyRef, PythonError> read_step(EventReaderObject& object) {
  return std::visit(
      [&object](auto& reader) -> Result<PyRef, PythonError> {
        // Made before reading: when the dictionary cannot be made, nothing has been consumed.
        PyRef dict = new_event_dict<EventOf<decltype(reader)>>(object.dict_template);
        auto outcome = reader.read_event();
        auto* event = outcome.event();
        if (event == nullptr) return end_of_step(outcome);
        fill_event_dict(dict.get(), std::move(*event), object.repeated_ints);
        return dict;
      },
      object.reader);
}

/// A one-time set-up that a step could not do, raised only once the step has read (see step_setting_up).
struct SetUpFailure {
  PythonError error;
  /// The message of the internal fault that a failed computation becomes; none for a re-entry
  /// refused with RuntimeError, which is raised as it is.
  const char* fault_message;
};

Result<PyRef, PythonError> raise_set_up_failure(SetUpFailure failure) {
  if (failure.fault_message != nullptr) python::fault_with_python_error(failure.fault_message, failure.error);
  return std::move(failure.error);
}

/// The process's one-time set-ups of a step: the dictionary keys, and NumPy's C-API table (NumPy's
/// import runs Python code, which may fail or come back into a step).
std::optional<SetUpFailure> set_up_before_reading() {
  if (auto made = make_event_dict_parts_before_reading(); !made) return SetUpFailure{std::move(made).error(), nullptr};
  auto& table = python::process_values().numpy_api_table;
  if (table.get() != nullptr) return std::nullopt;
  if (auto free = table.check_not_reentered(); !free) return SetUpFailure{std::move(free).error(), nullptr};
  if (auto loaded = python::numpy_api(); !loaded) return SetUpFailure{std::move(loaded).error(), python::kNumpyLoadFault};
  return std::nullopt;
}

/// The steps until the one-time set-ups are done. They come before the event is read, so that an
/// event is never read and then lost to a failed set-up. When a set-up fails, the step still
/// reads, since iteration does not raise for the data: at the end of the data (or on a read error)
/// it ends quietly, a damaged header raises its own fault; an event read is kept for the next step
/// and the set-up's failure is raised. A later step tries the set-ups again and, once they are
/// done, returns the kept event before it reads another.
Result<PyRef, PythonError> step_setting_up(EventReaderObject& object) {
  std::optional<SetUpFailure> failure = set_up_before_reading();
  if (object.pending.index() != 0) {
    if (failure) return raise_set_up_failure(std::move(*failure));
    object.set_up = true;
    PendingEvent pending = std::exchange(object.pending, PendingEvent());
    return std::visit(
        [&object]<class Event>(Event& event) -> Result<PyRef, PythonError> {
          if constexpr (std::is_same_v<Event, std::monostate>) {
            return PyRef();  // not reached: a pending event was checked for above
          } else {
            PyRef dict = new_event_dict<Event>(object.dict_template);
            fill_event_dict(dict.get(), std::move(event), object.repeated_ints);
            return dict;
          }
        },
        pending);
  }
  if (!failure) {
    object.set_up = true;
    return read_step(object);
  }
  return std::visit(
      [&](auto& reader) -> Result<PyRef, PythonError> {
        auto outcome = reader.read_event();
        auto* event = outcome.event();
        if (event == nullptr) return end_of_step(outcome);
        object.pending = std::move(*event);
        return raise_set_up_failure(std::move(*failure));
      },
      object.reader);
}

Result<PyRef, PythonError> next_event(PyObject* self) {
  TARN_TRY_ASSIGN(EventReaderObject* object, as_event_reader(self));
  std::atomic<std::int32_t>& borrow_state = object->borrow_state;
  std::int32_t free = 0;
  if (!borrow_state.compare_exchange_strong(free, -1)) {
    return PythonError::deferred(PyExc_RuntimeError, "Already borrowed");
  }
  const ExclusiveUse exclusive(borrow_state);
  if (!object->set_up) [[unlikely]] return step_setting_up(*object);
  return read_step(*object);
}

Result<PyRef, PythonError> iterate(PyObject* self) {
  TARN_TRY_ASSIGN(EventReaderObject* object, as_event_reader(self));
  std::atomic<std::int32_t>& borrow_state = object->borrow_state;
  std::int32_t current = borrow_state.load();
  do {
    if (current == -1) return PythonError::deferred(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!borrow_state.compare_exchange_weak(current, current + 1));
  PyRef same = PyRef::borrow(self);
  borrow_state.fetch_sub(1);
  return same;
}

PyObject* event_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return python::run_entry_point([&] { return construct(type, args, kwargs); });
}

PyObject* event_reader_iter(PyObject* self) {
  return python::run_entry_point([self] { return iterate(self); });
}

PyObject* event_reader_iternext(PyObject* self) {
  // Threads sharing a reader take its steps in turn without the interpreter lock too.
  return python::run_serialised(self, [self] { return python::run_entry_point([self] { return next_event(self); }); });
}

void event_reader_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    auto* object = reinterpret_cast<EventReaderObject*>(self);
    std::destroy_at(&object->reader);  // frees the buffer and closes the file, right now
    std::destroy_at(&object->repeated_ints);
    std::destroy_at(&object->dict_template);
    std::destroy_at(&object->pending);
    std::destroy_at(&object->borrow_state);
    python::free_instance(self);
  });
}

PyType_Slot event_reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(event_reader_new)},
    {Py_tp_iter, reinterpret_cast<void*>(event_reader_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(event_reader_iternext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_reader_dealloc)},
    // A text signature and an empty body: __text_signature__ "(path, reader_type)", __doc__ "".
    {Py_tp_doc, const_cast<char*>("EventReader(path, reader_type)\n--\n\n")},
    {0, nullptr},
};

// "builtins." makes the class report __module__ "builtins" and __qualname__ "EventReader".
// Immutable: Python code cannot replace __new__ (an instance made around the constructor would
// hold no reader) or any other attribute. Otherwise default flags: no subclasses, no cyclic GC (an
// EventReader refers to no Python object other than the kept ints, which cannot be part of a
// cycle), no instance dictionary, no weak references.
PyType_Spec event_reader_spec = {
    .name = "builtins.EventReader",
    .basicsize = static_cast<int>(sizeof(EventReaderObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = event_reader_slots,
};

}  // namespace

Result<PyObject*, PythonError> event_reader_class() {
  return python::process_values().event_reader_class.get_or_init([]() -> Result<PyObject*, PythonError> {
    PyObject* type = PyType_FromSpec(&event_reader_spec);
    if (type == nullptr) return python::fetch_python_error();
    return type;
  });
}

}  // namespace tarn
