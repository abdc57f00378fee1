#include "write_entry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "binding/held_buffers.hpp"
#include "binding/py_ref.hpp"
#include "binding/without_gil.hpp"
#include "data/message_values.hpp"
#include "data/replay.hpp"
#include "descriptor/expansion.hpp"
#include "message/message_scanner.hpp"
#include "batch/batch_decode.hpp"
#include "platform/threads.hpp"
#include "table_choice.hpp"
#include "writing/message_writer.hpp"

namespace quorvel::engine {

using py::HeldBuffer;
using py::PyRef;

namespace {

// The header fields message_parts gives and write takes, each with its place in the header record.
struct HeaderField {
    const char* name;
    void (*set)(BufrMessage&, std::uint64_t);
    std::uint64_t (*get)(const BufrMessage&);
    std::uint64_t max;
};

#define QV_FIELD(key, member, maximum)                                                                     \
    HeaderField {                                                                                          \
        key, [](BufrMessage& m, std::uint64_t v) { m.member = static_cast<decltype(m.member)>(v); },       \
            [](const BufrMessage& m) { return static_cast<std::uint64_t>(m.member); }, maximum             \
    }

const HeaderField written_header_fields[] = {
    QV_FIELD("edition", edition, 4),
    QV_FIELD("master_table", master_table_number, 255),
    QV_FIELD("centre", originating_centre, 65535),
    QV_FIELD("subcentre", originating_subcentre, 65535),
    QV_FIELD("update_sequence_number", update_sequence_number, 255),
    QV_FIELD("data_category", data_category, 255),
    QV_FIELD("international_data_subcategory", international_data_subcategory, 255),
    QV_FIELD("local_data_subcategory", local_data_subcategory, 255),
    QV_FIELD("master_version", master_tables_version_number, 255),
    QV_FIELD("local_version", local_tables_version_number, 255),
    QV_FIELD("month", typical_month, 255),
    QV_FIELD("day", typical_day, 255),
    QV_FIELD("hour", typical_hour, 255),
    QV_FIELD("minute", typical_minute, 255),
    QV_FIELD("second", typical_second, 255),
    QV_FIELD("compressed", compressed_data, 1),
    QV_FIELD("observed", observed_data, 1),
};
#undef QV_FIELD

bool put_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* bytes_of(Bytes octets) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(octets.data()),
                                     static_cast<Py_ssize_t>(octets.size()));
}

// A column of integers as numpy gives it, of any width: categorical codes are
// int8, int16 or int32 by the number of categories, and a changed table may
// hold int64 where it read int32. Taken as it is, with no copy made.
struct IntegerColumn {
    const void* data = nullptr;
    Py_ssize_t itemsize = 0;
    bool is_signed = true;
    const std::int32_t* int32 = nullptr;  // the same data, when it is int32 (as read_values gives it)
    const std::uint8_t* bytes = nullptr;  // the same data, when it is bool or uint8 (read_values' missing)
    const std::int8_t* small = nullptr;   // the same data, when it is int8 (codes of up to 127 categories)

    std::int64_t operator[](std::size_t i) const {
        if (int32 != nullptr) [[likely]] return int32[i];
        if (bytes != nullptr) return bytes[i];
        if (small != nullptr) return small[i];
        switch (itemsize) {
            case 1: return is_signed ? static_cast<const std::int8_t*>(data)[i] : static_cast<const std::uint8_t*>(data)[i];
            case 2: return is_signed ? static_cast<const std::int16_t*>(data)[i] : static_cast<const std::uint16_t*>(data)[i];
            case 4: return static_cast<const std::uint32_t*>(data)[i];
            default: return static_cast<const std::int64_t*>(data)[i];  // a uint64 above 2^63 is no count or code
        }
    }
};

// The column name `name` as a str, made once: a lookup by a C string makes and hashes
// a new str every time, and a write looks up some thirty columns. The names are string
// literals, told apart by their address. Called with the GIL held, which guards the map.
PyObject* column_key(const char* name) {
    static std::unordered_map<const char*, PyObject*> keys;
    PyObject*& key = keys[name];
    if (key == nullptr) key = PyUnicode_InternFromString(name);
    return key;
}

// The item of a dict of columns; KeyError when it is absent and required.
PyObject* item_of(PyObject* dict, const char* group, const char* name, bool required = true) {
    PyObject* key = column_key(name);
    if (key == nullptr) PyErr_Clear();  // out of memory: looked up by the C string
    PyObject* item = key != nullptr ? PyDict_GetItem(dict, key) : PyDict_GetItemString(dict, name);
    if (item == nullptr && required) PyErr_Format(PyExc_KeyError, "write: %s have no column %s", group, name);
    return item;
}

// An integer column of `rows` items (bool counts as one); false with a Python error set.
bool integer_column(PyObject* object, const char* name, std::size_t rows, HeldBuffer& held, IntegerColumn& out) {
    if (!held.hold(object)) return false;
    const char* format = held.view.format != nullptr ? held.view.format : "B";
    if (*format == '<' || *format == '=' || *format == '@' || *format == '|') ++format;
    const bool known = format[0] != '\0' && format[1] == '\0' && std::string_view("bhilqBHILQ?").find(format[0]) != std::string_view::npos;
    const Py_ssize_t size = held.view.itemsize;
    if (!known || (size != 1 && size != 2 && size != 4 && size != 8) ||
        static_cast<std::size_t>(held.view.len) != rows * static_cast<std::size_t>(size)) {
        PyErr_Format(PyExc_ValueError, "write: %s must hold %zu integers", name, rows);
        return false;
    }
    const bool is_signed = std::string_view("bhilq").find(format[0]) != std::string_view::npos;
    out = {held.view.buf, size, is_signed, size == 4 && is_signed ? static_cast<const std::int32_t*>(held.view.buf) : nullptr,
           size == 1 && !is_signed ? static_cast<const std::uint8_t*>(held.view.buf) : nullptr,
           size == 1 && is_signed ? static_cast<const std::int8_t*>(held.view.buf) : nullptr};
    return true;
}

// A float64 column of `rows` items.
bool float_column(PyObject* object, const char* name, std::size_t rows, HeldBuffer& held, const double*& out) {
    if (!held.hold(object)) return false;
    if (held.view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || held.view.format == nullptr ||
        std::string_view(held.view.format).find('d') == std::string_view::npos ||
        static_cast<std::size_t>(held.view.len) != rows * sizeof(double)) {
        PyErr_Format(PyExc_ValueError, "write: %s must hold %zu float64 values", name, rows);
        return false;
    }
    out = static_cast<const double*>(held.view.buf);
    return true;
}

// A sequence of str as std::strings.
bool strings_of(PyObject* object, const char* name, std::vector<std::string>& out) {
    PyRef items(PySequence_Fast(object, "write: expected a sequence of str"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
        if (text == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "write: %s must be a sequence of str", name);
            return false;
        }
        out.emplace_back(text, static_cast<std::size_t>(size));
    }
    return true;
}

// Octets of a bytes-like object; None gives none (present false).
bool octets_of(PyObject* value, std::vector<std::uint8_t>& out, bool& present) {
    present = value != Py_None;
    if (!present) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return false;
    const auto* start = static_cast<const std::uint8_t*>(view.buf);
    out.assign(start, start + view.len);
    PyBuffer_Release(&view);
    return true;
}

// A 2 03 YYY new reference value as read_messages gives it: the subset that defines it
// (numbered as the rows number them; 0: every subset, as compressed data has it).
struct ReferenceRow {
    std::int64_t subset = 0;
    std::uint32_t element = 0;
    std::int64_t value = 0;
};

// The triples of one message's new_references (None: none).
bool reference_rows_of(PyObject* object, std::vector<ReferenceRow>& out) {
    if (object == Py_None) return true;
    PyRef items(PySequence_Fast(object, "write: new_references must be a sequence of (subset, element, value)"));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        ReferenceRow row;
        long long subset = 0, element = 0, value = 0;
        PyObject* triple = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyArg_ParseTuple(triple, "LLL:new_references", &subset, &element, &value)) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyTuple_Check(triple)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "write: each new reference must be a tuple (subset, element, value)");
            }
            return false;
        }
        if (subset < 0 || element < 0 || element > 999999) {
            PyErr_Format(PyExc_ValueError, "write: new reference (%lld, %lld, %lld) names no subset or element", subset,
                         element, value);
            return false;
        }
        out.push_back({subset, static_cast<std::uint32_t>(element), value});
    }
    return true;
}

struct MessageToWrite {
    BufrMessage header;
    std::vector<std::uint8_t> section1_local;
    std::vector<std::uint8_t> section2;
    std::uint64_t file = 0;    // the number of its file among the messages' files
    std::int64_t number = 0;   // its message number within the file
    std::size_t first_subset = 0;
    std::size_t subsets = 0;
    std::vector<ReferenceRow> new_references;
};

// The messages of write's dict of columns: header fields, descriptors and carried octets.
class MessagesToWrite {
public:
    bool read(PyObject* dict) {
        if (!PyDict_Check(dict)) {
            PyErr_SetString(PyExc_TypeError, "write: messages must be a dict of columns");
            return false;
        }
        PyObject* files = item_of(dict, "messages", "file");
        if (files == nullptr || !strings_of(files, "messages file", file_names)) return false;
        const std::size_t count = file_names.size();
        messages.resize(count);
        if (!read_header_fields(dict, count) || !read_file_numbers(count)) return false;
        PyObject* descriptors = item_of(dict, "messages", "descriptors");
        PyObject* section1 = item_of(dict, "messages", "section1_local");
        PyObject* section2 = item_of(dict, "messages", "section2");
        if (descriptors == nullptr || section1 == nullptr || section2 == nullptr) return false;
        PyRef d(PySequence_Fast(descriptors, "write: descriptors must be a sequence"));
        PyRef s1(PySequence_Fast(section1, "write: section1_local must be a sequence"));
        PyRef s2(PySequence_Fast(section2, "write: section2 must be a sequence"));
        if (!d || !s1 || !s2) return false;
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(d.get())) != count ||
            static_cast<std::size_t>(PySequence_Fast_GET_SIZE(s1.get())) != count ||
            static_cast<std::size_t>(PySequence_Fast_GET_SIZE(s2.get())) != count) {
            PyErr_SetString(PyExc_ValueError, "write: the columns of messages differ in length");
            return false;
        }
        if (!read_new_references(dict, count)) return false;
        for (std::size_t i = 0; i < count; ++i) {
            MessageToWrite& m = messages[i];
            const auto k = static_cast<Py_ssize_t>(i);
            bool present = false;
            // Messages made from one template share one list of descriptors: read once.
            PyObject* codes = PySequence_Fast_GET_ITEM(d.get(), k);
            if (i > 0 && codes == PySequence_Fast_GET_ITEM(d.get(), k - 1))
                m.header.unexpanded_descriptors = messages[i - 1].header.unexpanded_descriptors;
            else if (!py::code_list_argument(codes, "descriptors", m.header.unexpanded_descriptors))
                return false;
            if (!octets_of(PySequence_Fast_GET_ITEM(s1.get(), k), m.section1_local, present) ||
                !octets_of(PySequence_Fast_GET_ITEM(s2.get(), k), m.section2, m.header.local_section_present))
                return false;
        }
        return true;
    }

    // Each message's number of subsets, from its subsets field, for rows in writing order:
    // the messages take the subsets one after another.
    bool read_subset_counts(PyObject* dict) {
        std::size_t next = 0;
        return read_field(dict, "subsets", UINT32_MAX, messages.size(), [&next](MessageToWrite& m, std::uint64_t v) {
            m.first_subset = next;
            m.subsets = static_cast<std::size_t>(v);
            next += m.subsets;
        });
    }

    // A message as errors name it: by its file and number, or by its number alone for
    // messages made rather than read (no file).
    std::string label(const MessageToWrite& m) const {
        const std::string& file = file_names[&m - messages.data()];
        return (file.empty() ? "" : file + " ") + "message " + std::to_string(m.number);
    }

    std::vector<MessageToWrite> messages;
    std::vector<std::string> file_names;  // per message
    std::unordered_map<std::string_view, std::uint64_t> file_numbers;  // numbered as they first appear

private:
    bool read_header_fields(PyObject* dict, std::size_t count) {
        for (const HeaderField& f : written_header_fields) {
            if (!read_field(dict, f.name, f.max, count, [&](MessageToWrite& m, std::uint64_t v) { f.set(m.header, v); }))
                return false;
        }
        return read_field(dict, "year", 65535, count,
                          [](MessageToWrite& m, std::uint64_t v) { m.header.typical_year = static_cast<std::uint16_t>(v); }) &&
               read_field(dict, "message", INT64_MAX, count,
                          [](MessageToWrite& m, std::uint64_t v) { m.number = static_cast<std::int64_t>(v); });
    }

    template <class Set>
    bool read_field(PyObject* dict, const char* name, std::uint64_t max, std::size_t count, Set set) {
        PyObject* object = item_of(dict, "messages", name);
        HeldBuffer held;
        IntegerColumn column;
        if (object == nullptr || !integer_column(object, name, count, held, column)) return false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t v = column[i];
            if (v < 0 || static_cast<std::uint64_t>(v) > max) {
                PyErr_Format(PyExc_OverflowError, "write: %s %lld in row %zu of messages is out of range 0 to %llu",
                             name, static_cast<long long>(v), i, static_cast<unsigned long long>(max));
                return false;
            }
            set(messages[i], static_cast<std::uint64_t>(v));
        }
        return true;
    }

    // The optional column of 2 03 YYY new reference values.
    bool read_new_references(PyObject* dict, std::size_t count) {
        PyObject* column = item_of(dict, "messages", "new_references", false);
        if (column == nullptr || column == Py_None) return true;
        PyRef items(PySequence_Fast(column, "write: new_references must be a sequence"));
        if (!items) return false;
        if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())) != count) {
            PyErr_SetString(PyExc_ValueError, "write: the columns of messages differ in length");
            return false;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (!reference_rows_of(PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)),
                                   messages[i].new_references))
                return false;
        return true;
    }

    bool read_file_numbers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            messages[i].file = file_numbers.try_emplace(file_names[i], file_numbers.size()).first->second;
        return true;
    }
};

// The rows of value columns, in one of two ways. As the long table has them, with which
// message and subset each belongs to: rows are grouped here, message by message in the
// order of the messages, subset by subset and by position, whatever order they come in.
// Or already in writing order, with where each subset starts (subset_starts) and how
// many subsets each message has (its subsets field): rows made, not read, need no
// grouping, and no message and subset number per value.
struct RowColumns {
    std::size_t rows = 0;
    IntegerColumn file;          // a code into file_names; absent (no data) with subset_starts given
    std::vector<std::string> file_names;
    IntegerColumn message;       // absent with subset_starts given
    IntegerColumn subset;        // absent with subset_starts given: subsets count from 1 in each message
    IntegerColumn position;      // absent: the rows' own order
    IntegerColumn descriptor;
    const double* value = nullptr;
    IntegerColumn missing;       // absent: none missing but by NaN
    IntegerColumn text_code;     // into texts; -1 none
    std::vector<std::string> texts;

    // Given, or filled by group_rows:
    std::vector<std::size_t> order;          // row indices in writing order; empty: as given
    std::vector<std::size_t> subset_starts;  // per subset written: its first place in that order
    bool in_writing_order = false;           // subset_starts given: the messages' subsets count them

    std::size_t row(std::size_t place) const { return order.empty() ? place : order[place]; }
    std::int64_t position_of(std::size_t row) const {
        return position.data != nullptr ? position[row] : static_cast<std::int64_t>(row);
    }
};

// Rows of one message, one after another: rows come message by message.
struct MessageRun {
    std::size_t end;        // the row after the run's last
    std::uint32_t message;  // its index among the messages
};

// A column of integers of one known type, read without asking its width on every row
// as an IntegerColumn does: the grouping passes read four columns on every row.
template <class T>
struct TypedColumn {
    const T* data = nullptr;
    std::int64_t operator[](std::size_t i) const { return data[i]; }
};

// Rows by the block, for columns of one known type (TypedColumn): an exclusive-or or a
// difference per row, or'd together in a loop without an early exit or a compare, which
// the compiler makes vector instructions. A block that says no is gone over row by row,
// as are columns of other types (the blocks say no).
constexpr std::size_t rows_in_block = 64;

template <class Column>
constexpr bool is_typed = false;
template <class T>
constexpr bool is_typed<TypedColumn<T>> = true;

// Whether rows r .. r + rows_in_block all name row r - 1's file and message (r > 0).
template <class Files, class Numbers>
bool block_in_run(const Files files, const Numbers numbers, std::size_t r) {
    if constexpr (is_typed<Files> && is_typed<Numbers>) {
        const auto file = files.data[r - 1];
        const auto number = numbers.data[r - 1];
        auto file_differs = file ^ file, number_differs = number ^ number;  // zeros of the columns' types
        for (std::size_t k = 0; k < rows_in_block; ++k) file_differs |= files.data[r + k] ^ file;
        for (std::size_t k = 0; k < rows_in_block; ++k) number_differs |= numbers.data[r + k] ^ number;
        return file_differs == 0 && number_differs == 0;
    } else {
        return false;
    }
}

// Whether rows r .. r + rows_in_block go on row r - 1's subset, with rising positions (r > 0).
template <class Subsets, class Positions>
bool block_goes_on(const Subsets subsets, const Positions positions, std::size_t r) {
    if constexpr (is_typed<Subsets> && is_typed<Positions>) {
        if (positions.data == nullptr) return false;
        const auto subset = subsets.data[r - 1];
        auto subset_differs = subset ^ subset;
        for (std::size_t k = 0; k < rows_in_block; ++k) subset_differs |= subsets.data[r + k] ^ subset;
        // A position not above the one before: their difference, taken in 64 bits, is not negative.
        std::uint64_t not_rising = 0;
        for (std::size_t k = 0; k < rows_in_block; ++k)
            not_rising |= ~static_cast<std::uint64_t>(static_cast<std::int64_t>(positions.data[r + k - 1]) -
                                                      static_cast<std::int64_t>(positions.data[r + k]));
        return subset_differs == 0 && (not_rising >> 63) == 0;
    } else {
        return false;
    }
}

// The runs of rows of one message each, in the rows' order, from the rows' file codes
// and message numbers. False with a Python error set when a row has no message.
template <class Files, class Numbers>
bool message_runs(const RowColumns& c, const MessagesToWrite& m, const Files files, const Numbers numbers,
                  std::vector<MessageRun>& out) {
    std::unordered_map<std::uint64_t, std::uint32_t> index;  // (file << 32 | message number) -> message
    for (std::size_t i = 0; i < m.messages.size(); ++i) {
        const MessageToWrite& message = m.messages[i];
        const std::uint64_t key = message.file << 32 | static_cast<std::uint32_t>(message.number);
        if (!index.try_emplace(key, static_cast<std::uint32_t>(i)).second) {
            PyErr_SetString(PyExc_ValueError, "messages must name each file and message once");
            return false;
        }
    }
    // Row file codes -> the messages' file numbers (or none).
    std::vector<std::int64_t> file_of_code(c.file_names.size(), -1);
    for (std::size_t k = 0; k < c.file_names.size(); ++k) {
        const auto found = m.file_numbers.find(c.file_names[k]);
        if (found != m.file_numbers.end()) file_of_code[k] = static_cast<std::int64_t>(found->second);
    }
    // The columns are locals (arguments), kept in registers (see find_subsets_in_runs).
    std::size_t r = 0;
    while (r < c.rows) {
        const std::int64_t code = files[r], number = numbers[r];
        const bool known_file = code >= 0 && static_cast<std::size_t>(code) < file_of_code.size() &&
                                file_of_code[static_cast<std::size_t>(code)] >= 0;
        const auto found = known_file && number >= 0 && number <= UINT32_MAX
                               ? index.find(static_cast<std::uint64_t>(file_of_code[static_cast<std::size_t>(code)]) << 32 |
                                            static_cast<std::uint64_t>(number))
                               : index.end();
        if (found == index.end()) {
            const std::string file = code >= 0 && static_cast<std::size_t>(code) < c.file_names.size()
                                         ? c.file_names[static_cast<std::size_t>(code)] : "(no file)";
            PyErr_Format(PyExc_ValueError, "values of %s message %lld have no row in messages", file.c_str(),
                         static_cast<long long>(number));
            return false;
        }
        // The run goes on while the rows name the same file and message: a block at a time, then row by row.
        std::size_t end = r + 1;
        while (end + rows_in_block <= c.rows && block_in_run(files, numbers, end)) end += rows_in_block;
        while (end < c.rows && files[end] == code && numbers[end] == number) ++end;
        out.push_back({end, found->second});
        r = end;
    }
    return true;
}

// Per row, the index of its message: the runs laid out row by row.
std::vector<std::uint32_t> message_of_rows(const std::vector<MessageRun>& runs) {
    std::vector<std::uint32_t> out;
    out.reserve(runs.empty() ? 0 : runs.back().end);
    for (const MessageRun& run : runs) out.resize(run.end, run.message);
    return out;
}

// Finds where each subset starts among rows sorted by message, subset and position
// (c.order), and the message of each. message_of(r) gives the message of row r.
template <class MessageOf>
void find_subsets_of_sorted(RowColumns& c, MessageOf message_of, std::vector<std::uint32_t>& messages) {
    std::vector<std::size_t> starts;
    messages.clear();
    std::uint32_t last_message = 0;
    std::int64_t last_subset = 0;
    for (std::size_t place = 0; place < c.rows; ++place) {
        const std::size_t r = c.order[place];
        const std::uint32_t message = message_of(r);
        const std::int64_t subset = c.subset[r];
        if (place == 0 || message != last_message || subset != last_subset) {
            starts.push_back(place);
            messages.push_back(message);
        }
        last_message = message, last_subset = subset;
    }
    c.subset_starts = std::move(starts);
}

// Finds where each subset starts among the rows in their own order, and the message of
// each, or false when the rows are not by message, subset and rising position. `runs`
// are the rows' messages (message_runs). Within a run the message is one: the loop over
// its rows compares only subsets and positions, kept in registers (through c, each store
// of a start would have them loaded again for every row).
template <class Subsets, class Positions>
bool find_subsets_in_runs(RowColumns& c, const std::vector<MessageRun>& runs, const Subsets subsets,
                          const Positions positions, std::vector<std::uint32_t>& messages) {
    std::vector<std::size_t> starts;
    messages.clear();
    const auto position_of = [positions](std::size_t r) {
        return positions.data != nullptr ? positions[r] : static_cast<std::int64_t>(r);
    };
    bool rising = true;  // positions within each subset; looked at once, at the end
    std::uint32_t last_message = 0;
    std::int64_t last_subset = 0, last_position = 0;
    std::size_t begin = 0;
    for (const MessageRun& run : runs) {
        if (begin == run.end) continue;
        // The run's first row: a subset of this message after those before, or of a later message.
        const std::uint32_t message = run.message;
        const std::int64_t subset = subsets[begin];
        if (begin > 0 && message == last_message && subset == last_subset) {
            rising = rising && position_of(begin) > last_position;
        } else {
            if (begin > 0 && (message < last_message || (message == last_message && subset < last_subset)))
                return false;
            starts.push_back(begin);
            messages.push_back(message);
        }
        std::size_t r = begin + 1;
        while (r < run.end) {
            // Most rows go on their subset: a block of them at a time.
            if (r + rows_in_block <= run.end && block_goes_on(subsets, positions, r)) {
                r += rows_in_block;
                continue;
            }
            // A block where a subset begins (or positions fall, or the run ends): row by row.
            for (const std::size_t end = std::min(r + rows_in_block, run.end); r < end; ++r) {
                const std::int64_t here = subsets[r], before = subsets[r - 1];
                if (here == before) {
                    rising = rising & (position_of(r) > position_of(r - 1));
                } else {
                    if (here < before) return false;
                    starts.push_back(r);
                    messages.push_back(message);
                }
            }
        }
        last_subset = subsets[run.end - 1];
        last_position = position_of(run.end - 1);
        last_message = message;
        begin = run.end;
    }
    if (!rising) return false;
    c.subset_starts = std::move(starts);
    return true;
}

// Puts the rows in writing order (message, subset, position) and finds where each subset
// starts, counting the subsets of each message. Rows as read_values gives them are in
// that order already: one pass over them finds it so, and finds the subsets too.
// `files` .. `positions` are the rows' columns, read as they are typed.
template <class Files, class Numbers, class Subsets, class Positions>
bool group_rows_of(RowColumns& c, MessagesToWrite& m, const Files files, const Numbers numbers, const Subsets subsets,
                   const Positions positions) {
    std::vector<MessageRun> runs;
    if (!message_runs(c, m, files, numbers, runs)) return false;
    std::vector<std::uint32_t> message_of_subset;
    if (!find_subsets_in_runs(c, runs, subsets, positions, message_of_subset)) {
        const std::vector<std::uint32_t> message_of_row = message_of_rows(runs);
        c.order.resize(c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) c.order[r] = r;
        std::stable_sort(c.order.begin(), c.order.end(), [&](std::size_t a, std::size_t b) {
            if (message_of_row[a] != message_of_row[b]) return message_of_row[a] < message_of_row[b];
            if (c.subset[a] != c.subset[b]) return c.subset[a] < c.subset[b];
            return c.position_of(a) < c.position_of(b);
        });
        find_subsets_of_sorted(c, [&message_of_row](std::size_t r) { return message_of_row[r]; }, message_of_subset);
    }
    std::vector<std::size_t> counts(m.messages.size(), 0);
    for (const std::uint32_t message : message_of_subset) ++counts[message];
    std::size_t next = 0;
    for (std::size_t i = 0; i < m.messages.size(); ++i) {
        m.messages[i].first_subset = next;
        m.messages[i].subsets = counts[i];
        next += counts[i];
    }
    return true;
}

// group_rows_of for columns of any integer type, and its fast road for the types
// read_values gives (int8 file codes, int32 message, subset and position numbers).
bool group_rows(RowColumns& c, MessagesToWrite& m) {
    const bool as_read = c.file.small != nullptr && c.message.int32 != nullptr && c.subset.int32 != nullptr &&
                         c.position.int32 != nullptr;
    if (as_read)
        return group_rows_of(c, m, TypedColumn<std::int8_t>{c.file.small},
                             TypedColumn<std::int32_t>{c.message.int32}, TypedColumn<std::int32_t>{c.subset.int32},
                             TypedColumn<std::int32_t>{c.position.int32});
    return group_rows_of(c, m, c.file, c.message, c.subset, c.position);
}

// A row's value as the writer takes it: a missing row has no value and no text.
void fill(const RowColumns& c, std::size_t row, SourceValue& v) {
    v.descriptor = static_cast<std::uint32_t>(c.descriptor[row]);
    v.raw.reset();
    v.value.reset();
    v.text.reset();
    if (c.missing.data != nullptr && c.missing[row] != 0) return;
    if (!std::isnan(c.value[row])) v.value = c.value[row];
    const std::int64_t code = c.text_code[row];
    if (code >= 0 && static_cast<std::size_t>(code) < c.texts.size()) v.text = c.texts[static_cast<std::size_t>(code)];
}

// The value source of one message: subsets first .. first + count of the grouped rows.
class RowValues {
public:
    RowValues(const RowColumns& columns, const MessageToWrite& message)
        : c_(columns), first_(message.first_subset), count_(message.subsets), references_(message.new_references) {}

    std::size_t subsets() const { return count_; }
    std::size_t size(std::size_t subset) const { return end(subset) - start(subset); }
    void at(std::size_t subset, std::size_t i, SourceValue& v) const {
        fill(c_, c_.row(start(subset) + i), v);
    }
    // The k-th 2 03 YYY value of a subset: of those its message gives for the subset's
    // own number (the rows' subset), or for every subset (0).
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        const std::int64_t number = c_.subset.data != nullptr ? c_.subset[c_.row(start(subset))]
                                                              : static_cast<std::int64_t>(subset) + 1;
        std::size_t seen = 0;
        for (const ReferenceRow& r : references_)
            if ((r.subset == 0 || r.subset == number) && seen++ == k) return r.value;
        return std::nullopt;
    }
    // Whether every subset holds as many values as the first.
    bool subsets_of_one_size() const {
        for (std::size_t s = 1; s < count_; ++s)
            if (size(s) != size(0)) return false;
        return true;
    }
    std::size_t start(std::size_t subset) const { return c_.subset_starts[first_ + subset]; }
    std::size_t start_index() const { return first_; }  // of the first subset, in the columns' subset_starts
    const RowColumns& columns() const { return c_; }

private:
    std::size_t end(std::size_t subset) const {
        const std::size_t next = first_ + subset + 1;
        return next < c_.subset_starts.size() ? c_.subset_starts[next] : c_.rows;
    }

    const RowColumns& c_;
    std::size_t first_;
    std::size_t count_;
    const std::vector<ReferenceRow>& references_;
};

// Rows in writing order: each message takes the next of the subsets its subsets field
// counts, which must count every subset.
bool count_subsets(PyObject* messages, RowColumns& c, MessagesToWrite& m) {
    if (!m.read_subset_counts(messages)) return false;
    const std::size_t counted = m.messages.empty() ? 0 : m.messages.back().first_subset + m.messages.back().subsets;
    if (counted != c.subset_starts.size()) {
        PyErr_Format(PyExc_ValueError, "write: the messages' subsets count %zu subsets, subset_starts %zu", counted,
                     c.subset_starts.size());
        return false;
    }
    return true;
}

// Asks for the cache line holding `address` to be loaded, where the compiler can say so.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Value i of every subset of a message (see GivesColumns), read from the values of a
// few neighbouring columns copied subset by subset (ColumnValues' tile), missing rows as NaN.
struct RowsColumn {
    const double* values;       // one per subset
    IntegerColumn descriptors;
    const std::size_t* order;   // nullptr: rows in order
    const std::size_t* starts;  // of the message's subsets, in the rows' order
    std::size_t count;
    std::size_t i;
    bool same_descriptors;      // every subset's descriptors are the first's, in order

    bool descriptors_are(std::uint32_t d) const {
        if (same_descriptors) return count == 0 || descriptor(0) == d;
        for (std::size_t s = 0; s < count; ++s)
            if (descriptor(s) != d) return false;
        return true;
    }
    double value(std::size_t s) const { return values[s]; }

private:
    std::size_t row(std::size_t s) const { return order == nullptr ? starts[s] + i : order[starts[s] + i]; }
    std::uint32_t descriptor(std::size_t s) const { return static_cast<std::uint32_t>(descriptors[row(s)]); }
};

// The values of a compressed message whose subsets hold as many values each: the
// writer takes value i of every subset in turn, a column at a time.
//
// The rows hold a subset's values one after another, so a column is read with a
// stride of a whole subset, one cache line for each of its values: a message of a
// thousand subsets of hundreds of values waited on memory for most of its writing.
// Columns are therefore copied a tile of tile_columns at a time, each subset's
// values of the tile read together from the lines that hold them, and the writer
// reads each column from the tile, one value after another.
class ColumnValues {
public:
    explicit ColumnValues(const RowValues& rows) : rows_(rows), same_descriptors_(descriptors_repeat(rows)) {}

    std::size_t subsets() const { return rows_.subsets(); }
    std::size_t size(std::size_t subset) const { return rows_.size(subset); }
    void at(std::size_t subset, std::size_t i, SourceValue& v) const { rows_.at(subset, i, v); }
    // Column i (i < size(0)). The walk asks for the columns in order: the tile holding
    // column i is copied once, for it and the columns after it. (The tile is a cache:
    // column() is const as the writer sees the source.)
    RowsColumn column(std::size_t i) const {
        const RowColumns& c = rows_.columns();
        if (i < tile_first_ || i >= tile_first_ + tile_count_) copy_tile(i);
        return {tile_.data() + (i - tile_first_) * subsets(), c.descriptor, c.order.empty() ? nullptr : c.order.data(),
                c.subset_starts.data() + rows_.start_index(), subsets(), i, same_descriptors_};
    }
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        return rows_.new_reference(subset, k);
    }

    static constexpr std::size_t tile_columns = 32;
    static constexpr std::size_t prefetch_distance = 16;

private:
    // Columns first .. first + tile_columns (fewer at the end) of every subset into the
    // tile, column by column; a missing row as NaN, as the writer takes it.
    void copy_tile(std::size_t first) const {
        const RowColumns& c = rows_.columns();
        tile_first_ = first;
        tile_count_ = std::min(tile_columns, size(0) - first);
        tile_.resize(tile_count_ * subsets());
        const std::size_t* starts = c.subset_starts.data() + rows_.start_index();
        if (c.order.empty() && c.missing.int32 == nullptr && c.missing.small == nullptr &&
            (c.missing.data == nullptr || c.missing.bytes != nullptr))
            copy_tile_of(starts, first, c.value, c.missing.bytes);  // as read_values gives them
        else
            copy_tile_of(starts, first, c.value, c.missing, c.order.empty() ? nullptr : c.order.data());
    }
    // copy_tile for rows in order whose missing flags (if any) are octets: each subset's
    // values of the tile lie one after another. The subsets' rows lie a subset's length
    // apart, a stride the processor does not foresee across pages: each subset's lines
    // are asked for prefetch_distance subsets before they are read.
    void copy_tile_of(const std::size_t* starts, std::size_t first, const double* values,
                      const std::uint8_t* missing) const {
        const std::size_t n = subsets(), count = tile_count_;
        double* out = tile_.data();
        constexpr double none = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t s = 0; s < n; ++s) {
            const std::size_t row = starts[s] + first;
            const double* from = values + row;
            if (s + prefetch_distance < n) {  // the lines of a subset further on, asked for early
                const std::size_t ahead = starts[s + prefetch_distance] + first;
                for (std::size_t k = 0; k < count; k += 8) prefetch(values + ahead + k);
                if (missing != nullptr) prefetch(missing + ahead);
            }
            if (missing == nullptr) {
                for (std::size_t k = 0; k < count; ++k) out[k * n + s] = from[k];
            } else {
                const std::uint8_t* flags = missing + row;
                for (std::size_t k = 0; k < count; ++k) out[k * n + s] = flags[k] != 0 ? none : from[k];
            }
        }
    }
    // copy_tile for any other rows: sorted (order), or missing flags of another type.
    void copy_tile_of(const std::size_t* starts, std::size_t first, const double* values, const IntegerColumn& missing,
                      const std::size_t* order) const {
        const std::size_t n = subsets();
        double* out = tile_.data();
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t k = 0; k < tile_count_; ++k) {
                const std::size_t place = starts[s] + first + k;
                const std::size_t r = order == nullptr ? place : order[place];
                const bool none = missing.data != nullptr && missing[r] != 0;
                out[k * n + s] = none ? std::numeric_limits<double>::quiet_NaN() : values[r];
            }
        }
    }

    // Whether every subset's rows, in order, hold the first subset's descriptors: compared
    // once for the message, each column need not look at every subset's descriptor.
    // Found for rows in order with int32 descriptors (as read_values gives them).
    static bool descriptors_repeat(const RowValues& rows) {
        const RowColumns& c = rows.columns();
        if (!c.order.empty() || c.descriptor.int32 == nullptr || rows.subsets() == 0) return false;
        const std::int32_t* first = c.descriptor.int32 + rows.start(0);
        const std::size_t bytes = rows.size(0) * sizeof(std::int32_t);
        for (std::size_t s = 1; s < rows.subsets(); ++s)
            if (std::memcmp(c.descriptor.int32 + rows.start(s), first, bytes) != 0) return false;
        return true;
    }

    const RowValues& rows_;
    bool same_descriptors_;
    mutable std::vector<double> tile_;  // tile_count_ columns of subsets() values each
    mutable std::size_t tile_first_ = 0;
    mutable std::size_t tile_count_ = 0;
};

// The row columns of write's dict; false with a Python error set.
struct HeldRows {
    HeldBuffer file, message, subset, position, descriptor, value, missing, text;
};

// Rows in writing order: each subset's first row, rising from 0 (a subset may have no rows).
bool read_subset_starts(PyObject* object, RowColumns& c) {
    const Py_ssize_t count = PyObject_Length(object);
    if (count < 0) return false;
    HeldBuffer held;
    IntegerColumn starts;
    if (!integer_column(object, "subset_starts", static_cast<std::size_t>(count), held, starts)) return false;
    c.subset_starts.resize(static_cast<std::size_t>(count));
    std::int64_t last = 0;
    for (std::size_t s = 0; s < c.subset_starts.size(); ++s) {
        const std::int64_t start = starts[s];
        if ((s == 0 && start != 0) || start < last || static_cast<std::uint64_t>(start) > c.rows) {
            PyErr_Format(PyExc_ValueError, "write: subset_starts must rise from 0 to at most %zu rows (subset %zu: %lld)",
                         c.rows, s, static_cast<long long>(start));
            return false;
        }
        c.subset_starts[s] = static_cast<std::size_t>(start);
        last = start;
    }
    if (c.subset_starts.empty() && c.rows != 0) {
        PyErr_SetString(PyExc_ValueError, "write: rows without subsets (subset_starts is empty)");
        return false;
    }
    c.in_writing_order = true;
    return true;
}

bool read_rows(PyObject* dict, RowColumns& c, HeldRows& held) {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "write: rows must be a dict of columns");
        return false;
    }
    PyObject* value = item_of(dict, "rows", "value");
    if (value == nullptr) return false;
    const Py_ssize_t rows = PyObject_Length(value);
    if (rows < 0) return false;
    c.rows = static_cast<std::size_t>(rows);
    const auto integers = [&](const char* name, HeldBuffer& h, IntegerColumn& out, bool required) {
        PyObject* object = item_of(dict, "rows", name, required);
        if (object == nullptr) return !required;
        if (object == Py_None && !required) return true;
        return integer_column(object, name, c.rows, h, out);
    };
    PyObject* texts = item_of(dict, "rows", "texts");
    const bool values_read = float_column(value, "value", c.rows, held.value, c.value) &&
                             integers("descriptor", held.descriptor, c.descriptor, true) &&
                             integers("missing", held.missing, c.missing, false) &&
                             integers("text", held.text, c.text_code, true) && texts != nullptr &&
                             strings_of(texts, "texts", c.texts);
    if (!values_read) return false;
    PyObject* subset_starts = item_of(dict, "rows", "subset_starts", false);
    if (subset_starts != nullptr && subset_starts != Py_None) return read_subset_starts(subset_starts, c);
    PyObject* file_names = item_of(dict, "rows", "file_names");
    return integers("file", held.file, c.file, true) && integers("message", held.message, c.message, true) &&
           integers("subset", held.subset, c.subset, true) && integers("position", held.position, c.position, false) &&
           file_names != nullptr && strings_of(file_names, "file_names", c.file_names);
}


}  // namespace

PyObject* message_parts(PyObject*, PyObject* args) {
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "y*:message_parts", &view)) return nullptr;
    const Bytes buffer(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    auto parsed = parse_message_any_edition(buffer, OddDescriptorOctet::pass_over);
    if (!parsed.ok()) {
        PyBuffer_Release(&view);
        return py::raise(std::move(parsed).error(), describe_in_package);
    }
    const BufrMessage& m = parsed.value();
    const CarriedOctets carried = carried_octets(m, buffer);
    PyRef d(PyDict_New());
    bool ok = static_cast<bool>(d);
    for (const HeaderField& f : written_header_fields)
        ok = ok && put_item(d.get(), f.name, PyLong_FromUnsignedLongLong(f.get(m)));
    // The year as section 1 holds it: an edition-4 year of century stays one, so
    // that it is written back as it was read (editions 2 and 3 give 2000 + YY).
    ok = ok && put_item(d.get(), "year", PyLong_FromLong(m.typical_year)) &&
         put_item(d.get(), "subsets", PyLong_FromLong(m.number_of_subsets)) &&
         put_item(d.get(), "descriptors", py::new_code_list(m.unexpanded_descriptors)) &&
         put_item(d.get(), "section1_local", bytes_of(carried.section1_local)) &&
         put_item(d.get(), "section2",
                  m.local_section_present ? bytes_of(carried.section2) : Py_NewRef(Py_None));
    PyBuffer_Release(&view);
    return ok ? d.release() : nullptr;
}

namespace {

// Whether a message's descriptors, expanded, change reference values (2 03 YYY but 2 03 255).
bool changes_references(const BufrMessage& m, const TableSet& tables) {
    auto expanded = expand_descriptor_list(tables, m.unexpanded_descriptors);
    if (!expanded.ok()) return false;
    for (const std::uint32_t code : expanded.value())
        if (code > 203000 && code < 203255) return true;
    return false;
}

// The (subset, element, value) triples of a message's 2 03 YYY values; () when it has
// none or does not decode (it has no values to write then either).
PyObject* reference_triples(Bytes message, TableChooser& chooser) {
    auto parsed = parse_message_any_edition(message, OddDescriptorOctet::pass_over);
    if (!parsed.ok()) return PyTuple_New(0);
    const BufrMessage& m = parsed.value();
    auto tables = chooser.tables_for(m);
    if (!tables.ok() || !changes_references(m, *tables.value())) return PyTuple_New(0);
    auto values = decode_message_values(m, *tables.value(),
                                        message.subspan(m.section4_data_offset, m.section4_data_length));
    if (!values.ok()) return PyTuple_New(0);
    const std::vector<NewReference>& found = values.value().new_references;
    PyRef triples(PyTuple_New(static_cast<Py_ssize_t>(found.size())));
    if (!triples) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Compressed data has one value for every subset; uncompressed subsets count from 1 as the rows do.
        const long long subset = m.compressed_data ? 0 : static_cast<long long>(found[i].subset) + 1;
        PyObject* triple = Py_BuildValue("(LkL)", subset, static_cast<unsigned long>(found[i].element),
                                         static_cast<long long>(found[i].value));
        if (triple == nullptr) return nullptr;
        PyTuple_SET_ITEM(triples.get(), static_cast<Py_ssize_t>(i), triple);
    }
    return triples.release();
}

}  // namespace

PyObject* new_references(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"messages", "tables", "definitions", "bundled", "code_flags", "local_tables",
                                     nullptr};
    PyObject* messages_object;
    TableArguments tables;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$Ozzzz:new_references", const_cast<char**>(keywords),
                                     &messages_object, &tables.tables, &tables.definitions, &tables.bundled,
                                     &tables.code_flags, &tables.local_tables))
        return nullptr;
    std::unique_ptr<TableChooser> chooser = chooser_of(tables, "new_references");
    if (!chooser) return nullptr;
    py::HeldBuffers held;
    if (!held.hold(messages_object)) return nullptr;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(held.bytes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < held.bytes.size(); ++i) {
        PyObject* triples = reference_triples(held.bytes[i], *chooser);
        if (triples == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), triples);
    }
    return list.release();
}

namespace {

// What writing keeps from message to message: the plan of the last subsets written, and
// the elements the walk looked up in the tables.
struct WritingMemory {
    SubsetPlan plan;
    ElementLookup elements;
};

// The writing memory of this thread, kept from call to call: messages of one template
// repeat one subset's walk, and a program that writes a message per call would otherwise
// walk its first subset (and clear the lookup's slots) on every call. Kept only for the
// tables the engine loads and keeps for the life of the process (bundled, or under a
// definitions root), which are the same objects on every call: a plan and a lookup are
// made for their tables by their address, and a TableSet given by the caller may be
// freed and another made at the same address. Each thread has its own (the writing
// runs without the GIL).
WritingMemory& lasting_memory() {
    thread_local WritingMemory memory;
    return memory;
}

}  // namespace

PyObject* write(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"messages", "rows", "tables", "definitions", "bundled",
                                     "code_flags", "local_tables", nullptr};
    PyObject *messages_object, *rows_object;
    TableArguments tables;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$Ozzzz:write", const_cast<char**>(keywords),
                                     &messages_object, &rows_object, &tables.tables, &tables.definitions,
                                     &tables.bundled, &tables.code_flags, &tables.local_tables))
        return nullptr;
    std::unique_ptr<TableChooser> chooser = chooser_of(tables, "write");
    if (!chooser) return nullptr;
    MessagesToWrite m;
    RowColumns columns;
    HeldRows held;
    if (!m.read(messages_object) || !read_rows(rows_object, columns, held)) return nullptr;
    if (!(columns.in_writing_order ? count_subsets(messages_object, columns, m) : group_rows(columns, m)))
        return nullptr;

    // Every message is written before any is handed back: a failure leaves nothing half-written.
    // Messages without values are not written.
    std::vector<std::vector<std::uint8_t>> written;
    std::optional<std::string> failure;
    // For tables given: kept for this call only (made on the heap: an empty optional of it was zeroed whole).
    std::unique_ptr<WritingMemory> call_memory;
    if (tables.tables != Py_None) call_memory = std::make_unique<WritingMemory>();
    WritingMemory& memory = call_memory ? *call_memory : lasting_memory();
    SubsetPlan& plan = memory.plan;
    ElementLookup& elements = memory.elements;
    if (!py::without_gil([&] {
            for (const MessageToWrite& message : m.messages) {
                if (message.subsets == 0) continue;
                auto tables_found = chooser->tables_for(message.header);
                if (!tables_found.ok()) {
                    failure = m.label(message) + ": " + describe_in_package(tables_found.error());
                    return;
                }
                const CarriedOctets carried{message.section1_local, message.section2};
                const RowValues values(columns, message);
                auto octets = message.header.compressed_data != 0 && values.subsets_of_one_size()
                                  ? write_bufr_message(message.header, carried, *tables_found.value(),
                                                       ColumnValues(values), elements)
                                  : write_bufr_message(message.header, carried, *tables_found.value(), values, elements,
                                                       &plan);
                if (!octets.ok()) {
                    failure = m.label(message) + ": " + describe_in_package(octets.error());
                    return;
                }
                written.push_back(std::move(octets).value());
            }
        }))
        return nullptr;
    if (failure) {
        PyErr_SetString(PyExc_ValueError, failure->c_str());
        return nullptr;
    }
    PyRef list(PyList_New(static_cast<Py_ssize_t>(written.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < written.size(); ++i) {
        PyObject* item = bytes_of(written[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace quorvel::engine

namespace quorvel::engine {

namespace {

// What messages were written from, value by value, as the wide writer's check compares it.
struct WrittenValues {
    std::size_t size = 0;
    IntegerColumn descriptor, missing, text, element;
    const double* value = nullptr;
    std::vector<std::string> texts;   // without trailing blanks
    std::vector<double> tens;          // per element, 10^scale
};

// The text without trailing spaces.
std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// A sink that compares each value a written message decodes to with the value it was
// written from, as check_written in the package compares them, and notes whether all
// agree. It is stricter where that is simpler (compressed data, texts where numbers
// were written): a false answer only sends the caller to the full comparison.
class ReadBackSink {
public:
    // The sink of the messages whose values are expected[begin, end).
    ReadBackSink(const WrittenValues& expected, std::size_t begin, std::size_t end)
        : expected_(expected), next_(begin), end_(end) {}

    bool all_agree() const { return agree_ && next_ == end_; }
    bool agreeing() const { return agree_; }
    void disagree() { agree_ = false; }

    std::uint32_t store_text(std::string_view text) {
        text_.assign(text);
        return 0;
    }
    void begin_subset() {}
    void put(const ReadValue& v) {
        if (v.kind == ValueKind::signify_character) return;  // not among the written values
        agree_ = agree_ && next_ < end_ && agrees(v, next_);
        ++next_;
    }
    void put_uniform_column(const ReadValue&) { agree_ = false; }
    void begin_column(const ReadValue&) { agree_ = false; }
    void put_cell(const ReadValue&) { agree_ = false; }
    void end_columns(std::size_t) {}

private:
    bool agrees(const ReadValue& v, std::size_t k) const {
        const WrittenValues& e = expected_;
        if (static_cast<std::int64_t>(v.descriptor) != e.descriptor[k]) return false;
        const bool missing = e.missing[k] != 0;
        if (v.missing() != missing) return false;
        const std::int64_t text = e.text[k];
        if (v.is_text()) {
            if (missing) return true;
            return text >= 0 && static_cast<std::size_t>(text) < e.texts.size() &&
                   e.texts[static_cast<std::size_t>(text)] == without_trailing_blanks(text_);
        }
        if (text >= 0) return false;
        if (missing) return true;
        const std::int64_t element = e.element[k];
        if (element < 0 || static_cast<std::size_t>(element) >= e.tens.size()) return false;
        // The written number as its element's scale rounds it, within a relative 1e-9.
        const double tens = e.tens[static_cast<std::size_t>(element)];
        const double meant = std::rint(e.value[k] * tens) / tens;
        const double read = v.value ? *v.value : std::numeric_limits<double>::quiet_NaN();
        return !(std::fabs(read - meant) > 1e-9 * std::fabs(meant));
    }

    const WrittenValues& expected_;
    std::size_t next_;
    std::size_t end_;
    bool agree_ = true;
    std::string text_;
};

// The tables of the last message read back: written messages share one choice, and
// asking the chooser takes its lock.
struct LastTables {
    std::optional<TableChoice> choice;
    const TableSet* tables = nullptr;

    const TableSet* for_message(TableChooser& chooser, const BufrMessage& message) {
        const TableChoice wanted = table_choice(message);
        if (choice == wanted) return tables;
        auto found = chooser.tables_for(message);
        if (!found.ok()) return nullptr;
        choice = wanted;
        tables = found.value();
        return tables;
    }
};

// Whether `buffer` is one whole uncompressed message that decodes into `sink`.
bool reads_into(Bytes buffer, TableChooser& chooser, LastTables& last, ElementLookup& elements, DecodePlan& plan,
                ReadBackSink& sink) {
    const std::vector<FoundMessage> found = scan_messages(buffer);
    if (found.size() != 1 || found[0].frame_error || found[0].offset != 0 || found[0].length != buffer.size())
        return false;
    auto header = parse_message_any_edition(buffer, OddDescriptorOctet::pass_over);
    if (!header.ok() || header.value().compressed_data) return false;
    const BufrMessage& m = header.value();
    const TableSet* tables = last.for_message(chooser, m);
    if (tables == nullptr) return false;
    return decode_section4_replaying(data_description(m), *tables,
                                     buffer.subspan(m.section4_data_offset, m.section4_data_length), sink, elements,
                                     plan)
        .ok();
}

bool read_written_values(PyObject* descriptor, PyObject* value, PyObject* missing, PyObject* text,
                         PyObject* element, PyObject* texts, PyObject* scales, HeldRows& held, WrittenValues& out) {
    const Py_ssize_t size = PyObject_Length(descriptor);
    if (size < 0) return false;
    out.size = static_cast<std::size_t>(size);
    std::vector<std::string> given;
    std::vector<std::int64_t> scale_of;
    if (!integer_column(descriptor, "descriptor", out.size, held.descriptor, out.descriptor) ||
        !float_column(value, "value", out.size, held.value, out.value) ||
        !integer_column(missing, "missing", out.size, held.missing, out.missing) ||
        !integer_column(text, "text", out.size, held.text, out.text) ||
        !integer_column(element, "element", out.size, held.message, out.element) || !strings_of(texts, "texts", given))
        return false;
    for (const std::string& t : given) out.texts.emplace_back(without_trailing_blanks(t));
    PyRef items(PySequence_Fast(scales, "reads_back: scales must be a sequence of int"));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        const long scale = PyLong_AsLong(PySequence_Fast_GET_ITEM(items.get(), i));
        if (scale == -1 && PyErr_Occurred()) return false;
        out.tens.push_back(std::pow(10.0, static_cast<double>(scale)));
    }
    return true;
}

// Whether `messages` decode to expected[begin, end), one after another.
bool reads_back_messages(std::span<const Bytes> messages, TableChooser& chooser, const WrittenValues& expected,
                         std::size_t begin, std::size_t end) {
    try {
        ReadBackSink sink(expected, begin, end);
        ElementLookup elements;
        LastTables last;
        DecodePlan plan;  // messages of one template repeat one subset's reads
        for (const Bytes buffer : messages) {
            if (!reads_into(buffer, chooser, last, elements, plan, sink)) return false;
            if (!sink.agreeing()) return false;  // the full comparison will say where
        }
        return sink.all_agree();
    } catch (const std::bad_alloc&) {
        return false;  // the full comparison will try again, or say so
    }
}

// Each message's first value, when given (None: not given): from 0, never falling, within the values.
bool first_values_of(PyObject* object, std::size_t messages, std::size_t values, HeldBuffer& held,
                     std::vector<std::size_t>& out) {
    if (object == Py_None) return true;
    IntegerColumn firsts;
    if (!integer_column(object, "first_values", messages, held, firsts)) return false;
    for (std::size_t m = 0; m < messages; ++m) {
        const std::int64_t first = firsts[m];
        if ((m == 0 && first != 0) || first < 0 || static_cast<std::uint64_t>(first) > values ||
            (m > 0 && static_cast<std::size_t>(first) < out.back())) {
            PyErr_Format(PyExc_ValueError, "reads_back: first_values must rise from 0 within the %zu values", values);
            return false;
        }
        out.push_back(static_cast<std::size_t>(first));
    }
    return true;
}

}  // namespace

PyObject* reads_back(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"messages", "descriptor", "value", "missing", "text", "element", "texts",
                                     "scales", "first_values", "threads", "tables", "definitions", "bundled",
                                     "code_flags", "local_tables", nullptr};
    PyObject *messages_object, *descriptor, *value, *missing, *text, *element, *texts, *scales;
    PyObject* first_values = Py_None;
    int threads = 1;
    TableArguments tables;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO|$OiOzzzz:reads_back", const_cast<char**>(keywords),
                                     &messages_object, &descriptor, &value, &missing, &text, &element, &texts,
                                     &scales, &first_values, &threads, &tables.tables, &tables.definitions,
                                     &tables.bundled, &tables.code_flags, &tables.local_tables))
        return nullptr;
    std::unique_ptr<TableChooser> chooser = chooser_of(tables, "reads_back");
    if (!chooser) return nullptr;
    py::HeldBuffers messages;
    HeldRows held;
    WrittenValues expected;
    if (!messages.hold(messages_object) ||
        !read_written_values(descriptor, value, missing, text, element, texts, scales, held, expected))
        return nullptr;
    HeldBuffer held_firsts;
    std::vector<std::size_t> firsts;
    if (!first_values_of(first_values, messages.bytes.size(), expected.size, held_firsts, firsts)) return nullptr;
    // Without each message's first value the messages are read back on one thread, in order.
    const std::size_t parts = firsts.empty() ? 1 : threads_for(firsts.size(), 256, static_cast<unsigned>(threads));
    std::vector<char> agree(parts, 0);
    if (!py::without_gil([&] {
            run_parts(parts, [&](std::size_t part) {
                const std::size_t first = messages.bytes.size() * part / parts;
                const std::size_t end = messages.bytes.size() * (part + 1) / parts;
                const std::size_t begin_value = firsts.empty() ? 0 : firsts[first];
                const std::size_t end_value = firsts.empty() || end == firsts.size() ? expected.size : firsts[end];
                agree[part] = reads_back_messages(std::span<const Bytes>(messages.bytes).subspan(first, end - first),
                                                  *chooser, expected, begin_value, end_value);
            });
        }))
        return nullptr;
    return PyBool_FromLong(std::all_of(agree.begin(), agree.end(), [](char a) { return a != 0; }));
}

}  // namespace quorvel::engine
