// Running core work with the GIL released.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "binding/py_ref.hpp"

namespace quorvel::py {

// Runs `work` with the GIL released. An exception is caught before the GIL is
// taken back (unwinding past that would leave the interpreter without it):
// false, with MemoryError, or RuntimeError for a thread that could not start.
template <class Work>
bool without_gil(const Work& work) {
    enum class Failure { none, memory, other } failure = Failure::none;
    std::string what;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (const std::bad_alloc&) {
        failure = Failure::memory;
    } catch (const std::exception& error) {
        failure = Failure::other;
        what = error.what();
    }
    Py_END_ALLOW_THREADS
    if (failure == Failure::memory) PyErr_NoMemory();
    if (failure == Failure::other) PyErr_SetString(PyExc_RuntimeError, what.c_str());
    return failure == Failure::none;
}

}  // namespace quorvel::py
