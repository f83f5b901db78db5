// tarnkit._bulk.Reader: a file decoded from a byte offset on, its layout known.
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// The Reader class's PyType_Spec, made into a class of the module when it executes.
extern PyType_Spec reader_spec;

}  // namespace tarn::bulk
