// parse_bytes, parse_file, parse_all_bytes, parse_all_file.
#include <string>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "module_functions.hpp"
#include "message/message_file.hpp"
#include "module_types.hpp"
#include "platform/files.hpp"

namespace quorvel::py {

namespace {

// The Result is moved into the new object, so the parsed message is not copied.
PyObject* message_or_raise(Result<BufrMessage> parsed) {
    if (!parsed.ok()) return raise(std::move(parsed).error());
    return new_message_object(std::move(parsed).value());
}

// The list is created at full length and filled by index. If one item fails, the early return lets
// PyRef drop the partly filled list together with the items already stored.
PyObject* message_list_or_raise(Result<std::vector<BufrMessage>> parsed) {
    if (!parsed.ok()) return raise(std::move(parsed).error());
    std::vector<BufrMessage>& messages = parsed.value();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(messages.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        PyObject* item = new_message_object(std::move(messages[i]));
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM steals the reference to item, so no decref follows.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// The `path` argument as a string, or raises TypeError.
bool path_of(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             std::string& path) {
    PyObject* given[1];
    std::string_view text;
    // The string_view is copied into the std::string out-parameter before returning.
    if (!bind_arguments(function, args, nargs, kwnames, {"path"}, given) || !path_argument(given[0], "path", text))
        return false;
    path = text;
    return true;
}

bool data_argument(const char* function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Bytes& data) {
    PyObject* given[1];
    // The && chain skips the bytes conversion when binding fails.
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
    std::string path;
    if (!path_of("parse_file", args, nargs, kwnames, path)) return nullptr;
    // A file that cannot be read and a malformed file both come back in the same Result. They are
    // told apart below.
    Result<BufrMessage> parsed = parse_message_file(path);
    // I/O failures raise OSError with the I/O text. Every other error kind goes through raise,
    // which makes it a ValueError.
    if (!parsed.ok() && parsed.error().is<error_kind::Io>())
        return raise_os_error(std::get<error_kind::Io>(parsed.error().payload).error);
    return message_or_raise(std::move(parsed));
}

PyObject* parse_all_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bytes data;
    if (!data_argument("parse_all_bytes", args, nargs, kwnames, data)) return nullptr;
    return message_list_or_raise(parse_all_messages(data));
}

PyObject* parse_all_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string path;
    if (!path_of("parse_all_file", args, nargs, kwnames, path)) return nullptr;
    // This reads the file first and parses afterwards. A read failure carries its own text and
    // becomes OSError before any parsing starts.
    const FileContents contents = read_message_file(path);
    if (!contents.ok) return raise_os_error(contents.failure);
    // Parse errors here become ValueError through message_list_or_raise. A file holding no
    // messages gives whatever parse_all_messages returns for empty input.
    return message_list_or_raise(parse_all_messages(contents.bytes));
}

}  // namespace quorvel::py
