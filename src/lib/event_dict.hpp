// Turning one decoded event into the dictionary that a step of the iteration returns.
#pragma once

#include <Python.h>

#include "python/py_ref.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn {

/// Inserts the event's header values (in the format's fixed key order) and then its samples as a
/// NumPy array under "data" into `dict`, a fresh empty dict. Any failure is an internal fault;
/// the sample buffer is handed over in every case.
void fill_event_dict(PyObject* dict, Wd1Event&& event);
void fill_event_dict(PyObject* dict, Wd2Event&& event);

}  // namespace tarn
