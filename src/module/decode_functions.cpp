// decode_values, decode_values_with_tables, decode_values_with_definitions.
#include <memory>

#include "binding/arguments.hpp"
#include "data/message_values.hpp"
#include "message/first_message.hpp"
#include "binding/errors.hpp"
#include "module_functions.hpp"
#include "module_types.hpp"

namespace quorvel::py {

namespace {

// The message is framed and parsed before tables are loaded, so a bad message is
// reported even when the table location is bad too.
template <class LoadTables>
PyObject* decode_first_message(Bytes data, LoadTables load_tables) {
    // first_message frames the data and parses the message with its section 4. On failure it
    // raises and returns nullptr before any tables are loaded.
    auto first = first_message(data);
    if (!first.ok()) return raise(std::move(first).error());
    // Each loader returns a Result holding either an owned unique_ptr or a borrowed pointer. Both
    // dereference to a TableSet on the next line.
    auto tables = load_tables(first.value().message);
    if (!tables.ok()) return raise(std::move(tables).error());
    auto values = decode_message_values(first.value().message, *tables.value(), first.value().section4);
    if (!values.ok()) return raise(std::move(values).error());
    // The Python list is built only after framing, table loading and decoding have all succeeded.
    return new_decoded_value_list(values.value());
}

// Moves freshly loaded tables to the heap so they match the pointer form that decode_first_message
// dereferences. An error passes through unchanged.
Result<std::unique_ptr<TableSet>> owned(Result<TableSet> loaded) {
    if (!loaded.ok()) return std::move(loaded).error();
    return std::make_unique<TableSet>(std::move(loaded).value());
}

}  // namespace

PyObject* decode_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // bind_arguments fills given in the order of the names list, so given[0] is data and given[1]
    // is the second argument.
    PyObject* given[2];
    Bytes data;
    std::string_view table_dir;
    if (!bind_arguments("decode_values", args, nargs, kwnames, {"data", "table_dir"}, given) ||
        !bytes_argument(given[0], "data", data) || !path_argument(given[1], "table_dir", table_dir))
        return nullptr;
    // The message is ignored here because the whole directory is loaded. The view is copied into a
    // std::string for the loader.
    return decode_first_message(data, [&](const BufrMessage&) {
        return owned(TableSet::from_eccodes_dir(std::string(table_dir)));
    });
}

PyObject* decode_values_with_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2];
    Bytes data;
    if (!bind_arguments("decode_values_with_tables", args, nargs, kwnames, {"data", "tables"}, given) ||
        !bytes_argument(given[0], "data", data))
        return nullptr;
    // The type is checked before table_set_of reads the C++ object, and PyObject_TypeCheck also
    // accepts subclasses.
    if (!PyObject_TypeCheck(given[1], module_types.table_set)) {
        PyErr_Format(PyExc_TypeError, "argument 'tables': expected TableSet, got '%s'", Py_TYPE(given[1])->tp_name);
        return nullptr;
    }
    const TableSet& tables = table_set_of(given[1]);
    // The Python object keeps owning the tables, so only their address is wrapped. given[1] stays
    // alive for the whole call.
    return decode_first_message(data, [&](const BufrMessage&) { return Result<const TableSet*>(&tables); });
}

PyObject* decode_values_with_definitions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2];
    Bytes data;
    std::string_view root;
    if (!bind_arguments("decode_values_with_definitions", args, nargs, kwnames, {"data", "definitions_root"},
                        given) ||
        !bytes_argument(given[0], "data", data) || !path_argument(given[1], "definitions_root", root))
        return nullptr;
    return decode_first_message(data, [&](const BufrMessage& message) {
        // These tables are chosen from the parsed message, which is why this loader uses its
        // argument.
        return owned(TableSet::from_eccodes_definitions(std::string(root), message));
    });
}

}  // namespace quorvel::py
