/*
 * Defines the Python Array type, an object that owns an ArrayStorage and keeps a raw pointer,
 * length, item size and format into it. register_array builds the type from a spec and stores it
 * in array_type, which new_array needs before it can allocate. new_array takes over the storage,
 * and dealloc deletes it. getbuffer lends the data as one-dimensional writable memory, filling
 * format, shape and strides only when the consumer's flags ask for them.
 */
#include "array_object.hpp"

namespace quorvel::engine {

namespace {

// `data` points into `storage`'s memory, so it stays valid exactly as long as `storage` is alive.
struct ArrayObject {
    PyObject_HEAD
    ArrayStorage* storage;
    void* data;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    Py_ssize_t itemsize;
    const char* format;
};

PyTypeObject* array_type = nullptr;

ArrayObject* as_array(PyObject* self) { return reinterpret_cast<ArrayObject*>(self); }

void array_dealloc(PyObject* self) {
    // Each buffer view holds a reference to self through view->obj, so this runs only after every
    // view is released.
    delete as_array(self)->storage;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // Each instance of a heap type holds a reference to its type, which is dropped after the
    // memory is freed.
    Py_DECREF(type);
}

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ArrayObject* a = as_array(self);
    view->obj = Py_NewRef(self);
    view->buf = a->data;
    // For example, 10 doubles give 10 * 8 = 80 octets.
    view->len = a->shape[0] * a->itemsize;
    view->readonly = 0;
    view->itemsize = a->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(a->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? a->shape : nullptr;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so all of its bits must be set, not just any one of
    // them.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? a->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t array_length(PyObject* self) { return as_array(self)->shape[0]; }

PyType_Slot array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {Py_sq_length, reinterpret_cast<void*>(array_length)},
    {Py_tp_doc, const_cast<char*>("An array of decoded values that it owns alone; numpy.asarray reads it with its dtype.")},
    {0, nullptr},
};

}  // namespace

PyTypeObject* add_engine_type(PyObject* module, PyType_Spec& spec, const char* name) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return nullptr;
    // The module takes a reference; the one PyType_FromSpec gave stays with the caller for the process.
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) != 0) return nullptr;
    return type;
}

bool register_array(PyObject* module) {
    PyType_Spec spec{"quorvel._engine.Array", sizeof(ArrayObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, array_slots};
    array_type = add_engine_type(module, spec, "Array");
    return array_type != nullptr;
}

PyObject* new_array(std::unique_ptr<ArrayStorage> storage, void* data, std::size_t count,
                    std::size_t itemsize, const char* format) {
    // array_type is null until register_array has succeeded.
    PyObject* self = array_type->tp_alloc(array_type, 0);
    if (self == nullptr) return nullptr;
    ArrayObject* a = as_array(self);
    a->storage = storage.release();
    a->data = data;
    a->shape[0] = static_cast<Py_ssize_t>(count);
    a->itemsize = static_cast<Py_ssize_t>(itemsize);
    // The items are contiguous, so for doubles the stride equals the itemsize of 8.
    a->strides[0] = a->itemsize;
    a->format = format;
    return self;
}

}  // namespace quorvel::engine
