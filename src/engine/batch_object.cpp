/*
 * Defines a Python type whose instances hold a fixed row of object fields, each shown as a
 * read-only attribute. Python code cannot create one, so instances come only from new_batch, which
 * puts None in every field. set_batch_field then replaces one field at a time and takes over the
 * reference it is given. register_batch must run first, since new_batch allocates through the type
 * it stores.
 */
#include "batch_object.hpp"

#include <array>
#include <cstddef>

#include <structmember.h>

#include "array_object.hpp"

namespace quorvel::engine {

namespace {

constexpr std::size_t field_count = static_cast<std::size_t>(BatchField::count);

// Name i labels fields[i], so this list must keep BatchField's order.
constexpr std::array<const char*, field_count> batch_field_names = {
    "descriptor", "kind", "missing", "value", "raw", "element", "subset", "position",
    "kind_code", "key_code", "name_code", "text_code", "unit_code", "meaning_code", "context",
    "subset_starts", "text_rows", "text_of_rows", "texts", "elements",
    "kind_texts", "key_texts", "name_texts", "text_texts", "unit_texts", "meaning_texts",
    "message_numbers", "message_number_fields", "message_tail_bits_set", "message_headers", "message_has_header",
    "message_errors", "message_warnings", "header_fields",
};

struct BatchObject {
    PyObject_HEAD
    PyObject* fields[field_count];
};

PyTypeObject* batch_type = nullptr;

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

void batch_dealloc(PyObject* self) {
    for (PyObject*& field : as_batch(self)->fields) Py_CLEAR(field);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // A heap type is referenced by each instance, so that reference is dropped only after the
    // memory is freed.
    Py_DECREF(type);
}

// One read-only member per field, and the end of the list.
std::array<PyMemberDef, field_count + 1> batch_members() {
    std::array<PyMemberDef, field_count + 1> members{};
    // Field i lies i pointers past `fields`; for example, the third is at offsetof(BatchObject,
    // fields) + 2 * sizeof(PyObject*).
    for (std::size_t i = 0; i < field_count; ++i)
        members[i] = {batch_field_names[i], T_OBJECT_EX,
                      static_cast<Py_ssize_t>(offsetof(BatchObject, fields) + i * sizeof(PyObject*)), READONLY,
                      nullptr};
    return members;
}

// The type's members point into this array, so it must outlive the type.
std::array<PyMemberDef, field_count + 1> batch_member_list = batch_members();

PyType_Slot batch_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_members, batch_member_list.data()},
    {Py_tp_doc, const_cast<char*>("The value and message columns of one decode call.")},
    {0, nullptr},
};

}  // namespace

bool register_batch(PyObject* module) {
    PyType_Spec spec{"quorvel._engine.Batch", sizeof(BatchObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, batch_slots};
    batch_type = add_engine_type(module, spec, "Batch");
    return batch_type != nullptr;
}

PyObject* new_batch() {
    PyObject* self = batch_type->tp_alloc(batch_type, 0);
    if (self == nullptr) return nullptr;
    for (PyObject*& field : as_batch(self)->fields) field = Py_NewRef(Py_None);
    return self;
}

// Steals `value`. A null value, as a failed call returns, gives false and leaves the field
// unchanged.
bool set_batch_field(PyObject* batch, BatchField field, PyObject* value) {
    if (value == nullptr) return false;
    Py_SETREF(as_batch(batch)->fields[static_cast<std::size_t>(field)], value);
    return true;
}

}  // namespace quorvel::engine
