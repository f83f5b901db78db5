// A program that embeds the interpreter, for what only an embedding application can do to the
// module: run Python code, finalize the interpreter and initialise it again, and make an
// allocation of the module's C++ code fail.
//
// Usage: embedded_interpreter SCRIPT [SCRIPT...]
// Each SCRIPT runs in an interpreter of its own: Py_Initialize, the script, Py_FinalizeEx. The exit
// status is 0 when every script ran without an exception, 1 otherwise.
//
// The scripts can import `allocation_failures`, whose fail_after(n) lets n more allocations of the
// global operator new through and fails the next one with std::bad_alloc (n < 0: none fails). The
// program replaces the global allocation functions and exports them (link with -rdynamic), so the
// extension module's C++ allocations come here too.
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations_before_failure{-1};

void* allocate(std::size_t size) {
  long remaining = g_allocations_before_failure.load();
  while (remaining >= 0 && !g_allocations_before_failure.compare_exchange_weak(remaining, remaining - 1)) {
  }
  if (remaining == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

PyObject* fail_after(PyObject*, PyObject* argument) {
  const long count = PyLong_AsLong(argument);
  if (count == -1 && PyErr_Occurred() != nullptr) return nullptr;
  g_allocations_before_failure.store(count);
  Py_RETURN_NONE;
}

PyMethodDef allocation_failure_methods[] = {
    {"fail_after", fail_after, METH_O, "fail_after(n): let n allocations of operator new through, fail the next"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef allocation_failure_module = {
    PyModuleDef_HEAD_INIT, "allocation_failures", nullptr, -1, allocation_failure_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_allocation_failures() { return PyModule_Create(&allocation_failure_module); }

}  // namespace

// Every form the extension may call, so that each block is made and freed by the same pair (a
// sanitizer's own operator new would not pair with std::free).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

int main(int argc, char** argv) {
  if (PyImport_AppendInittab("allocation_failures", init_allocation_failures) != 0) return 2;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    Py_Initialize();
    if (PyRun_SimpleString(argv[i]) != 0) status = 1;
    std::fflush(stdout);
    if (Py_FinalizeEx() != 0) status = 1;
  }
  return status;
}
