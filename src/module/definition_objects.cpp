// Python classes ElementDefinition and SequenceDefinition: copies of table entries.
#include "module_types.hpp"
#include "tables/text_fields.hpp"
#include "value_object.hpp"

namespace quorvel::py {

namespace {

using E = ElementDefinition;
using S = SequenceDefinition;

// The repr shows only the code (through code_text) and the quoted name. The other six fields of
// the entry are left out. An example of the form is ElementDefinition(<code text>, name=<quoted
// name>).
PyObject* element_repr(PyObject* self) {
    const E& e = value_of<E>(self);
    return new_str("ElementDefinition(" + code_text(e.code) + ", name=" + quoted_form(e.name) + ")");
}

PyObject* sequence_repr(PyObject* self) {
    const S& s = value_of<S>(self);
    // The code goes through code_text, but the members are written as plain decimal numbers with
    // std::to_string. A sequence with no members prints as members=[].
    std::string text = "SequenceDefinition(" + code_text(s.code) + ", members=[";
    for (std::size_t i = 0; i < s.members.size(); ++i) {
        // The separator goes only before the second and later members, so the list has no comma at
        // either end.
        if (i > 0) text += ", ";
        text += std::to_string(s.members[i]);
    }
    return new_str(text + "])");
}

// Each entry's setter slot is null, so every attribute is read-only from Python. The getter
// converts the field again on each read.
#define QV_FIELD(T, name) {#name, entry_point<get_field<T, &T::name>>, nullptr, nullptr, nullptr}
PyGetSetDef element_getset[] = {
    QV_FIELD(E, code), QV_FIELD(E, abbreviation), QV_FIELD(E, element_type), QV_FIELD(E, name),
    QV_FIELD(E, unit), QV_FIELD(E, scale), QV_FIELD(E, reference), QV_FIELD(E, width),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef sequence_getset[] = {
    QV_FIELD(S, code), QV_FIELD(S, members),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef QV_FIELD

PyType_Slot element_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<E>)},
    {Py_tp_repr, slot_entry<element_repr>()},
    {Py_tp_getset, element_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Slot sequence_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<S>)},
    {Py_tp_repr, slot_entry<sequence_repr>()},
    {Py_tp_getset, sequence_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// With DISALLOW_INSTANTIATION, calling either class from Python raises TypeError. Objects are made
// from C++ through new_element_object and new_sequence_object.
constexpr unsigned record_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

bool register_element_definition(PyObject* module) {
    // make_type may return null with an exception set. add_type then returns false, and that
    // passes the failure up to module creation.
    module_types.element_definition =
        make_type(module, "ElementDefinition", sizeof(ValueObject<E>), record_flags, element_slots);
    return add_type(module, "ElementDefinition", module_types.element_definition);
}

bool register_sequence_definition(PyObject* module) {
    module_types.sequence_definition =
        make_type(module, "SequenceDefinition", sizeof(ValueObject<S>), record_flags, sequence_slots);
    return add_type(module, "SequenceDefinition", module_types.sequence_definition);
}

// wrap_value takes the entry by value, so the object holds its own copy of the table entry. That
// copy does not depend on the TableSet it came from staying alive.
PyObject* new_element_object(const ElementDefinition& element) {
    return wrap_value(module_types.element_definition, element);
}

PyObject* new_sequence_object(const SequenceDefinition& sequence) {
    return wrap_value(module_types.sequence_definition, sequence);
}

}  // namespace quorvel::py
