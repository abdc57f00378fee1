/*
 * Binds the Python arguments of one call to a fixed list of parameter names, and converts between
 * Python objects and C++ values. bind_arguments takes the vectorcall form and bind_tuple_arguments
 * the tuple-and-dict form. Both first clear and fill the out array by position through
 * bind_positional, then place keywords with bind_keyword, then require a value in every slot with
 * check_complete. So out needs one slot per name, and each parameter is required. Every failure
 * sets a Python exception and returns false, or nullptr for the new_ builders.
 */
#include "binding/arguments.hpp"

#include <cstring>
#include <string>

namespace quorvel::py {

namespace {

// Returns the keyword's position in names, -1 when no name matches, and -2 when the key cannot be
// read as UTF-8 (the exception is then already set); comparing lengths first keeps "code" from
// matching "codes".
int parameter_index(std::initializer_list<const char*> names, PyObject* keyword) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &length);
    if (text == nullptr) return -2;
    int index = 0;
    for (const char* name : names) {
        if (std::strlen(name) == static_cast<std::size_t>(length) && std::memcmp(name, text, length) == 0)
            return index;
        ++index;
    }
    return -1;
}

// A slot that is already set was filled by position or by an earlier keyword; this relies on
// bind_positional having nulled every slot.
bool bind_keyword(const char* function, std::initializer_list<const char*> names,
                  PyObject* keyword, PyObject* value, PyObject** out) {
    const int index = parameter_index(names, keyword);
    if (index == -2) return false;
    if (index == -1) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
        return false;
    }
    if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     names.begin()[index]);
        return false;
    }
    out[index] = value;
    return true;
}

// Every slot is nulled before the count is checked, so later steps can treat null as unset; with
// two names and three arguments the message reads "takes 2 positional arguments but 3 were given".
bool bind_positional(const char* function, std::initializer_list<const char*> names,
                     PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given",
                     function, count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
}

// Reports only the first unset parameter in name order.
bool check_complete(const char* function, std::initializer_list<const char*> names, PyObject** out) {
    int index = 0;
    for (const char* name : names) {
        if (out[index] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, name);
            return false;
        }
        ++index;
    }
    return true;
}

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

bool bind_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::initializer_list<const char*> names, PyObject** out) {
    // PyVectorcall_NARGS strips the flag bit that the vectorcall protocol may set on nargs;
    // keyword values sit in args just after the positional ones, at nargs + k, in kwnames order.
    nargs = PyVectorcall_NARGS(nargs);
    if (!bind_positional(function, names, args, nargs, out)) return false;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k)
        if (!bind_keyword(function, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
            return false;
    return check_complete(function, names, out);
}

bool bind_tuple_arguments(const char* function, PyObject* args, PyObject* kwargs,
                          std::initializer_list<const char*> names, PyObject** out) {
    if (!bind_positional(function, names, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out))
        return false;
    if (kwargs != nullptr) {
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        // PyDict_Next hands out borrowed references, so nothing here needs releasing.
        while (PyDict_Next(kwargs, &position, &keyword, &value))
            if (!bind_keyword(function, names, keyword, value, out)) return false;
    }
    return check_complete(function, names, out);
}

// The span borrows the bytes object's buffer and stays valid only while the object lives;
// PyBytes_Check accepts subclasses but rejects bytearray and memoryview.
bool bytes_argument(PyObject* object, const char* name, std::span<const std::uint8_t>& out) {
    if (!PyBytes_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected bytes, got '%s'", name, type_name(object));
        return false;
    }
    out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
           static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
    return true;
}

// The view borrows the UTF-8 copy held by the str object, so it lasts as long as that object.
bool path_argument(PyObject* object, const char* name, std::string_view& out) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got '%s'", name, type_name(object));
        return false;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &length);
    if (text == nullptr) return false;  // UnicodeEncodeError, e.g. for lone surrogates
    out = {text, static_cast<std::size_t>(length)};
    return true;
}

// The value is read as a signed long long first; overflow is -1 below that range and +1 above it.
// Only values above it are read again as unsigned, so 2**63 passes and 2**64 becomes the uniform
// "too large" error. Because bool is an int subclass, True binds as 1.
bool unsigned_argument(PyObject* object, const char* name, std::uint64_t max, std::uint64_t& out) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer",
                     name, type_name(object));
        return false;
    }
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(object, &overflow);
    // -1 is a legal result, so only a pending exception marks a failure.
    if (small == -1 && PyErr_Occurred()) return false;
    std::uint64_t value = 0;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned", name);
        return false;
    }
    if (overflow > 0) {
        value = PyLong_AsUnsignedLongLong(object);
        if (value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "argument '%s': int too large to convert", name);
            return false;
        }
    } else {
        value = static_cast<std::uint64_t>(small);
    }
    if (value > max) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': int too large to convert", name);
        return false;
    }
    out = value;
    return true;
}

// A str is refused by name because it is a sequence too and would otherwise be taken one character
// at a time; each item must fit in 32 bits, and out may be left partly filled on failure.
bool code_list_argument(PyObject* object, const char* name, std::vector<std::uint32_t>& out) {
    if (PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': can't extract a list of codes from a str", name);
        return false;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence, got '%s'", name, type_name(object));
        return false;
    }
    PyRef items(PySequence_Fast(object, "expected a sequence"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    PyObject** values = PySequence_Fast_ITEMS(items.get());
    out.clear();
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::uint64_t code = 0;
        if (!unsigned_argument(values[i], name, UINT32_MAX, code)) return false;
        out.push_back(static_cast<std::uint32_t>(code));
    }
    return true;
}

PyObject* new_int(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* new_signed_int(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* new_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// "replace" turns bytes that are not valid UTF-8 into U+FFFD, so this fails only when memory runs
// out.
PyObject* new_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_code_list(std::span<const std::uint32_t> codes) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(codes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLong(codes[i]);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the item's reference, so the item is not released here;
        // release() hands the list to the caller.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace quorvel::py
