// PythonError: raising, fetching, and rendering errors for messages.
#include "python/python_error.hpp"

#include <cstdio>

#include "internal_fault/internal_fault.hpp"
#include "python/process_values.hpp"

namespace tarn::python {
namespace {

// A dotted name that tells a reader of a traceback where the fault came from. It is deliberately
// not an attribute of `tarn`: code is not meant to catch it, only to see it.
constexpr const char* kFaultExceptionName = "tarn_runtime.InternalFault";
constexpr const char* kFaultExceptionDoc =
    "Raised when tarn's own code fails while called from Python.\n\n"
    "Its usual cause is damaged data, or a file read with the wrong format name: \"capacity overflow\"\n"
    "means an event header asks for an impossible payload length. Like\n"
    "SystemExit it derives from BaseException rather than Exception, so that `except Exception`\n"
    "does not swallow it: it usually propagates all the way up and makes the interpreter exit.";


// Rust-style quoting of a text for the debug description: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// repr() of an object as UTF-8, reporting and replacing a failure.
std::string repr_text(PyObject* object) {
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  if (!repr) {
    PyErr_WriteUnraisable(object);
    return "<unrepresentable object>";
  }
  return object_text(repr.get());
}

std::string traceback_text(PyObject* exception) {
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
  if (!traceback) return "None";
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback.get())) : PyRef();
  PyRef empty = lines ? PyRef::steal(PyUnicode_FromString("")) : PyRef();
  PyRef joined = empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  if (!joined) {
    PyErr_WriteUnraisable(traceback.get());
    return "<unformattable " + repr_text(traceback.get()) + ">";
  }
  return quoted(object_text(joined.get()));
}

}  // namespace

PyObject* PythonError::exception_class() const noexcept {
  if (auto* ready = std::get_if<Ready>(&state_)) return reinterpret_cast<PyObject*>(Py_TYPE(ready->exception.get()));
  return std::get<Deferred>(state_).exception_class.get();
}

PyObject* PythonError::ready_exception() const noexcept {
  auto* ready = std::get_if<Ready>(&state_);
  return ready != nullptr ? ready->exception.get() : nullptr;
}

const std::string& PythonError::deferred_message() const noexcept {
  static const std::string kNone;
  auto* deferred = std::get_if<Deferred>(&state_);
  return deferred != nullptr ? deferred->message : kNone;
}

PyRef PythonError::to_exception() && {
  if (auto* ready = std::get_if<Ready>(&state_)) return std::move(ready->exception);
  auto& deferred = std::get<Deferred>(state_);
  PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(deferred.message.data(),
                                                           static_cast<Py_ssize_t>(deferred.message.size())));
  if (!message) return PyRef();
  return PyRef::steal(PyObject_CallOneArg(deferred.exception_class.get(), message.get()));
}

void raise_python_error(PythonError error) noexcept {
  if (error.is_ready()) {
    PyErr_SetRaisedException(std::move(error).to_exception().release());
    return;
  }
  // A deferred error becomes an instance only now, with its message as the only argument.
  // PyErr_SetObject makes it and, like a raise statement, links the exception being handled (if
  // any) as its __context__.
  const std::string& text = error.deferred_message();
  PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (message) PyErr_SetObject(error.exception_class(), message.get());
}

namespace {

Result<PyObject*, PythonError> taken_error() {
  // Taken as it is: fetch_python_error would look for the class that is being made.
  if (PyObject* error = PyErr_GetRaisedException()) return PythonError::ready(PyRef::steal(error));
  return PythonError::deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
}

/// The fault class of the process. Both extension modules (tarn and tarnkit._bulk) link their own
/// copy of this layer, but a fault must be one class wherever it is raised or fetched back, so the
/// class is held once, in the interpreter's dictionary for extensions (out of reach of Python
/// code): whichever module comes first makes it, the other takes that one.
Result<PyObject*, PythonError> make_fault_exception_class() {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared != nullptr) {
    PyObject* existing = PyDict_GetItemString(shared, kFaultExceptionName);  // borrowed; kept by the dict
    if (existing != nullptr) return Py_NewRef(existing);
  }
  PyObject* type = PyErr_NewExceptionWithDoc(kFaultExceptionName, kFaultExceptionDoc, PyExc_BaseException, nullptr);
  if (type == nullptr) return taken_error();
  if (shared == nullptr) return type;
  // Set only if still absent: without the interpreter lock the other module may be making its own
  // at the same time, and the one stored first is the class of the process.
  PyRef key = PyRef::steal(PyUnicode_FromString(kFaultExceptionName));
  PyObject* stored = key ? PyDict_SetDefault(shared, key.get(), type) : nullptr;  // borrowed; kept by the dict
  if (stored == nullptr) {
    Py_DECREF(type);
    return taken_error();
  }
  Py_INCREF(stored);
  Py_DECREF(type);
  return stored;
}

}  // namespace

Result<void, PythonError> create_fault_exception_class() {
  TARN_TRY(process_values().fault_exception_class.get_or_init(make_fault_exception_class));
  return {};
}

PyObject* fault_exception_class() {
  auto created = process_values().fault_exception_class.get_or_init(make_fault_exception_class);
  if (!created) raise_internal_fault("Failed to initialize new exception type.");
  return *created;
}

PythonError fetch_python_error() {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) return PythonError::deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
  if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) == fault_exception_class()) {
    // Python code we called let one of our own faults out: carry on with that fault, reported once.
    std::string message = object_text(exception.get());
    std::fputs("tarn resumes an internal fault that it fetched back from Python\n", stderr);
    std::fputs("Python stack trace below:\n", stderr);
    // Python prints through its own stream; ours may buffer (Windows' C runtime does when standard
    // error is a pipe), so it is flushed first to keep the lines in order.
    std::fflush(stderr);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    resume_internal_fault(std::move(message));
  }
  return PythonError::ready(std::move(exception));
}

std::string conversion_failure_message(PyObject* object, std::string_view target) {
  std::string type_name = "<failed to extract type name>";
  PyRef qualified = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* utf8 = qualified ? PyUnicode_AsUTF8(qualified.get()) : nullptr;
  if (utf8 != nullptr) {
    type_name = utf8;
  } else {
    PyErr_Clear();
  }
  return "'" + type_name + "' object cannot be cast as '" + std::string(target) + "'";
}

Result<PyRef, PythonError> checked(PyObject* new_reference) {
  if (new_reference == nullptr) return fetch_python_error();
  return PyRef::steal(new_reference);
}

std::string object_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_WriteUnraisable(object);
    const char* name = nullptr;
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (type_name) name = PyUnicode_AsUTF8(type_name.get());
    if (name == nullptr) {
      PyErr_Clear();
      return "<unprintable object>";
    }
    return std::string("<unprintable ") + name + " object>";
  }
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, static_cast<size_t>(size));
  // Lone surrogates: pass them through as bytes, then decode leniently (each bad sequence -> U+FFFD).
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  PyRef lenient = bytes ? PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                            PyBytes_GET_SIZE(bytes.get()), "replace"))
                        : PyRef();
  const char* utf8 = lenient ? PyUnicode_AsUTF8AndSize(lenient.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

std::string debug_description(const PythonError& error) {
  PyObject* type = error.exception_class();
  if (PyObject* exception = error.ready_exception()) {
    return "PyErr { type: " + repr_text(type) + ", value: " + repr_text(exception) +
           ", traceback: " + traceback_text(exception) + " }";
  }
  // A deferred error has no instance yet; describe the one it would raise.
  PyRef instance = PythonError::deferred(type, error.deferred_message()).to_exception();
  std::string value;
  if (instance) {
    value = repr_text(instance.get());
  } else {
    PyErr_WriteUnraisable(type);
    value = quoted(error.deferred_message());
  }
  return "PyErr { type: " + repr_text(type) + ", value: " + value + ", traceback: None }";
}

[[noreturn]] void fault_with_python_error(std::string_view what, const PythonError& error, std::source_location where) {
  raise_internal_fault(std::string(what) + ": " + debug_description(error), where);
}

}  // namespace tarn::python
