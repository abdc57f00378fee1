#include "value_object.hpp"

#include <string>

namespace quorvel::py {

PyTypeObject* make_type(PyObject* /*module*/, const char* name, int basicsize, unsigned flags,
                        PyType_Slot* slots) {
    // The dotted name gives the class its __module__ (the interpreter warns about
    // heap types without one); the type then keeps its bare name, which is what
    // the interpreter prints in messages about its instances.
    const std::string dotted = std::string("_quorvel.") + name;
    PyType_Spec type_layout{dotted.c_str(), basicsize, 0, flags, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_layout));
    if (type != nullptr) type->tp_name = name;
    return type;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) return false;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace quorvel::py
