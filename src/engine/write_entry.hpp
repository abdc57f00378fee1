// The engine's writing entries: a message's parts as the writer takes them back,
// and messages written from value columns.
#pragma once

#include <Python.h>

namespace quorvel::engine {

PyObject* message_parts(PyObject* self, PyObject* args);
PyObject* new_references(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* reads_back(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quorvel::engine
