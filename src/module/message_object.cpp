// Python class BufrMessage: read-only attributes over a parsed header.
#include <string>

#include "module_types.hpp"
#include "value_object.hpp"

namespace quorvel::py {

namespace {

using M = BufrMessage;

// The repr shows only edition, total length, subset count and the unexpanded descriptors. The
// descriptors are printed as decimal numbers; with none, the text is descriptors=[].
PyObject* message_repr(PyObject* self) {
    const BufrMessage& m = value_of<M>(self);
    std::string text = "BufrMessage(edition=" + std::to_string(m.edition) +
                       ", length=" + std::to_string(m.total_length) +
                       ", subsets=" + std::to_string(m.number_of_subsets) + ", descriptors=[";
    for (std::size_t i = 0; i < m.unexpanded_descriptors.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(m.unexpanded_descriptors[i]);
    }
    text += "])";
    return new_str(text);
}

// Each attribute is read-only. The getter picks the to_python overload that matches the field's
// type. For unexpanded_descriptors, every read builds a new list with new_code_list, so changing
// that list leaves the message unchanged.
#define QV_FIELD(name) {#name, entry_point<get_field<M, &M::name>>, nullptr, nullptr, nullptr}
PyGetSetDef message_getset[] = {
    QV_FIELD(total_length),
    QV_FIELD(edition),
    QV_FIELD(section1_length),
    QV_FIELD(master_table_number),
    QV_FIELD(originating_centre),
    QV_FIELD(originating_subcentre),
    QV_FIELD(update_sequence_number),
    QV_FIELD(local_section_present),
    QV_FIELD(data_category),
    QV_FIELD(international_data_subcategory),
    QV_FIELD(local_data_subcategory),
    QV_FIELD(master_tables_version_number),
    QV_FIELD(local_tables_version_number),
    QV_FIELD(typical_year),
    QV_FIELD(typical_month),
    QV_FIELD(typical_day),
    QV_FIELD(typical_hour),
    QV_FIELD(typical_minute),
    QV_FIELD(typical_second),
    QV_FIELD(section2_length),
    QV_FIELD(section3_length),
    QV_FIELD(number_of_subsets),
    QV_FIELD(observed_data),
    QV_FIELD(compressed_data),
    QV_FIELD(unexpanded_descriptors),
    QV_FIELD(section4_length),
    QV_FIELD(section4_data_offset),
    QV_FIELD(section4_data_length),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef QV_FIELD

// There is no tp_new slot. Together with the flags below, this means objects come only from C++
// via new_message_object.
PyType_Slot message_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<M>)},
    {Py_tp_repr, slot_entry<message_repr>()},
    {Py_tp_getset, message_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

}  // namespace

// Because of DISALLOW_INSTANTIATION, calling BufrMessage() from Python raises TypeError. Instances
// come from the parse functions.
bool register_bufr_message(PyObject* module) {
    module_types.bufr_message =
        make_type(module, "BufrMessage", sizeof(ValueObject<M>),
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, message_slots);
    return add_type(module, "BufrMessage", module_types.bufr_message);
}

// The message is taken by value and moved in, so a caller that moves its message avoids copying
// the descriptor vector.
PyObject* new_message_object(BufrMessage message) {
    return wrap_value(module_types.bufr_message, std::move(message));
}

}  // namespace quorvel::py
