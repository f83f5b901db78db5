// Filling a dictionary copied from a template.
//
// Through the public API each value costs a PyDict_SetItem: a hash lookup, a version bump and
// the release of the template's value, about a third of all the work of one small event. On
// CPython 3.13 built with the interpreter lock, a dictionary that PyDict_Copy made from a
// template of string keys has its own combined key table, whose entries hold the keys in
// insertion order; nothing else can see the copy yet, so the values can be written straight into
// those entries. That layout is private to the interpreter's minor version: the direct path is
// compiled only against 3.13's own headers, used only when the running interpreter is 3.13 too.
// The template is checked once to hold exactly the keys in order, and every copy to have the
// expected shape (no split or shared table, no deleted entry) before anything is written; any
// other dictionary goes through PyDict_SetItem.
#include "python/template_dict.hpp"

#include <utility>

#include "internal_fault/internal_fault.hpp"
#include "python/python_error.hpp"

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    !defined(TARN_PUBLIC_DICT_API_ONLY) && __has_include(<internal/pycore_dict.h>)
#define TARN_FILL_ENTRIES_DIRECTLY 1
#define Py_BUILD_CORE 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <internal/pycore_dict.h>
#pragma GCC diagnostic pop
#undef Py_BUILD_CORE
#else
#define TARN_FILL_ENTRIES_DIRECTLY 0
#endif

namespace tarn::python {
namespace {

void set_items(PyObject* dict, std::span<PyObject* const> keys, std::span<PyRef> values, const char* failure) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PyRef value = std::move(values[i]);
    if (PyDict_SetItem(dict, keys[i], value.get()) != 0) fault_with_python_error(failure, fetch_python_error());
  }
}

#if TARN_FILL_ENTRIES_DIRECTLY

// Its own combined table of string keys, `count` entries, none deleted; null otherwise.
PyDictUnicodeEntry* own_entries(PyObject* dict, Py_ssize_t count) noexcept {
  if (!PyDict_CheckExact(dict)) return nullptr;
  auto* object = reinterpret_cast<PyDictObject*>(dict);
  PyDictKeysObject* table = object->ma_keys;
  if (object->ma_values != nullptr || table->dk_refcnt != 1 || table->dk_kind != DICT_KEYS_UNICODE ||
      table->dk_nentries != count || object->ma_used != count) {
    return nullptr;
  }
  return DK_UNICODE_ENTRIES(table);
}

// Whether the running interpreter is of the minor version this file was compiled against. Set
// when the library is loaded (the interpreter that loads it is the running one).
const bool g_fills_entries_directly = [] {
  constexpr unsigned long kMinorMask = 0xFFFF0000UL;
  return (Py_Version & kMinorMask) == (PY_VERSION_HEX & kMinorMask);
}();

#endif

}  // namespace

CopyFill copy_fill_of_template(PyObject* dict_template, std::span<PyObject* const> keys) noexcept {
#if TARN_FILL_ENTRIES_DIRECTLY
  if (!g_fills_entries_directly) return CopyFill::kSetItem;
  const PyDictUnicodeEntry* entries = own_entries(dict_template, static_cast<Py_ssize_t>(keys.size()));
  if (entries == nullptr) return CopyFill::kSetItem;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (entries[i].me_key != keys[i] || entries[i].me_value == nullptr) return CopyFill::kSetItem;
  }
  return CopyFill::kEntries;
#else
  static_cast<void>(dict_template);
  static_cast<void>(keys);
  return CopyFill::kSetItem;
#endif
}

void fill_template_copy(PyObject* dict, std::span<PyObject* const> keys, std::span<PyRef> values, CopyFill fill,
                        const char* failure) {
  if (keys.size() != values.size()) raise_internal_fault("event dictionary keys and values differ in number");
#if TARN_FILL_ENTRIES_DIRECTLY
  // A copy keeps its template's iteration order, and a table with as many entries as items has no
  // deleted entry: entry i of a copy in this shape holds the template's i-th key.
  if (fill == CopyFill::kEntries) {
    if (PyDictUnicodeEntry* entries = own_entries(dict, static_cast<Py_ssize_t>(keys.size()))) [[likely]] {
      bool holds_tracked_value = false;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject* value = values[i].release();
        holds_tracked_value = holds_tracked_value || (PyType_IS_GC(Py_TYPE(value)) && PyObject_GC_IsTracked(value) == 1);
        // The template's value goes last, as PyDict_SetItem would release it.
        const PyRef replaced = PyRef::steal(std::exchange(entries[i].me_value, value));
      }
      // The cyclic GC must see a dictionary that holds a tracked object, as after an insertion.
      if (holds_tracked_value && PyObject_GC_IsTracked(dict) == 0) PyObject_GC_Track(dict);
      return;
    }
  }
#else
  static_cast<void>(fill);
#endif
  set_items(dict, keys, values, failure);
}

}  // namespace tarn::python
