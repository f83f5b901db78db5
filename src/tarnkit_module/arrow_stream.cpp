// Arrow C stream export of a table's columns: one record batch whose buffers are the columns' own
// memory, kept alive through buffer views until the last Arrow struct over it is released.
#include "tarnkit_module/arrow_stream.hpp"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/boundary.hpp"
#include "python/py_ref.hpp"
#include "python/python_error.hpp"

// The Arrow C data and C stream interfaces. They are an ABI, so every producer declares them itself,
// under these exact guards, as the Arrow format prescribes.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

namespace tarn::bulk {
namespace {

using python::PyRef;
using python::PythonError;

/* Owning Arrow structs ------------------------------------------------------------------------------ */

/// Deletes a struct we allocated, releasing it first unless a consumer released it or moved it out
/// (either leaves `release` null).
struct ReleaseAndDelete {
  template <class Struct>
  void operator()(Struct* exported) const noexcept {
    if (exported->release != nullptr) exported->release(exported);
    delete exported;
  }
};
using OwnedSchema = std::unique_ptr<ArrowSchema, ReleaseAndDelete>;
using OwnedArray = std::unique_ptr<ArrowArray, ReleaseAndDelete>;
using OwnedStream = std::unique_ptr<ArrowArrayStream, ReleaseAndDelete>;

/// The release callback of every struct made here: its private data owns all it points to, its
/// children included, each of which has its own release (a consumer may move a child out first).
template <class Struct, class Node>
void release_node(Struct* exported) noexcept {
  delete static_cast<Node*>(exported->private_data);
  exported->release = nullptr;
}

/* The exported memory ------------------------------------------------------------------------------- */

/// One column as Arrow sees it: its format (the items' for a list), and its buffers.
struct Field {
  std::string name;
  std::string format;
  bool is_list = false;
  const void* data = nullptr;     // the values, or a list's items
  const void* offsets = nullptr;  // a list's int64 offsets
  std::int64_t item_count = 0;    // a list's items
};

/// The columns of one export and the buffer views that keep their memory; shared by the stream
/// and every array it hands out. A consumer may drop the last of them on any thread, so the views
/// are given back with the interpreter lock taken there.
class Exported {
 public:
  Exported() = default;
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;
  ~Exported() {
    if (views_.empty()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
    PyGILState_Release(state);
  }

  /// A view of `object` as a 1-D C-contiguous buffer, kept until the export ends.
  Result<const Py_buffer*, PythonError> view(PyObject* object, const std::string& name) {
    // Taken in place, so that no allocation can fail between taking the view and keeping it; a
    // deque, so that the views taken before stay where they are.
    Py_buffer& view = views_.emplace_back();
    if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      views_.pop_back();
      return python::fetch_python_error();
    }
    if (view.ndim != 1) {
      return PythonError::deferred(PyExc_ValueError, "column '" + name + "' is not one-dimensional");
    }
    return &view;
  }

  std::vector<Field> fields;
  std::int64_t rows = 0;

 private:
  std::deque<Py_buffer> views_;
};

/// The Arrow format of a buffer's items (native byte order): integers and floats; empty for others.
std::string arrow_format(const Py_buffer& view) {
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
  if (format.size() != 1) return {};
  const char kind = format[0];
  const bool is_signed = std::string_view("bhilq").contains(kind);
  const bool is_unsigned = std::string_view("BHILQ").contains(kind);
  const bool is_float = std::string_view("efd").contains(kind);
  switch (view.itemsize) {
    case 1: return is_signed ? "c" : is_unsigned ? "C" : "";
    case 2: return is_signed ? "s" : is_unsigned ? "S" : is_float ? "e" : "";
    case 4: return is_signed ? "i" : is_unsigned ? "I" : is_float ? "f" : "";
    case 8: return is_signed ? "l" : is_unsigned ? "L" : is_float ? "g" : "";
    default: return {};
  }
}

Result<std::string, PythonError> column_format(const Py_buffer& view, const std::string& name) {
  std::string format = arrow_format(view);
  if (format.empty()) {
    return PythonError::deferred(PyExc_TypeError, "column '" + name + "' has items of buffer format '" +
                                                      (view.format != nullptr ? view.format : "B") +
                                                      "', not an integer or float type Arrow takes");
  }
  return format;
}

/// A list column: the items, and offsets that stay inside them, so that no consumer reads past.
Result<void, PythonError> add_list(Exported& exported, Field& field, PyObject* values, PyObject* offsets,
                                   std::int64_t& rows) {
  TARN_TRY_ASSIGN(const Py_buffer* items, exported.view(values, field.name));
  TARN_TRY_ASSIGN(field.format, column_format(*items, field.name));
  TARN_TRY_ASSIGN(const Py_buffer* starts, exported.view(offsets, field.name));
  if (arrow_format(*starts) != "l" || starts->len == 0) {
    return PythonError::deferred(PyExc_TypeError, "the offsets of column '" + field.name + "' are not int64, one more than rows");
  }
  field.item_count = items->len / items->itemsize;
  const auto* bounds = static_cast<const std::int64_t*>(starts->buf);
  rows = starts->len / starts->itemsize - 1;
  for (std::int64_t row = 0; row < rows; ++row) {
    if (bounds[row] > bounds[row + 1]) {
      return PythonError::deferred(PyExc_ValueError, "the offsets of column '" + field.name + "' decrease at row " + std::to_string(row));
    }
  }
  if (bounds[0] < 0 || bounds[rows] > field.item_count) {
    return PythonError::deferred(PyExc_ValueError, "the offsets of column '" + field.name + "' reach outside its " +
                                                       std::to_string(field.item_count) + " values");
  }
  field.is_list = true;
  field.data = items->buf;
  field.offsets = starts->buf;
  return {};
}

/// The columns of `fields` (see arrow_stream.hpp), with views of their memory taken.
Result<std::shared_ptr<Exported>, PythonError> export_fields(PyObject* fields) {
  auto exported = std::make_shared<Exported>();
  PyRef sequence = PyRef::steal(PySequence_Fast(fields, "fields must be a sequence of (name, column) pairs"));
  if (!sequence) return python::fetch_python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  exported->fields.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    PyObject* name = nullptr;
    PyObject* column = nullptr;
    if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "UO", &name, &column)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "fields must be a sequence of (name, column) pairs");
      return python::fetch_python_error();
    }
    Py_ssize_t name_size = 0;
    const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_size);
    if (name_text == nullptr) return python::fetch_python_error();
    Field& field = exported->fields.emplace_back();
    field.name.assign(name_text, static_cast<std::size_t>(name_size));
    std::int64_t rows = 0;
    PyObject* values = nullptr;
    PyObject* offsets = nullptr;
    if (PyTuple_Check(column) && PyArg_ParseTuple(column, "OO", &values, &offsets)) {
      TARN_TRY(add_list(*exported, field, values, offsets, rows));
    } else {
      PyErr_Clear();
      TARN_TRY_ASSIGN(const Py_buffer* view, exported->view(column, field.name));
      TARN_TRY_ASSIGN(field.format, column_format(*view, field.name));
      field.data = view->buf;
      rows = view->len / view->itemsize;
    }
    if (i > 0 && rows != exported->rows) {
      return PythonError::deferred(PyExc_ValueError, "column '" + field.name + "' has " + std::to_string(rows) +
                                                         " rows, the first has " + std::to_string(exported->rows));
    }
    exported->rows = rows;
  }
  return exported;
}

/* Schemas ----------------------------------------------------------------------------------------------- */

struct SchemaNode {
  std::string format;
  std::string name;
  std::vector<OwnedSchema> owned;
  std::vector<ArrowSchema*> children;
};

/// A schema of the given format and name; non-nullable, as the columns have no nulls.
OwnedSchema make_schema(std::string format, std::string name, std::vector<OwnedSchema> children = {}) {
  auto node = std::make_unique<SchemaNode>();
  node->format = std::move(format);
  node->name = std::move(name);
  node->owned = std::move(children);
  for (OwnedSchema& child : node->owned) node->children.push_back(child.get());
  OwnedSchema schema(new ArrowSchema{});
  schema->format = node->format.c_str();
  schema->name = node->name.c_str();
  schema->n_children = static_cast<std::int64_t>(node->children.size());
  schema->children = node->children.data();
  schema->private_data = node.release();
  schema->release = release_node<ArrowSchema, SchemaNode>;
  return schema;
}

/// The struct type of the batch: one child per field, a list's items named "item" as Arrow names them.
OwnedSchema batch_schema(const Exported& exported) {
  std::vector<OwnedSchema> children;
  for (const Field& field : exported.fields) {
    if (field.is_list) {
      std::vector<OwnedSchema> item;
      item.push_back(make_schema(field.format, "item"));
      children.push_back(make_schema("+L", field.name, std::move(item)));
    } else {
      children.push_back(make_schema(field.format, field.name));
    }
  }
  return make_schema("+s", "", std::move(children));
}

/* Arrays ------------------------------------------------------------------------------------------------- */

struct ArrayNode {
  std::shared_ptr<const Exported> memory;
  const void* buffers[2] = {nullptr, nullptr};  // no validity bitmap: nothing is null
  std::vector<OwnedArray> owned;
  std::vector<ArrowArray*> children;
};

OwnedArray make_array(const std::shared_ptr<const Exported>& memory, std::int64_t length, int n_buffers,
                      const void* data, std::vector<OwnedArray> children = {}) {
  auto node = std::make_unique<ArrayNode>();
  node->memory = memory;
  node->buffers[1] = data;
  node->owned = std::move(children);
  for (OwnedArray& child : node->owned) node->children.push_back(child.get());
  OwnedArray array(new ArrowArray{});
  array->length = length;
  array->n_buffers = n_buffers;
  array->buffers = node->buffers;
  array->n_children = static_cast<std::int64_t>(node->children.size());
  array->children = node->children.data();
  array->private_data = node.release();
  array->release = release_node<ArrowArray, ArrayNode>;
  return array;
}

OwnedArray batch_array(const std::shared_ptr<const Exported>& memory) {
  std::vector<OwnedArray> children;
  for (const Field& field : memory->fields) {
    if (field.is_list) {
      std::vector<OwnedArray> items;
      items.push_back(make_array(memory, field.item_count, 2, field.data));
      children.push_back(make_array(memory, memory->rows, 2, field.offsets, std::move(items)));
    } else {
      children.push_back(make_array(memory, memory->rows, 2, field.data));
    }
  }
  return make_array(memory, memory->rows, 1, nullptr, std::move(children));
}

/* The stream ------------------------------------------------------------------------------------------- */

struct StreamNode {
  std::shared_ptr<const Exported> memory;
  bool batch_given = false;
  const char* last_error = nullptr;
};

// The callbacks may run on any thread, without the interpreter lock: they touch no Python object.

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  try {
    OwnedSchema schema = batch_schema(*static_cast<StreamNode*>(stream->private_data)->memory);
    *out = *schema;  // moved: the copy in `out` now owns the node
    schema->release = nullptr;
    return 0;
  } catch (const std::bad_alloc&) {
    static_cast<StreamNode*>(stream->private_data)->last_error = "out of memory for the Arrow schema";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* node = static_cast<StreamNode*>(stream->private_data);
  if (node->batch_given) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    OwnedArray array = batch_array(node->memory);
    *out = *array;
    array->release = nullptr;
    node->batch_given = true;
    return 0;
  } catch (const std::bad_alloc&) {
    node->last_error = "out of memory for the Arrow record batch";
    return ENOMEM;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  return static_cast<StreamNode*>(stream->private_data)->last_error;
}

/* Capsules ---------------------------------------------------------------------------------------------- */

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kStreamCapsule = "arrow_array_stream";

/// The destructor of a capsule: releases what no consumer took over, and frees the struct itself.
template <class Owned>
void drop_capsule(PyObject* capsule) {
  using Struct = typename Owned::element_type;
  const char* name = std::is_same_v<Struct, ArrowSchema> ? kSchemaCapsule : kStreamCapsule;
  const Owned exported(static_cast<Struct*>(PyCapsule_GetPointer(capsule, name)));
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(capsule);
}

template <class Owned>
Result<PyRef, PythonError> to_capsule(Owned exported) {
  using Struct = typename Owned::element_type;
  const char* name = std::is_same_v<Struct, ArrowSchema> ? kSchemaCapsule : kStreamCapsule;
  TARN_TRY_ASSIGN(PyRef capsule, python::checked(PyCapsule_New(exported.get(), name, drop_capsule<Owned>)));
  (void)exported.release();  // the capsule's now
  return capsule;
}

}  // namespace

PyObject* arrow_schema(PyObject*, PyObject* fields) {
  return python::run_entry_point([fields]() -> Result<PyRef, PythonError> {
    TARN_TRY_ASSIGN(std::shared_ptr<Exported> exported, export_fields(fields));
    return to_capsule(batch_schema(*exported));
  });
}

PyObject* arrow_stream(PyObject*, PyObject* fields) {
  return python::run_entry_point([fields]() -> Result<PyRef, PythonError> {
    TARN_TRY_ASSIGN(std::shared_ptr<Exported> exported, export_fields(fields));
    OwnedStream stream(new ArrowArrayStream{});
    stream->get_schema = stream_get_schema;
    stream->get_next = stream_get_next;
    stream->get_last_error = stream_get_last_error;
    stream->private_data = new StreamNode{std::move(exported)};
    stream->release = release_node<ArrowArrayStream, StreamNode>;
    return to_capsule(std::move(stream));
  });
}

}  // namespace tarn::bulk
