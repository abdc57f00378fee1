// Columns handed to Arrow in one call, through Arrow's C data interface and its
// PyCapsule protocol: a table of a few thousand rows then costs one import
// rather than a pyarrow call per column.
#pragma once

#include <Python.h>

namespace quorvel::engine {

// arrow_columns(columns, metadata=None, nan_is_null=False) -> (schema capsule, array capsule)
PyObject* arrow_columns(PyObject* self, PyObject* args);

}  // namespace quorvel::engine
