// Event dictionaries: interned keys, fixed order, exact integer conversions, samples last.
#include "lib/event_dict.hpp"

#include "python/process_values.hpp"
#include "python/python_error.hpp"
#include "python/sample_arrays.hpp"

namespace tarn {
namespace {

using python::EventKeys;
using python::PyRef;
using python::PyResult;
using python::PythonError;

// All ten key strings are interned into a local struct, which is returned only when every one
// succeeded. Otherwise the Python error of the first failure is fetched and returned.
PyResult<EventKeys> intern_event_keys() {
  EventKeys keys{};
  // Pairing each EventKeys field with its text lets one loop fill every key.
  const std::pair<PyObject**, const char*> names[] = {
      {&keys.event_size, "event_size"},       {&keys.board_id, "board_id"},
      {&keys.pattern, "pattern"},             {&keys.board_channel, "board_channel"},
      {&keys.event_counter, "event_counter"}, {&keys.timestamp, "timestamp"},
      {&keys.samples, "samples"},             {&keys.sampling_period, "sampling_period"},
      {&keys.channels, "channels"},           {&keys.data, "data"},
  };
  for (auto [slot, name] : names) {
    // Kept for the life of the process, like every once-created value.
    *slot = PyUnicode_InternFromString(name);
    if (*slot == nullptr) return python::fetch_python_error();
  }
  return keys;
}

// get_or_init runs intern_event_keys at most once per process and stores the result. A stored
// failure becomes an internal fault, and the reference handed out points at the stored keys, not
// at the local copy.
const EventKeys& event_keys() {
  auto keys = python::process_values().event_keys.get_or_init(intern_event_keys);
  if (!keys) python::fault_with_python_error("failed to create the event dictionary keys", keys.error());
  return *python::process_values().event_keys.get();
}

// Steals `value`; a null value or a failed insertion is an internal fault naming the key.
void insert(PyObject* dict, PyObject* key, PyObject* value) {
  // The value is owned before the checks. PyDict_SetItem takes its own reference, so the one
  // handed in is dropped both on success and on failure.
  PyRef owned = PyRef::steal(value);
  if (!owned || PyDict_SetItem(dict, key, owned.get()) != 0) {
    python::fault_with_python_error("failed to fill the event dictionary", python::fetch_python_error());
  }
}

}  // namespace

// WD1 header fields go in as PyLong_FromLong values, with the samples inserted last under "data".
void fill_event_dict(PyObject* dict, Wd1Event&& event) {
  const EventKeys& keys = event_keys();
  insert(dict, keys.event_size, PyLong_FromLong(event.event_size));
  insert(dict, keys.board_id, PyLong_FromLong(event.board_id));
  insert(dict, keys.pattern, PyLong_FromLong(event.pattern));
  insert(dict, keys.board_channel, PyLong_FromLong(event.board_channel));
  insert(dict, keys.event_counter, PyLong_FromLong(event.event_counter));
  insert(dict, keys.timestamp, PyLong_FromLong(event.timestamp));
  // release passes the array's reference to insert, which takes ownership of it.
  insert(dict, keys.data, python::make_sample_array(std::move(event.data)).release());
}

void fill_event_dict(PyObject* dict, Wd2Event&& event) {
  const EventKeys& keys = event_keys();
  // The WD2 counters use PyLong_FromUnsignedLongLong, so the integer conversions are exact.
  insert(dict, keys.event_counter, PyLong_FromUnsignedLongLong(event.event_counter));
  insert(dict, keys.timestamp, PyLong_FromUnsignedLongLong(event.timestamp));
  insert(dict, keys.samples, PyLong_FromUnsignedLongLong(event.samples));
  insert(dict, keys.sampling_period, PyLong_FromUnsignedLongLong(event.sampling_period));
  insert(dict, keys.channels, PyLong_FromLong(event.channels));
  insert(dict, keys.data, python::make_sample_array(std::move(event.data)).release());
}

}  // namespace tarn
