// Event dictionaries: interned keys, fixed order, exact integer conversions, samples last.
#include "tarn_module/event_dict.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "python/process_values.hpp"
#include "python/python_error.hpp"
#include "python/sample_arrays.hpp"
#include "python/template_dict.hpp"

namespace tarn {
namespace {

using python::PyRef;
using python::PythonError;

/// The dictionary keys of both event formats, interned once per process.
struct EventKeys {
  PyObject* event_size;
  PyObject* board_id;
  PyObject* pattern;
  PyObject* board_channel;
  PyObject* event_counter;
  PyObject* timestamp;
  PyObject* samples;
  PyObject* sampling_period;
  PyObject* channels;
  PyObject* data;
};

/// What every event dictionary is made from: the interned keys and, per format, a template dict
/// that holds the format's keys in their order, each with the value None. A step copies the
/// template of its format and replaces the values, so the copy never grows its key table.
struct EventDictParts {
  EventKeys keys;
  /// Each format's keys in the order of its dictionaries (the order of its template).
  std::array<PyObject*, 7> wd1_order;
  std::array<PyObject*, 6> wd2_order;
  PyObject* wd1_template;
  PyObject* wd2_template;
  /// How each template's copies are filled, decided when the templates are made.
  python::CopyFill wd1_fill;
  python::CopyFill wd2_fill;
};

/// Made once per process on first need, under the rule of python/process_values.hpp: created when
/// the library is loaded and never released.
python::ProcessOnce<EventDictParts>& g_event_dict_parts = *new python::ProcessOnce<EventDictParts>();

// Slots of RepeatedInts, per format. Counters and timestamps change with every event: not kept.
enum Wd1Slot : std::size_t { kWd1EventSize, kWd1BoardId, kWd1Pattern, kWd1BoardChannel };
enum Wd2Slot : std::size_t { kWd2Samples, kWd2SamplingPeriod, kWd2Channels };
static_assert(kWd1BoardChannel < RepeatedInts::kSlots && kWd2Channels < RepeatedInts::kSlots);

Result<EventKeys, PythonError> intern_event_keys() {
  EventKeys keys{};
  const std::pair<PyObject**, const char*> names[] = {
      {&keys.event_size, "event_size"},       {&keys.board_id, "board_id"},
      {&keys.pattern, "pattern"},             {&keys.board_channel, "board_channel"},
      {&keys.event_counter, "event_counter"}, {&keys.timestamp, "timestamp"},
      {&keys.samples, "samples"},             {&keys.sampling_period, "sampling_period"},
      {&keys.channels, "channels"},           {&keys.data, "data"},
  };
  for (auto [slot, name] : names) {
    *slot = PyUnicode_InternFromString(name);
    if (*slot == nullptr) return python::fetch_python_error();
  }
  return keys;
}

// The order of `keys` here is the order in which Python iterates over every event dictionary.
Result<PyRef, PythonError> make_template(std::span<PyObject* const> keys) {
  TARN_TRY_ASSIGN(PyRef dict, python::checked(PyDict_New()));
  for (PyObject* key : keys) {
    if (PyDict_SetItem(dict.get(), key, Py_None) != 0) return python::fetch_python_error();
  }
  return dict;
}

Result<EventDictParts, PythonError> make_event_dict_parts() {
  TARN_TRY_ASSIGN(EventKeys interned, intern_event_keys());
  const EventKeys& k = interned;
  EventDictParts parts{
      .keys = k,
      .wd1_order = {k.event_size, k.board_id, k.pattern, k.board_channel, k.event_counter, k.timestamp, k.data},
      .wd2_order = {k.event_counter, k.timestamp, k.samples, k.sampling_period, k.channels, k.data},
      .wd1_template = nullptr,
      .wd2_template = nullptr,
      .wd1_fill = python::CopyFill::kSetItem,
      .wd2_fill = python::CopyFill::kSetItem,
  };
  TARN_TRY_ASSIGN(PyRef wd1, make_template(parts.wd1_order));
  TARN_TRY_ASSIGN(PyRef wd2, make_template(parts.wd2_order));
  // The templates never reach Python code: only copies of them do.
  parts.wd1_fill = python::copy_fill_of_template(wd1.get(), parts.wd1_order);
  parts.wd2_fill = python::copy_fill_of_template(wd2.get(), parts.wd2_order);
  parts.wd1_template = wd1.release();
  parts.wd2_template = wd2.release();
  return parts;
}

[[gnu::noinline, gnu::cold]] const EventDictParts& made_event_dict_parts() {
  auto made = g_event_dict_parts.get_or_init(make_event_dict_parts);
  if (!made) python::fault_with_python_error("failed to create the event dictionary keys", made.error());
  return *g_event_dict_parts.get();
}

// Twice on every event's path: one load and a test there, the making out of line.
inline const EventDictParts& event_dict_parts() {
  if (const EventDictParts* parts = g_event_dict_parts.get()) [[likely]] return *parts;
  return made_event_dict_parts();
}

}  // namespace

Result<void, PythonError> make_event_dict_parts_before_reading() {
  if (g_event_dict_parts.get() != nullptr) [[likely]] return {};
  TARN_TRY(g_event_dict_parts.check_not_reentered());
  static_cast<void>(event_dict_parts());
  return {};
}

namespace {

PyRef copy_template(PyObject* dict_template) {
  PyRef dict = PyRef::steal(PyDict_Copy(dict_template));
  if (!dict) python::fault_with_python_error("failed to create the event dictionary", python::fetch_python_error());
  return dict;
}

constexpr char kFillFailure[] = "failed to fill the event dictionary";

// Faults at once when a value could not be made, before any other Python call is made.
PyRef made(PyObject* value) {
  if (value == nullptr) python::fault_with_python_error(kFillFailure, python::fetch_python_error());
  return PyRef::steal(value);
}

// The copy of a copy keeps the process template's key table layout, so that template's CopyFill
// holds for it too (and fill_template_copy checks every dictionary's shape before using it).
PyRef copy_own_template(ReaderTemplate& own, PyObject* process_template) {
  if (!own.dict) [[unlikely]] own.dict = copy_template(process_template);
  return copy_template(own.dict.get());
}

}  // namespace

template <>
PyRef new_event_dict<Wd1Event>(ReaderTemplate& own) {
  return copy_own_template(own, event_dict_parts().wd1_template);
}

template <>
PyRef new_event_dict<Wd2Event>(ReaderTemplate& own) {
  return copy_own_template(own, event_dict_parts().wd2_template);
}

// The kept int is the common case, inline; a changed value makes its int out of line.
template <class Make>
PyObject* RepeatedInts::kept_or_made(std::size_t slot, std::uint64_t bits, Make make) {
  Slot& kept = slots_[slot];
  if (kept.object && kept.bits == bits) [[likely]] return kept.object.new_reference().release();
  return remade(kept, bits, make());
}

PyObject* RepeatedInts::remade(Slot& kept, std::uint64_t bits, PyObject* made) {
  kept.object = PyRef::steal(made);
  kept.bits = bits;
  return kept.object.new_reference().release();
}

PyObject* RepeatedInts::from_int32(std::size_t slot, std::int32_t value) {
  return kept_or_made(slot, static_cast<std::uint32_t>(value), [value] { return PyLong_FromLong(value); });
}

PyObject* RepeatedInts::from_uint64(std::size_t slot, std::uint64_t value) {
  return kept_or_made(slot, value, [value] { return PyLong_FromUnsignedLongLong(value); });
}

void fill_event_dict(PyObject* dict, Wd1Event&& event, RepeatedInts& ints) {
  PyRef values[] = {
      made(ints.from_int32(kWd1EventSize, event.event_size)),
      made(ints.from_int32(kWd1BoardId, event.board_id)),
      made(ints.from_int32(kWd1Pattern, event.pattern)),
      made(ints.from_int32(kWd1BoardChannel, event.board_channel)),
      made(PyLong_FromLong(event.event_counter)),
      made(PyLong_FromLong(event.timestamp)),
      python::make_sample_array(std::move(event.data)),
  };
  const EventDictParts& parts = event_dict_parts();
  python::fill_template_copy(dict, parts.wd1_order, values, parts.wd1_fill, kFillFailure);
}

void fill_event_dict(PyObject* dict, Wd2Event&& event, RepeatedInts& ints) {
  PyRef values[] = {
      made(PyLong_FromUnsignedLongLong(event.event_counter)),
      made(PyLong_FromUnsignedLongLong(event.timestamp)),
      made(ints.from_uint64(kWd2Samples, event.samples)),
      made(ints.from_uint64(kWd2SamplingPeriod, event.sampling_period)),
      made(ints.from_int32(kWd2Channels, event.channels)),
      python::make_sample_array(std::move(event.data)),
  };
  const EventDictParts& parts = event_dict_parts();
  python::fill_template_copy(dict, parts.wd2_order, values, parts.wd2_fill, kFillFailure);
}

}  // namespace tarn
