// Python objects that hold one core record by value, read-only from Python.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

template <class T>
struct ValueObject {
    PyObject_HEAD
    T value;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self)->value;
}

// Heap types hold a reference to their type, released here.
template <class T>
void value_dealloc(PyObject* self) {
    value_of<T>(self).~T();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
PyObject* wrap_value(PyTypeObject* type, T value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&value_of<T>(self)) T(std::move(value));
    return self;
}

inline PyObject* to_python(bool v) { return new_bool(v); }
inline PyObject* to_python(std::uint8_t v) { return new_int(v); }
inline PyObject* to_python(std::uint16_t v) { return new_int(v); }
inline PyObject* to_python(std::uint32_t v) { return new_int(v); }
inline PyObject* to_python(unsigned long v) { return new_int(v); }
inline PyObject* to_python(std::int32_t v) { return new_signed_int(v); }
inline PyObject* to_python(long v) { return new_signed_int(v); }
inline PyObject* to_python(const std::string& v) { return new_str(v); }
inline PyObject* to_python(const std::vector<std::uint32_t>& v) { return new_code_list(v); }

// A getter that converts one field of the held record on every read.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
    return to_python(value_of<T>(self).*Member);
}

// The type object of a class with the given slots; null with an exception on failure.
PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, unsigned flags,
                        PyType_Slot* slots);

// Adds a type to the module under its bare name; the module takes a reference.
bool add_type(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace quorvel::py
