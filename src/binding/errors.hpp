// The one place where core errors become Python exceptions.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>

#include "error/bufr_error.hpp"
#include "binding/py_ref.hpp"

namespace quorvel::py {

// Every BufrError kind becomes ValueError carrying the error's text: describe()'s,
// the texts of _quorvel, unless another wording is given (the engine's).
using ErrorWording = std::string (*)(const BufrError&);
PyRef to_py_err(BufrError error, ErrorWording wording = describe);

// Raises `error` as a Python exception; returns nullptr for use in `return raise(...)`.
PyObject* raise(BufrError error, ErrorWording wording = describe);

// Raises OSError with an I/O failure text (file reads of the message functions).
PyObject* raise_os_error(const std::string& text);

// Raises MemoryError; returns nullptr.
PyObject* raise_memory_error();

// Every function the interpreter calls (module functions, methods, getters, tp_new,
// tp_repr, module init) is entered through EntryPoint<F>::call. Core errors travel
// as values, but the standard containers of the core and the binding throw when an
// allocation fails; an exception must not cross the interpreter's C frames, so it
// becomes MemoryError here, in one place.
template <auto Function>
struct EntryPoint;

template <class R, class... Args, R (*Function)(Args...)>
struct EntryPoint<Function> {
    static R call(Args... args) noexcept {
        try {
            return Function(args...);
        } catch (const std::bad_alloc&) {
            // also std::bad_array_new_length
        } catch (const std::length_error&) {
            // a container asked for more than it can ever hold
        }
        raise_memory_error();
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else return R(-1);
    }
};

template <auto Function>
inline constexpr auto entry_point = &EntryPoint<Function>::call;

// A slot function as the untyped pointer a PyType_Slot holds, entered through EntryPoint.
template <auto Function>
void* slot_entry() {
    return reinterpret_cast<void*>(entry_point<Function>);
}

}  // namespace quorvel::py
