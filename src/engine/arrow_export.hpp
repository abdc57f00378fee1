// Columns handed to Arrow in one call, through Arrow's C data interface and its
// PyCapsule protocol: a table of a few thousand rows then costs one import
// rather than a pyarrow call per column.
#pragma once

#include <Python.h>

namespace quorvel::engine {

// arrow_columns(columns, metadata=None, nan_is_null=False) -> (schema capsule, array capsule)
PyObject* arrow_columns(PyObject* self, PyObject* args);

// arrow_import_key(schema capsule, array capsule) -> (bytes, address of the array):
// the bytes tell two schemas apart as Arrow would (formats, names, flags,
// dictionaries, children, metadata), so that a schema imported once may be
// given with the next array of the same key instead of importing it again.
PyObject* arrow_import_key(PyObject* self, PyObject* args);

}  // namespace quorvel::engine
