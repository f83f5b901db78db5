// Sample arrays: NumPy's C-API table, the SampleBufferOwner type, and arrays over event samples.
#include "python/sample_arrays.hpp"

#include <atomic>
#include <cstddef>
#include <source_location>
#include <string>

#include "internal_fault/internal_fault.hpp"
#include "python/boundary.hpp"
#include "python/instances.hpp"

namespace tarn::python {
namespace {

// NumPy's C API, declared here rather than taken from NumPy's headers, so that one build works
// with NumPy 1 and 2. The table indices and type numbers are the ones NumPy publishes for both.
using npy_intp = Py_ssize_t;

constexpr int kNpyUshort = 4;
constexpr int kNpyFloat = 11;
constexpr int kNpyArrayWriteable = 0x0400;

constexpr std::size_t kArrayTypeEntry = 2;
constexpr std::size_t kDescrFromTypeEntry = 45;
constexpr std::size_t kNewFromDescrEntry = 94;
constexpr std::size_t kSetBaseObjectEntry = 282;

using DescrFromType = PyObject* (*)(int type_number);
using NewFromDescr = PyObject* (*)(PyTypeObject* subtype, PyObject* descr, int nd, npy_intp* dims,
                                   npy_intp* strides, void* data, int flags, PyObject* obj);
using SetBaseObject = int (*)(PyObject* array, PyObject* base);

template <class Function>
Function table_function(NumpyApiTable table, std::size_t entry) noexcept {
  return reinterpret_cast<Function>(table[entry]);
}

// NumPy 2 moved its core package from numpy.core to numpy._core; the table lives in its multiarray module.
constexpr const char* kNumpy2Multiarray = "numpy._core.multiarray";
constexpr const char* kNumpy1Multiarray = "numpy.core.multiarray";

Result<PyRef, PythonError> import_module(const char* name) {
  TARN_TRY_ASSIGN(PyRef text, checked(PyUnicode_FromString(name)));
  return checked(PyImport_Import(text.get()));
}

Result<PyRef, PythonError> attribute(const PyRef& object, const char* name) {
  return checked(PyObject_GetAttrString(object.get(), name));
}

// NumPy's major version says which multiarray module holds the table. NumpyVersion parses every
// version text NumPy itself ships.
Result<const char*, PythonError> find_multiarray_module_name() {
  TARN_TRY_ASSIGN(PyRef numpy, import_module("numpy"));
  TARN_TRY_ASSIGN(PyRef version, attribute(numpy, "__version__"));
  TARN_TRY_ASSIGN(PyRef numpy_lib, import_module("numpy.lib"));
  TARN_TRY_ASSIGN(PyRef version_class, attribute(numpy_lib, "NumpyVersion"));
  TARN_TRY_ASSIGN(PyRef parsed, checked(PyObject_CallOneArg(version_class.get(), version.get())));
  TARN_TRY_ASSIGN(PyRef major_object, attribute(parsed, "major"));
  long major = PyLong_AsLong(major_object.get());
  if (major == -1 && PyErr_Occurred() != nullptr) return fetch_python_error();
  if (major < 0 || major > 255) {
    return PythonError::deferred(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return major >= 2 ? kNumpy2Multiarray : kNumpy1Multiarray;
}

Result<NumpyApiTable, PythonError> load_numpy_api() {
  TARN_TRY_ASSIGN(const char* multiarray_name,
                  process_values().numpy_multiarray_module_name.get_or_init(find_multiarray_module_name));
  TARN_TRY_ASSIGN(PyRef multiarray, import_module(multiarray_name));
  TARN_TRY_ASSIGN(PyRef capsule, attribute(multiarray, "_ARRAY_API"));
  // By identity: a capsule subclass could hand out anything as its pointer.
  if (Py_TYPE(capsule.get()) != &PyCapsule_Type) {
    return PythonError::deferred(PyExc_TypeError, conversion_failure_message(capsule.get(), "PyCapsule"));
  }
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) return fetch_python_error();
  // The table lives as long as the capsule: one reference is kept for good, so later NumPy
  // reloads cannot pull it from under the arrays.
  static_cast<void>(capsule.release());
  return static_cast<NumpyApiTable>(table);
}

// ---- SampleBufferOwner ----------------------------------------------------------------------

struct SampleBufferOwner {
  PyObject_HEAD
  /// The samples' memory from the core allocator, freed with the owner; null for an empty buffer.
  void* block;
};

void sample_buffer_owner_dealloc(PyObject* self) {
  run_release_slot([self] {
    // An empty event's owner has no block: no call at all, as for every small event.
    if (void* block = reinterpret_cast<SampleBufferOwner*>(self)->block) free_bytes(block);
    free_instance(self);
  });
}

constexpr char kSampleBufferOwnerDoc[] =
    "Utility type that keeps a buffer safely on the Python heap for the NumPy arrays that view it.";

PyType_Slot sample_buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sample_buffer_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>(kSampleBufferOwnerDoc)},
    {0, nullptr},
};

// No tp_new: only this file makes instances, and immutable, so that Python code cannot give it a
// __new__ either (an owner made that way would free a buffer it never had). Not a base type, and
// without GC: it refers to no Python object.
PyType_Spec sample_buffer_owner_spec = {
    "builtins.SampleBufferOwner",
    sizeof(SampleBufferOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    sample_buffer_owner_slots,
};

[[gnu::noinline, gnu::cold]] PyTypeObject* created_sample_buffer_owner_type() {
  std::atomic<PyObject*>& stored = process_values().sample_buffer_owner_type;
  PyRef created = PyRef::steal(PyType_FromSpec(&sample_buffer_owner_spec));
  if (!created) {
    raise_python_error(fetch_python_error());
    PyErr_WriteUnraisable(nullptr);
    raise_internal_fault("failed to create type object for `SampleBufferOwner`");
  }
  PyObject* first = nullptr;
  if (stored.compare_exchange_strong(first, created.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(created.release());
  }
  // Another thread stored its type while ours was being made; theirs stays, ours is dropped.
  return reinterpret_cast<PyTypeObject*>(first);
}

// Once per event: one load and a test inline, the making out of line.
inline PyTypeObject* sample_buffer_owner_type() {
  PyObject* type = process_values().sample_buffer_owner_type.load(std::memory_order_acquire);
  if (type != nullptr) [[likely]] return reinterpret_cast<PyTypeObject*>(type);
  return created_sample_buffer_owner_type();
}

// ---- arrays ---------------------------------------------------------------------------------

template <class T>
struct Element;
template <>
struct Element<std::uint16_t> {
  static constexpr int kTypeNumber = kNpyUshort;
};
template <>
struct Element<float> {
  static constexpr int kTypeNumber = kNpyFloat;
};
static_assert(sizeof(float) == 4, "WD2 samples are IEEE-754 binary32");

// NumPy left its error pending; it goes to standard error before the fault report.
[[noreturn]] void python_api_call_failed(std::source_location where = std::source_location::current()) {
  PyErr_Print();
  raise_internal_fault("Python API call failed", where);
}

[[gnu::noinline, gnu::cold]] NumpyApiTable numpy_api_or_fault() {
  Result<NumpyApiTable, PythonError> table = numpy_api();
  if (!table) fault_with_python_error(kNumpyLoadFault, table.error());
  return *table;
}

// A step loads the table before it reads (tarn_module/event_reader.cpp), so on every event's path
// it is one acquire load and a test, inline; the loading stays out of line.
inline NumpyApiTable loaded_numpy_api() {
  if (const NumpyApiTable* stored = process_values().numpy_api_table.get()) [[likely]] return *stored;
  return numpy_api_or_fault();
}

template <class T>
PyRef make_array(SampleBuffer<T> samples) {
  // The owner takes the buffer over; from here on, dropping the owner frees it.
  PyRef owner = PyRef::steal(allocate_instance(sample_buffer_owner_type()));
  if (!owner) {
    { SampleBuffer<T> dropped = std::move(samples); }
    fault_with_python_error("Failed to create slice container", fetch_python_error());
  }
  typename SampleBuffer<T>::Parts parts = samples.release();
  reinterpret_cast<SampleBufferOwner*>(owner.get())->block = parts.capacity > 0 ? parts.data : nullptr;

  // The table and the element type's descriptor.
  const NumpyApiTable table = loaded_numpy_api();
  auto* array_type = static_cast<PyTypeObject*>(table[kArrayTypeEntry]);
  PyObject* descr = table_function<DescrFromType>(table, kDescrFromTypeEntry)(Element<T>::kTypeNumber);
  if (descr == nullptr) python_api_call_failed();

  // The array over the buffer; the call consumes the descriptor reference, even on failure.
  // NumPy works out contiguity and alignment by itself; OWNDATA stays clear.
  npy_intp dims[1] = {static_cast<npy_intp>(parts.count)};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  PyRef array = PyRef::steal(table_function<NewFromDescr>(table, kNewFromDescrEntry)(
      array_type, descr, 1, dims, strides, parts.data, kNpyArrayWriteable, nullptr));
  if (!array) python_api_call_failed();

  // The array takes the owner reference over. This cannot fail for a fresh array and a
  // non-null base, so the status is not looked at.
  static_cast<void>(table_function<SetBaseObject>(table, kSetBaseObjectEntry)(array.get(), owner.release()));
  return array;
}

}  // namespace

Result<NumpyApiTable, PythonError> numpy_api() { return process_values().numpy_api_table.get_or_init(load_numpy_api); }

PyRef make_sample_array(SampleBuffer<std::uint16_t> samples) { return make_array(std::move(samples)); }
PyRef make_sample_array(SampleBuffer<float> samples) { return make_array(std::move(samples)); }

}  // namespace tarn::python
