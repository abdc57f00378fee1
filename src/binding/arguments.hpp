// Argument handling shared by every function and method of the module: the
// fast calling convention with keywords, and conversions that name the parameter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

// A fast-call function as the PyCFunction a PyMethodDef holds, entered through EntryPoint.
template <auto Function>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_point<Function>));
}

// Matches positional and keyword arguments to `names`; every parameter is
// required. Fills `out` with borrowed references, or raises TypeError.
bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::initializer_list<const char*> names, PyObject** out);

// The same for a tp_new or tp_init call that arrives as a tuple and a dict.
bool bind_tuple_arguments(const char* function, PyObject* args, PyObject* kwargs,
                          std::initializer_list<const char*> names, PyObject** out);

// `bytes` or a subclass, read in place.
bool bytes_argument(PyObject* object, const char* name, std::span<const std::uint8_t>& out);

// `str` or a subclass, encoded as UTF-8 (the encoding error is the interpreter's own).
bool path_argument(PyObject* object, const char* name, std::string_view& out);

// An int in 0 .. max; TypeError for a non-int, OverflowError out of range.
bool unsigned_argument(PyObject* object, const char* name, std::uint64_t max, std::uint64_t& out);

// A sequence (not a str) of ints that each fit 32 unsigned bits.
bool code_list_argument(PyObject* object, const char* name, std::vector<std::uint32_t>& out);

// Python values of core fields.
PyObject* new_int(std::uint64_t value);
PyObject* new_signed_int(std::int64_t value);
PyObject* new_str(std::string_view text);
PyObject* new_bool(bool value);
PyObject* new_code_list(std::span<const std::uint32_t> codes);

}  // namespace quorvel::py
