// Counts, format names, stop and damage tuples of tarnkit._bulk.
#include "tarnkit_module/call_values.hpp"

#include <string>
#include <string_view>

#include "python/boundary.hpp"

namespace tarn::bulk {

using python::PyRef;
using python::PythonError;

// PyNumber_Index accepts any object that has __index__. The function returns 0 with an exception
// set, or 1 after storing the value.
int to_count(PyObject* object, void* count) {
  PyRef number = PyRef::steal(PyNumber_Index(object));
  if (!number) return 0;
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  // A result of 2**64 - 1 is a valid count, so the error is told apart from it only by
  // PyErr_Occurred.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return 0;
  *static_cast<std::uint64_t*>(count) = value;
  return 1;
}

Result<Format, PythonError> parse_format(const char* reader_type) {
  const std::string_view name(reader_type);
  // Matching is exact and case-sensitive, so "wd1" is rejected.
  if (name == "WD1") return Format::kWd1;
  if (name == "WD2") return Format::kWd2;
  return PythonError::deferred(PyExc_ValueError,
                               "unknown reader type '" + std::string(name) + "', expected 'WD1' or 'WD2'");
}

Result<PyRef, PythonError> damage_tuple(const Damage& damage) {
  // The "s#" format passes the reason together with its length, so the text needs no terminating
  // NUL.
  return python::checked(Py_BuildValue("(KKs#)", static_cast<unsigned long long>(damage.event_index),
                                       static_cast<unsigned long long>(damage.byte_offset), damage.reason.data(),
                                       static_cast<Py_ssize_t>(damage.reason.size())));
}

Result<PyRef, PythonError> stop_tuple(const DecodeEnd& end) {
  // This array is indexed by the numeric value of end.reason, so its order must follow that enum's
  // order.
  static constexpr const char* kReasons[] = {"end", "events", "bytes", "damage"};
  // The damage item stays None unless the end carries damage, in which case it is replaced by that
  // damage's tuple.
  PyRef damage = PyRef::borrow(Py_None);
  if (end.damage) {
    TARN_TRY_ASSIGN(damage, damage_tuple(*end.damage));
  }
  return python::checked(Py_BuildValue("(sKKO)", kReasons[static_cast<int>(end.reason)],
                                       static_cast<unsigned long long>(end.next_offset),
                                       static_cast<unsigned long long>(end.trailing_bytes), damage.get()));
}

}  // namespace tarn::bulk
