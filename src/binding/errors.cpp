/*
 * Turns core errors into ValueError objects worded by a chosen function, and raises them, OSError
 * or MemoryError; each raising function returns nullptr so callers can return its result.
 */
#include "binding/errors.hpp"

#include <string>

namespace quorvel::py {

PyRef to_py_err(BufrError error, ErrorWording wording) {
    const std::string text = wording(error);
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    // A failed str conversion leaves its own Python error set and yields an empty reference.
    if (!message) return PyRef();
    return PyRef(PyObject_CallOneArg(PyExc_ValueError, message.get()));
}

PyObject* raise(BufrError error, ErrorWording wording) {
    PyRef exception = to_py_err(std::move(error), wording);
    // When building the exception failed, the error from that failure stays set instead.
    if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

PyObject* raise_os_error(const std::string& text) {
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (message) PyErr_SetObject(PyExc_OSError, message.get());
    return nullptr;
}

PyObject* raise_memory_error() { return PyErr_NoMemory(); }

}  // namespace quorvel::py
