// The classes of the module. The module is created once per process, so
// its type objects live for the rest of the process.
#pragma once

#include "py_ref.hpp"
#include "message/bufr_message.hpp"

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
bool register_descriptor(PyObject* module);

PyObject* new_message_object(BufrMessage message);

}  // namespace quorvel::py
