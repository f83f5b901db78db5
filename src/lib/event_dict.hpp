// Turning one decoded event into the dictionary that a step of the iteration returns.
#pragma once

#include <Python.h>

#include "python/py_ref.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {

/// A new dictionary for one event of type Event (Wd1Event or Wd2Event): the format's keys in
/// their fixed order, each with the value None until fill_event_dict replaces it. Made from a
/// per-process template, so the key table is copied whole rather than grown key by key.
/// Any failure is an internal fault.
template <class Event>
python::PyRef new_event_dict();
template <>
python::PyRef new_event_dict<Wd1Event>();
template <>
python::PyRef new_event_dict<Wd2Event>();

/// Sets the event's header values and then its samples as a NumPy array under "data" in `dict`,
/// made by new_event_dict for the same format. Any failure is an internal fault; the sample
/// buffer is handed over in every case.
void fill_event_dict(PyObject* dict, Wd1Event&& event);
void fill_event_dict(PyObject* dict, Wd2Event&& event);

}  // namespace tarn
