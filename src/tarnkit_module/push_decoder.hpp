// tarnkit._bulk.PushDecoder: events from bytes pushed in pieces (a pipe, a file object, a download).
#pragma once

#include <Python.h>

namespace tarn::bulk {

/// The PushDecoder class's PyType_Spec, made into a class of the module when it executes.
extern PyType_Spec push_decoder_spec;

}  // namespace tarn::bulk
