// tarnkit._bulk.Buffer: the object struct, its slots, the slot array and the PyType_Spec, then the
// columns it is made from.
#include "tarnkit_module/buffer.hpp"

#include <cstddef>

#include "python/boundary.hpp"
#include "python/instances.hpp"

namespace tarn::bulk {

using python::PyRef;
using python::PythonError;

namespace {

// Holds a column's memory after the column gives it up. `shape` is the number of items and
// `itemsize` is the bytes per item. Both are Py_ssize_t so that their own addresses can serve as a
// view's one-element shape and strides arrays.
struct BufferObject {
  PyObject_HEAD
  Column::Released block;
  Py_ssize_t shape;
  Py_ssize_t itemsize;
  const char* format;
};

// Empty buffers still export an aligned, non-null address, which nobody reads.
alignas(8) std::byte empty_block[8];

// Every view takes a new reference to the Buffer, so the block stays alive until the last view is
// released and buffer_dealloc runs. Views are always writable and 1-D, and the call never fails.
int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<BufferObject*>(self);
  view->obj = Py_NewRef(self);
  view->buf = buffer->block.data != nullptr ? buffer->block.data : empty_block;
  // For example, 1000 items of 4 bytes give a len of 4000.
  view->len = buffer->shape * buffer->itemsize;
  view->readonly = 0;
  view->itemsize = buffer->itemsize;
  view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char*>(buffer->format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) != 0 ? &buffer->shape : nullptr;
  // PyBUF_STRIDES includes the PyBUF_ND bit, so all of its bits must be checked. The one stride
  // equals itemsize because the items are contiguous.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &buffer->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// The block is freed before the instance, because the block's handle lives inside the instance's
// memory.
void buffer_dealloc(PyObject* self) {
  python::run_release_slot([self] {
    Column::free_released(reinterpret_cast<BufferObject*>(self)->block);
    python::free_instance(self);
  });
}

PyType_Slot buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("Decoded column memory, exported through the buffer protocol.")},
    {0, nullptr},
};

}  // namespace

// Only to_buffer makes one: a Buffer made any other way would export memory it never had.
PyType_Spec buffer_spec = {"tarnkit._bulk.Buffer", sizeof(BufferObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                           buffer_slots};

namespace {

/// The struct-module format of a header column's items (integers of every width).
const char* header_format(std::size_t width, bool is_signed) {
  // A width of 2 maps to h/H and 4 maps to i/I; 8 and any other width fall through to q/Q.
  switch (width) {
    case 2: return is_signed ? "h" : "H";
    case 4: return is_signed ? "i" : "I";
    default: return is_signed ? "q" : "Q";
  }
}

}  // namespace

// The count and width are read before release() takes the memory out of the column. If the
// instance cannot be allocated, the released block is freed here, so the memory is never left
// without an owner.
Result<PyRef, PythonError> to_buffer(PyTypeObject* buffer_type, Column& column, const char* format) {
  const std::size_t count = column.size();
  const std::size_t width = column.width();
  Column::Released block = column.release();
  PyRef buffer = PyRef::steal(python::allocate_instance(buffer_type));
  if (!buffer) {
    Column::free_released(block);
    return python::fetch_python_error();
  }
  auto* object = reinterpret_cast<BufferObject*>(buffer.get());
  object->block = block;
  object->shape = static_cast<Py_ssize_t>(count);
  object->itemsize = static_cast<Py_ssize_t>(width);
  object->format = format;
  return buffer;
}

// In the uniform form the offsets column is left alone and only the shared width is returned, as
// an int.
Result<PyRef, PythonError> offsets_of(PyTypeObject* buffer_type, EventBatch& batch) {
  if (batch.uniform) return python::checked(PyLong_FromSize_t(batch.width));
  return to_buffer(buffer_type, batch.offsets, "q");
}

Result<PyRef, PythonError> header_buffers(PyTypeObject* buffer_type, EventBatch& batch, Format format) {
  TARN_TRY_ASSIGN(PyRef tuple, python::checked(PyTuple_New(static_cast<Py_ssize_t>(batch.header_count))));
  for (std::size_t i = 0; i < batch.header_count; ++i) {
    // WD1 headers are all signed. In WD2 only the fifth header (index 4) is signed.
    const bool is_signed = format == Format::kWd1 || i == 4;
    TARN_TRY_ASSIGN(PyRef buffer, to_buffer(buffer_type, batch.headers[i],
                                            header_format(batch.headers[i].width(), is_signed)));
    // PyTuple_SET_ITEM steals the reference, so the PyRef gives it up.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), buffer.release());
  }
  return tuple;
}

Result<PyRef, PythonError> batch_tuple(PyTypeObject* buffer_type, EventBatch& batch, Format format, PyObject* last) {
  TARN_TRY_ASSIGN(PyRef headers, header_buffers(buffer_type, batch, format));
  // WD1 values are exported as unsigned 16-bit integers and WD2 values as floats.
  TARN_TRY_ASSIGN(PyRef values, to_buffer(buffer_type, batch.values, format == Format::kWd1 ? "H" : "f"));
  TARN_TRY_ASSIGN(PyRef offsets, offsets_of(buffer_type, batch));
  // `last` is borrowed, and "O" adds the tuple's own reference to it.
  if (last == nullptr) return python::checked(Py_BuildValue("(OOO)", headers.get(), values.get(), offsets.get()));
  return python::checked(Py_BuildValue("(OOOO)", headers.get(), values.get(), offsets.get(), last));
}

}  // namespace tarn::bulk
