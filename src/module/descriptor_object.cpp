// Python class Descriptor: the F, X and Y parts of a packed code.
#include "descriptor/descriptor.hpp"
#include "module_types.hpp"
#include "value_object.hpp"

namespace quorvel::py {

namespace {

using D = Descriptor;

// unsigned_argument is given UINT8_MAX as its limit, so a value it accepts fits the narrowing cast
// without loss.
bool u8_argument(PyObject* object, const char* name, std::uint8_t& out) {
    std::uint64_t value = 0;
    if (!unsigned_argument(object, name, UINT8_MAX, value)) return false;
    out = static_cast<std::uint8_t>(value);
    return true;
}

// The three parts may be passed by position or by keyword. The || chain stops at the first part
// that fails conversion and returns null before any object is allocated.
PyObject* descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* given[3];
    if (!bind_tuple_arguments("Descriptor", args, kwargs, {"f", "x", "y"}, given)) return nullptr;
    Descriptor d;
    if (!u8_argument(given[0], "f", d.f) || !u8_argument(given[1], "x", d.x) ||
        !u8_argument(given[2], "y", d.y))
        return nullptr;
    // type is the class being called. The flags lack Py_TPFLAGS_BASETYPE, so this is always
    // Descriptor.
    return wrap_value(type, d);
}

// With METH_STATIC the first parameter is null, which is why it is unnamed. Any code up to
// UINT32_MAX is accepted, and split_code divides it into f, x and y.
PyObject* descriptor_from_fxy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[1];
    if (!bind_arguments("from_fxy", args, nargs, kwnames, {"code"}, given)) return nullptr;
    std::uint64_t code = 0;
    if (!unsigned_argument(given[0], "code", UINT32_MAX, code)) return nullptr;
    return wrap_value(module_types.descriptor, split_code(static_cast<std::uint32_t>(code)));
}

// The packed code is not stored. fxy() recomputes it from the three held parts on every read.
PyObject* descriptor_fxy(PyObject* self, void*) { return new_int(value_of<D>(self).fxy()); }

// The repr shows the packed code as text, not the separate f, x and y parts.
PyObject* descriptor_repr(PyObject* self) {
    return new_str("Descriptor(" + code_text(value_of<D>(self).fxy()) + ")");
}

PyGetSetDef descriptor_getset[] = {
    {"f", entry_point<get_field<D, &D::f>>, nullptr, nullptr, nullptr},
    {"x", entry_point<get_field<D, &D::x>>, nullptr, nullptr, nullptr},
    {"y", entry_point<get_field<D, &D::y>>, nullptr, nullptr, nullptr},
    {"fxy", entry_point<descriptor_fxy>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef descriptor_methods[] = {
    {"from_fxy", fastcall<descriptor_from_fxy>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_fxy(code)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike the record classes, this type sets tp_new and does not disallow instantiation, so Python
// can call Descriptor(f, x, y) directly.
PyType_Slot descriptor_slots[] = {
    {Py_tp_new, slot_entry<descriptor_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<D>)},
    {Py_tp_repr, slot_entry<descriptor_repr>()},
    {Py_tp_getset, descriptor_getset},
    {Py_tp_methods, descriptor_methods},
    {Py_tp_doc, const_cast<char*>("Descriptor(f, x, y)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// This type uses plain default flags, so it can be constructed from Python. It cannot be
// subclassed.
bool register_descriptor(PyObject* module) {
    module_types.descriptor = make_type(module, "Descriptor", sizeof(ValueObject<D>),
                                        Py_TPFLAGS_DEFAULT, descriptor_slots);
    return add_type(module, "Descriptor", module_types.descriptor);
}

}  // namespace quorvel::py
