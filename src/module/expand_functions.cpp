// TableSet.expand and expand_descriptors.
#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "module_functions.hpp"
#include "module_types.hpp"
#include "descriptor/expansion.hpp"

namespace quorvel::py {

namespace {

// Both the TableSet method and the module function end here. A failed expansion becomes a Python
// exception through raise, and a success becomes a new list of codes.
PyObject* expand_or_raise(const TableSet& tables, const std::vector<std::uint32_t>& descriptors) {
    auto expanded = expand_descriptor_list(tables, descriptors);
    if (!expanded.ok()) return raise(std::move(expanded).error());
    return new_code_list(expanded.value());
}

}  // namespace

// This is reached through TableSet's method table, so self is a TableSet and table_set_of needs no
// type check here.
PyObject* table_set_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[1];
    std::vector<std::uint32_t> descriptors;
    if (!bind_arguments("expand", args, nargs, kwnames, {"descriptors"}, given) ||
        !code_list_argument(given[0], "descriptors", descriptors))
        return nullptr;
    return expand_or_raise(table_set_of(self), descriptors);
}

PyObject* expand_descriptors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2];
    std::string_view table_dir;
    std::vector<std::uint32_t> descriptors;
    if (!bind_arguments("expand_descriptors", args, nargs, kwnames, {"table_dir", "descriptors"}, given) ||
        !path_argument(given[0], "table_dir", table_dir) ||
        !code_list_argument(given[1], "descriptors", descriptors))
        return nullptr;
    // The table directory is loaded anew on every call, and nothing is kept between calls.
    // Repeated expansions are cheaper through TableSet.expand on a set loaded once.
    auto tables = TableSet::from_eccodes_dir(std::string(table_dir));
    if (!tables.ok()) return raise(std::move(tables).error());
    return expand_or_raise(tables.value(), descriptors);
}

}  // namespace quorvel::py
