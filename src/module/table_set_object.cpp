// Python class TableSet: loaders, lookups that hand out copies, and expansion.
#include <string>

#include "binding/errors.hpp"
#include "binding/table_set_api.hpp"
#include "module_types.hpp"
#include "value_object.hpp"

namespace quorvel::py {

namespace {

using T = TableSet;

// On success the loaded set is moved into a new TableSet object. On failure raise turns the error
// into ValueError.
PyObject* table_set_or_raise(Result<TableSet> loaded) {
    if (!loaded.ok()) return raise(std::move(loaded).error());
    return wrap_value(module_types.table_set, std::move(loaded).value());
}

// TableSet() takes no arguments. The result is an empty set whose element_count and sequence_count
// are both 0.
PyObject* table_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The array has one slot because C++ has no zero-length arrays.
    PyObject* none[1];
    if (!bind_tuple_arguments("TableSet", args, kwargs, {}, none)) return nullptr;
    return wrap_value(type, TableSet{});
}

// Loaders taking one `path`: from_eccodes and from_bufr4_45.
template <Result<TableSet> (*Load)(const std::string&)>
PyObject* load_from_path(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[1];
    std::string_view path;
    if (!bind_arguments(function, args, nargs, kwnames, {"path"}, given) ||
        !path_argument(given[0], "path", path))
        return nullptr;
    // The loaders take const std::string&, so the view of the argument is copied into a string
    // first.
    return table_set_or_raise(Load(std::string(path)));
}

PyObject* from_eccodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return load_from_path<TableSet::from_eccodes_dir>("from_eccodes", args, nargs, kwnames);
}

PyObject* from_bufr4_45(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return load_from_path<TableSet::from_bufr4_45>("from_bufr4_45", args, nargs, kwnames);
}

// This loader takes two arguments: the definitions directory and a parsed BufrMessage. The
// message's held record is passed to the loader.
PyObject* from_definitions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2];
    std::string_view path;
    if (!bind_arguments("from_definitions", args, nargs, kwnames, {"path", "message"}, given) ||
        !path_argument(given[0], "path", path))
        return nullptr;
    // value_of reinterprets the object's layout without checking, so a non-BufrMessage must be
    // rejected before it is read as one.
    if (!PyObject_TypeCheck(given[1], module_types.bufr_message)) {
        PyErr_Format(PyExc_TypeError, "argument 'message': expected BufrMessage, got '%s'",
                     Py_TYPE(given[1])->tp_name);
        return nullptr;
    }
    return table_set_or_raise(
        TableSet::from_eccodes_definitions(std::string(path), value_of<BufrMessage>(given[1])));
}

// UINT32_MAX is the limit here, so the cast to std::uint32_t keeps every accepted value.
bool code_argument(PyObject* object, const char* name, std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!unsigned_argument(object, name, UINT32_MAX, value)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// A code the set lacks gives None, not an error. A found entry is copied into a new
// ElementDefinition, so it stays usable after the set is gone.
PyObject* get_element(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[1];
    std::uint32_t code = 0;
    if (!bind_arguments("get_element", args, nargs, kwnames, {"code"}, given) ||
        !code_argument(given[0], "code", code))
        return nullptr;
    const ElementDefinition* element = value_of<T>(self).find_element(code);
    if (element == nullptr) Py_RETURN_NONE;
    return new_element_object(*element);
}

// This works like get_element but for sequences: None when absent, otherwise a copy of the entry.
PyObject* get_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[1];
    std::uint32_t code = 0;
    if (!bind_arguments("get_sequence", args, nargs, kwnames, {"code"}, given) ||
        !code_argument(given[0], "code", code))
        return nullptr;
    const SequenceDefinition* sequence = value_of<T>(self).find_sequence(code);
    if (sequence == nullptr) Py_RETURN_NONE;
    return new_sequence_object(*sequence);
}

// raw may take any value up to UINT64_MAX. None is returned when the set holds no meaning for that
// code and raw value.
PyObject* get_meaning(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2];
    std::uint32_t code = 0;
    std::uint64_t raw = 0;
    if (!bind_arguments("get_meaning", args, nargs, kwnames, {"code", "raw"}, given) ||
        !code_argument(given[0], "code", code) || !unsigned_argument(given[1], "raw", UINT64_MAX, raw))
        return nullptr;
    const std::string* meaning = value_of<T>(self).code_meaning(code, raw);
    if (meaning == nullptr) Py_RETURN_NONE;
    // The meaning string is copied into a new Python str, so nothing points into the set.
    return new_str(*meaning);
}

// Both counts are read from the container sizes on every access, so they always match the current
// contents.
PyObject* element_count(PyObject* self, void*) { return new_int(value_of<T>(self).elements.size()); }
PyObject* sequence_count(PyObject* self, void*) { return new_int(value_of<T>(self).sequences.size()); }

// The repr shows only the two counts, for example TableSet(elements=0, sequences=0) for a newly
// constructed set.
PyObject* table_set_repr(PyObject* self) {
    const TableSet& t = value_of<T>(self);
    return new_str("TableSet(elements=" + std::to_string(t.elements.size()) +
                   ", sequences=" + std::to_string(t.sequences.size()) + ")");
}

constexpr int method_flags = METH_FASTCALL | METH_KEYWORDS;
// The three loaders are static and are called on the class, so their first parameter is null.
constexpr int static_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The $self marker in a text signature names the bound parameter, so inspect.signature leaves it
// out for the methods.
PyMethodDef table_set_methods[] = {
    {"from_eccodes", fastcall<from_eccodes>(), static_flags, "from_eccodes(path)\n--\n\n"},
    {"from_definitions", fastcall<from_definitions>(), static_flags, "from_definitions(path, message)\n--\n\n"},
    {"from_bufr4_45", fastcall<from_bufr4_45>(), static_flags, "from_bufr4_45(path)\n--\n\n"},
    {"get_element", fastcall<get_element>(), method_flags, "get_element($self, code)\n--\n\n"},
    {"get_sequence", fastcall<get_sequence>(), method_flags, "get_sequence($self, code)\n--\n\n"},
    {"get_meaning", fastcall<get_meaning>(), method_flags, "get_meaning($self, code, raw)\n--\n\n"},
    {"expand", fastcall<table_set_expand>(), method_flags, "expand($self, descriptors)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so both counts are read-only.
PyGetSetDef table_set_getset[] = {
    {"element_count", entry_point<element_count>, nullptr, nullptr, nullptr},
    {"sequence_count", entry_point<sequence_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the record classes, tp_new is set. TableSet() gives an empty set, and the static loaders
// give filled ones.
PyType_Slot table_set_slots[] = {
    {Py_tp_new, slot_entry<table_set_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<T>)},
    {Py_tp_repr, slot_entry<table_set_repr>()},
    {Py_tp_methods, table_set_methods},
    {Py_tp_getset, table_set_getset},
    {Py_tp_doc, const_cast<char*>("TableSet()\n--\n\n")},
    {0, nullptr},
};

// The other native modules of the package reach a TableSet through this, not
// through the object's layout.
const TableSet* table_set_for_api(PyObject* object, const char* what) {
    // A wrong type is rejected with TypeError and null. The returned pointer lies inside the
    // Python object, so the caller must keep that object alive while using it.
    if (!PyObject_TypeCheck(object, module_types.table_set)) {
        PyErr_Format(PyExc_TypeError, "%s must be a _quorvel.TableSet, not %s", what, Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return &value_of<T>(object);
}

// The struct has static storage, so the pointer put into the capsule stays valid for the whole
// process. For the same reason the capsule needs no destructor.
const TableSetApi table_set_api{table_set_api_version, table_set_for_api};

// The capsule goes into the type's dictionary under a dunder name: the class
// shows no new attribute and the module no new name.
bool add_table_set_api(PyTypeObject* type) {
    // PyCapsule_New takes a non-const void*, hence the const_cast.
    PyRef capsule(PyCapsule_New(const_cast<TableSetApi*>(&table_set_api), table_set_api_name, nullptr));
    // If either step fails, PyRef drops the capsule and registration returns false with the
    // exception set.
    if (!capsule || PyDict_SetItemString(type->tp_dict, table_set_api_attribute, capsule.get()) != 0) return false;
    // Writing to tp_dict directly bypasses the type's attribute cache. PyType_Modified invalidates
    // that cache so lookups can see the new entry.
    PyType_Modified(type);
    return true;
}

}  // namespace

// This checks for null itself because add_table_set_api uses the type before add_type would get a
// chance to catch a null type.
bool register_table_set(PyObject* module) {
    module_types.table_set =
        make_type(module, "TableSet", sizeof(ValueObject<T>), Py_TPFLAGS_DEFAULT, table_set_slots);
    return module_types.table_set != nullptr && add_table_set_api(module_types.table_set) &&
           add_type(module, "TableSet", module_types.table_set);
}

// There is no type check here, unlike table_set_for_api. Callers pass only objects they already
// know are TableSets.
const TableSet& table_set_of(PyObject* object) { return value_of<T>(object); }

}  // namespace quorvel::py
