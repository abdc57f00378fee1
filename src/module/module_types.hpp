// The classes of the module. The module is created once per process, so
// its type objects live for the rest of the process.
#pragma once

#include "binding/py_ref.hpp"
#include "message/bufr_message.hpp"
#include "tables/table_set.hpp"
#include "data/decoded_value.hpp"

namespace quorvel::py {

struct ModuleTypes {
    PyTypeObject* bufr_message = nullptr;
    PyTypeObject* decoded_value = nullptr;
    PyTypeObject* descriptor = nullptr;
    PyTypeObject* element_definition = nullptr;
    PyTypeObject* sequence_definition = nullptr;
    PyTypeObject* table_set = nullptr;
};

extern ModuleTypes module_types;

// Each creates its class, adds it to the module and records it in module_types.
bool register_bufr_message(PyObject* module);
bool register_decoded_value(PyObject* module);
bool register_descriptor(PyObject* module);
bool register_element_definition(PyObject* module);
bool register_sequence_definition(PyObject* module);
bool register_table_set(PyObject* module);

PyObject* new_message_object(BufrMessage message);
// A new list of DecodedValue objects, in subset order.
PyObject* new_decoded_value_list(const DecodedValues& values);
PyObject* new_element_object(const ElementDefinition& element);
PyObject* new_sequence_object(const SequenceDefinition& sequence);

// The set held by a TableSet object (the caller has checked its type).
const TableSet& table_set_of(PyObject* object);

// TableSet.expand, defined with the expansion functions.
PyObject* table_set_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quorvel::py
