// The one place where core errors become Python exceptions.
#pragma once

#include "error/bufr_error.hpp"
#include "py_ref.hpp"

namespace quorvel::py {

// Every BufrError kind becomes ValueError carrying the error's text.
PyRef to_py_err(BufrError error);

// Raises `error` as a Python exception; returns nullptr for use in `return raise(...)`.
PyObject* raise(BufrError error);

// Raises OSError with an I/O failure text (file reads of the message functions).
PyObject* raise_os_error(const std::string& text);

}  // namespace quorvel::py
