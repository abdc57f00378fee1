// The tables a call of the engine reads or writes messages with, from its
// keyword arguments: one TableSet, a dict of them by table choice, a
// definitions root, or the bundled tables.
#pragma once

#include <memory>

#include <Python.h>

#include "tables/table_choosers.hpp"

namespace quorvel::engine {

struct TableArguments {
    PyObject* tables = Py_None;         // a _quorvel.TableSet, a dict of them, or None
    const char* definitions = nullptr;  // an ecCodes-style definitions root
    const char* bundled = nullptr;      // the bundled versions' store
    const char* code_flags = nullptr;   // the WMO code and flag tables
    const char* local_tables = nullptr; // the bundled local tables
};

// The chooser the arguments name; null with a Python error set when they name none.
std::unique_ptr<TableChooser> chooser_of(const TableArguments& arguments, const char* function);

}  // namespace quorvel::engine
