// The engine's entries for writing from users' tables: a template's records from
// the descriptor walk, and the entries of an element's code or flag table.
#pragma once

#include <Python.h>

namespace quorvel::engine {

PyObject* template_records(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* code_entries(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quorvel::engine
