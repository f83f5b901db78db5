// Turning one decoded event into the dictionary that a step of the iteration returns.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "python/py_ref.hpp"
#include "python/python_error.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {

/// One EventReader's own copy of its format's per-process template, made at its first event; its
/// event dictionaries are copied from this one. A free-threaded CPython locks the dictionary that
/// PyDict_Copy copies: were every reader to copy the one per-process template, readers in different
/// threads would wait for each other at every event. Must be destroyed with the interpreter lock
/// held; used only by the step that has the reader to itself.
struct ReaderTemplate {
  python::PyRef dict;
};

/// A new dictionary for one event of type Event (Wd1Event or Wd2Event): the format's keys in
/// their fixed order, each with the value None until fill_event_dict replaces it. Copied from the
/// reader's own template, so the key table is copied whole rather than grown key by key.
/// Any failure is an internal fault.
template <class Event>
python::PyRef new_event_dict(ReaderTemplate& own);

/// Makes the per-process keys and templates unless they exist, so that a step can do it before it
/// reads its event. RuntimeError, with nothing made, when the calling thread is inside the making
/// already (a finalizer run by one of its allocations has started another step); any other failure
/// is an internal fault.
Result<void, python::PythonError> make_event_dict_parts_before_reading();
template <>
python::PyRef new_event_dict<Wd1Event>(ReaderTemplate& own);
template <>
python::PyRef new_event_dict<Wd2Event>(ReaderTemplate& own);

/// The int objects of the header fields whose value usually repeats from event to event (event
/// size, board, pattern, channel; sample count, sampling period, channels), kept by one
/// EventReader and handed out again while a field keeps its value, which saves making and freeing
/// an int per field and event. Ints are immutable and not tracked by the cyclic GC, so the reuse
/// shows only to `is`. Must be destroyed with the interpreter lock held.
class RepeatedInts {
 public:
  /// Fields are numbered per format; a reader reads one format only.
  static constexpr std::size_t kSlots = 4;

  /// A new reference to an int of `value`: the one kept in `slot` when it has that value, else a
  /// new one, which is kept from now on. Null with a Python error set when no int can be made.
  PyObject* from_int32(std::size_t slot, std::int32_t value);
  PyObject* from_uint64(std::size_t slot, std::uint64_t value);

 private:
  struct Slot {
    std::uint64_t bits = 0;
    python::PyRef object;
  };
  template <class Make>
  PyObject* kept_or_made(std::size_t slot, std::uint64_t bits, Make make);
  [[gnu::noinline]] static PyObject* remade(Slot& kept, std::uint64_t bits, PyObject* made);

  std::array<Slot, kSlots> slots_;
};

/// Sets the event's header values and then its samples as a NumPy array under "data" in `dict`,
/// made by new_event_dict for the same format, taking repeating header values from `ints`. Any
/// failure is an internal fault; the sample buffer is handed over in every case.
void fill_event_dict(PyObject* dict, Wd1Event&& event, RepeatedInts& ints);
void fill_event_dict(PyObject* dict, Wd2Event&& event, RepeatedInts& ints);

}  // namespace tarn
