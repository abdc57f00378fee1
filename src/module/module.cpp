// Module initialisation: six classes, then eight functions, in a fixed order.
#include "binding/arguments.hpp"
#include "module_functions.hpp"
#include "module_types.hpp"

namespace quorvel::py {

// The register functions fill these pointers during create_module. The wrap and type-check code
// reads them afterwards.
ModuleTypes module_types;

namespace {

// Every module function uses the fast calling convention with keyword support, so each one accepts
// its arguments by name.
constexpr int fastcall_flags = METH_FASTCALL | METH_KEYWORDS;

// Each docstring is the text signature alone, so inspect.signature sees it.
PyMethodDef module_functions[] = {
    {"parse_bytes", fastcall<parse_bytes>(), fastcall_flags, "parse_bytes(data)\n--\n\n"},
    {"parse_file", fastcall<parse_file>(), fastcall_flags, "parse_file(path)\n--\n\n"},
    {"parse_all_bytes", fastcall<parse_all_bytes>(), fastcall_flags, "parse_all_bytes(data)\n--\n\n"},
    {"parse_all_file", fastcall<parse_all_file>(), fastcall_flags, "parse_all_file(path)\n--\n\n"},
    {"expand_descriptors", fastcall<expand_descriptors>(), fastcall_flags,
     "expand_descriptors(table_dir, descriptors)\n--\n\n"},
    {"decode_values", fastcall<decode_values>(), fastcall_flags, "decode_values(data, table_dir)\n--\n\n"},
    {"decode_values_with_tables", fastcall<decode_values_with_tables>(), fastcall_flags,
     "decode_values_with_tables(data, tables)\n--\n\n"},
    {"decode_values_with_definitions", fastcall<decode_values_with_definitions>(), fastcall_flags,
     "decode_values_with_definitions(data, definitions_root)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1) makes the interpreter call the init function on every
// import, so a sub-interpreter reaches the refusal below.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// This holds one reference to the module for the rest of the process. Later imports in the main
// interpreter get this same object back.
PyObject* the_module = nullptr;

// The registration chain stops at the first failure. PyRef then drops the half-built module, and
// the_module stays null.
PyObject* create_module() {
    PyRef module(PyModule_Create(&module_definition));
    if (!module) return nullptr;
    const bool registered = register_bufr_message(module.get()) &&
                            register_decoded_value(module.get()) &&
                            register_descriptor(module.get()) &&
                            register_element_definition(module.get()) &&
                            register_sequence_definition(module.get()) &&
                            register_table_set(module.get()) &&
                            PyModule_AddFunctions(module.get(), module_functions) == 0;
    // On failure the exception set by the step that failed is left for the import to report.
    if (!registered) return nullptr;
    return module.release();
}

}  // namespace

}  // namespace quorvel::py

PyMODINIT_FUNC PyInit__quorvel(void) {
    using namespace quorvel::py;
    // This refusal keeps the once-per-process type objects from being handed to any interpreter
    // other than the main one.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_quorvel cannot be imported in a sub-interpreter; import it in the main interpreter");
        return nullptr;
    }
    // The module is built only on the first successful import. After a failure, the next import
    // tries again.
    if (the_module == nullptr) {
        the_module = entry_point<create_module>();
        if (the_module == nullptr) return nullptr;
    }
    // The caller receives a reference of its own, while the_module keeps the stored one.
    return quorvel::py::PyRef::borrow(the_module).release();
}
