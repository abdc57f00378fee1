// The module-level functions, each with the fast calling convention.
#pragma once

#include "binding/py_ref.hpp"

namespace quorvel::py {

#define QV_FASTCALL(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
QV_FASTCALL(parse_bytes);
QV_FASTCALL(parse_file);
QV_FASTCALL(parse_all_bytes);
QV_FASTCALL(parse_all_file);
QV_FASTCALL(expand_descriptors);
QV_FASTCALL(decode_values);
QV_FASTCALL(decode_values_with_tables);
QV_FASTCALL(decode_values_with_definitions);
#undef QV_FASTCALL

}  // namespace quorvel::py
