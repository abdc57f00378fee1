// parse_bytes, parse_file, parse_all_bytes, parse_all_file.
#include <string>

#include "arguments.hpp"
#include "errors.hpp"
#include "module_functions.hpp"
#include "module_types.hpp"
#include "platform/files.hpp"

namespace quorvel::py {

namespace {

PyObject* message_or_raise(Result<BufrMessage> parsed) {
    if (!parsed.ok()) return raise(std::move(parsed).error());
    return new_message_object(std::move(parsed).value());
}

PyObject* message_list_or_raise(Result<std::vector<BufrMessage>> parsed) {
    if (!parsed.ok()) return raise(std::move(parsed).error());
    std::vector<BufrMessage>& messages = parsed.value();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(messages.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        PyObject* item = new_message_object(std::move(messages[i]));
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Reads the file named by the `path` argument, or raises TypeError / OSError.
bool read_path_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, FileContents& contents) {
    PyObject* given[1];
    if (!bind_arguments(function, args, nargs, kwnames, {"path"}, given)) return false;
    std::string_view path;
    if (!path_argument(given[0], "path", path)) return false;
    contents = read_whole_file(std::string(path));
    if (!contents.ok) {
        raise_os_error(contents.failure);
        return false;
    }
    return true;
}

bool data_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Bytes& data) {
    PyObject* given[1];
    return bind_arguments(function, args, nargs, kwnames, {"data"}, given) &&
           bytes_argument(given[0], "data", data);
}

}  // namespace

PyObject* parse_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bytes data;
    if (!data_argument("parse_bytes", args, nargs, kwnames, data)) return nullptr;
    return message_or_raise(parse_message(data));
}

PyObject* parse_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FileContents contents;
    if (!read_path_argument("parse_file", args, nargs, kwnames, contents)) return nullptr;
    return message_or_raise(parse_message(contents.bytes));
}

PyObject* parse_all_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bytes data;
    if (!data_argument("parse_all_bytes", args, nargs, kwnames, data)) return nullptr;
    return message_list_or_raise(parse_all_messages(data));
}

PyObject* parse_all_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FileContents contents;
    if (!read_path_argument("parse_all_file", args, nargs, kwnames, contents)) return nullptr;
    return message_list_or_raise(parse_all_messages(contents.bytes));
}

}  // namespace quorvel::py
