// The extension module tarn (filled in by the Python-facing layer).
#include <Python.h>

static PyModuleDef tarn_module = {PyModuleDef_HEAD_INIT, "tarn", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarn() { return PyModule_Create2(&tarn_module, 1013); }
