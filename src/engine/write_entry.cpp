#include "write_entry.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "binding/held_buffers.hpp"
#include "binding/py_ref.hpp"
#include "binding/without_gil.hpp"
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

// The header record of a dict as message_parts gives it; false with a Python error set.
bool header_of(PyObject* dict, BufrMessage& m, std::vector<std::uint8_t>& section1_local,
               std::vector<std::uint8_t>& section2) {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "write: each message must be a dict");
        return false;
    }
    const auto field = [&](const char* name, std::uint64_t max, std::uint64_t& out) {
        PyObject* value = PyDict_GetItemString(dict, name);
        if (value == nullptr) {
            PyErr_Format(PyExc_KeyError, "write: a message has no %s", name);
            return false;
        }
        return py::unsigned_argument(value, name, max, out);
    };
    std::uint64_t v = 0;
    for (const HeaderField& f : written_header_fields) {
        if (!field(f.name, f.max, v)) return false;
        f.set(m, v);
    }
    if (!field("year", 65535, v)) return false;
    m.typical_year = static_cast<std::uint16_t>(v);
    PyObject* descriptors = PyDict_GetItemString(dict, "descriptors");
    if (descriptors == nullptr) {
        PyErr_SetString(PyExc_KeyError, "write: a message has no descriptors");
        return false;
    }
    if (!py::code_list_argument(descriptors, "descriptors", m.unexpanded_descriptors)) return false;
    const auto octets = [&](const char* name, std::vector<std::uint8_t>& out, bool& present) {
        PyObject* value = PyDict_GetItemString(dict, name);
        present = value != nullptr && value != Py_None;
        if (!present) return true;
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return false;
        const auto* start = static_cast<const std::uint8_t*>(view.buf);
        out.assign(start, start + view.len);
        PyBuffer_Release(&view);
        return true;
    };
    bool present = false;
    if (!octets("section1_local", section1_local, present)) return false;
    if (!octets("section2", section2, m.local_section_present)) return false;
    return true;
}

// A value column given to write, checked for its item size and length.
template <class T>
bool column_of(PyObject* object, const char* name, std::size_t rows, HeldBuffer& held, const T*& out) {
    if (!held.hold(object)) return false;
    if (held.view.itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
        static_cast<std::size_t>(held.view.len) != rows * sizeof(T)) {
        PyErr_Format(PyExc_ValueError, "write: %s must hold %zu items of %zu octets", name, rows, sizeof(T));
        return false;
    }
    out = static_cast<const T*>(held.view.buf);
    return true;
}

// The rows of value columns: every value of a message, subset by subset.
struct RowColumns {
    const std::int64_t* subset_starts = nullptr;  // per subset of every message: its first row
    std::size_t subsets = 0;
    std::size_t rows = 0;
    const std::int64_t* descriptor = nullptr;
    const double* value = nullptr;
    const bool* missing = nullptr;
    const std::int32_t* text_code = nullptr;
    std::vector<std::string> texts;
};

// The value source of one message: subsets first .. first + count of the columns.
class RowValues {
public:
    RowValues(const RowColumns& columns, std::size_t first, std::size_t count)
        : c_(columns), first_(first), count_(count) {}

    std::size_t subsets() const { return count_; }
    std::size_t size(std::size_t subset) const { return end(subset) - start(subset); }
    void at(std::size_t subset, std::size_t i, SourceValue& v) const {
        const std::size_t row = start(subset) + i;
        v.descriptor = static_cast<std::uint32_t>(c_.descriptor[row]);
        v.raw.reset();
        v.value.reset();
        v.text.reset();
        if (c_.missing[row]) return;
        if (!std::isnan(c_.value[row])) v.value = c_.value[row];
        const std::int32_t code = c_.text_code[row];
        if (code >= 0 && static_cast<std::size_t>(code) < c_.texts.size()) v.text = c_.texts[code];
    }
    // The columns hold no 2 03 YYY reference values.
    std::optional<std::int64_t> new_reference(std::size_t, std::size_t) const { return std::nullopt; }

private:
    std::size_t start(std::size_t subset) const { return static_cast<std::size_t>(c_.subset_starts[first_ + subset]); }
    std::size_t end(std::size_t subset) const {
        const std::size_t next = first_ + subset + 1;
        return next < c_.subsets ? static_cast<std::size_t>(c_.subset_starts[next]) : c_.rows;
    }

    const RowColumns& c_;
    std::size_t first_;
    std::size_t count_;
};

// Subset starts must rise within the rows, or a subset would read past them.
bool starts_in_order(const RowColumns& c) {
    for (std::size_t s = 0; s < c.subsets; ++s) {
        const std::int64_t start = c.subset_starts[s];
        if (start < 0 || static_cast<std::size_t>(start) > c.rows) return false;
        if (s > 0 && start < c.subset_starts[s - 1]) return false;
    }
    return true;
}

struct MessageToWrite {
    BufrMessage header;
    std::vector<std::uint8_t> section1_local;
    std::vector<std::uint8_t> section2;
    std::string label;
    std::size_t first_subset = 0;
    std::size_t subsets = 0;
};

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

PyObject* write(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"messages", "subset_counts", "subset_starts", "descriptor", "value",
                                     "missing", "text_code", "texts", "tables", "definitions", "bundled",
                                     "code_flags", "local_tables", nullptr};
    PyObject *messages_object, *counts_object, *starts_object, *descriptor_object, *value_object, *missing_object,
        *code_object, *texts_object;
    TableArguments tables;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO|$Ozzzz:write", const_cast<char**>(keywords),
                                     &messages_object, &counts_object, &starts_object, &descriptor_object,
                                     &value_object, &missing_object, &code_object, &texts_object, &tables.tables,
                                     &tables.definitions, &tables.bundled, &tables.code_flags, &tables.local_tables))
        return nullptr;
    std::unique_ptr<TableChooser> chooser = chooser_of(tables, "write");
    if (!chooser) return nullptr;

    PyRef messages_list(PySequence_Fast(messages_object, "write: messages must be a sequence of dicts"));
    if (!messages_list) return nullptr;
    const auto message_count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(messages_list.get()));
    HeldBuffer counts_held, starts_held, descriptor_held, value_held, missing_held, code_held;
    const std::int64_t* counts = nullptr;
    if (!column_of(counts_object, "subset_counts", message_count, counts_held, counts)) return nullptr;
    RowColumns columns;
    std::size_t subsets = 0;
    for (std::size_t i = 0; i < message_count; ++i) {
        if (counts[i] < 0) {
            PyErr_SetString(PyExc_ValueError, "write: subset_counts must not be negative");
            return nullptr;
        }
        subsets += static_cast<std::size_t>(counts[i]);
    }
    columns.subsets = subsets;
    columns.rows = static_cast<std::size_t>(PyObject_Length(descriptor_object));
    if (PyErr_Occurred()) return nullptr;
    if (!column_of(starts_object, "subset_starts", subsets, starts_held, columns.subset_starts) ||
        !column_of(descriptor_object, "descriptor", columns.rows, descriptor_held, columns.descriptor) ||
        !column_of(value_object, "value", columns.rows, value_held, columns.value) ||
        !column_of(missing_object, "missing", columns.rows, missing_held, columns.missing) ||
        !column_of(code_object, "text_code", columns.rows, code_held, columns.text_code))
        return nullptr;
    if (!starts_in_order(columns)) {
        PyErr_SetString(PyExc_ValueError, "write: subset_starts must rise within the rows");
        return nullptr;
    }
    PyRef texts_list(PySequence_Fast(texts_object, "write: texts must be a sequence of str"));
    if (!texts_list) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(texts_list.get()); ++i) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(texts_list.get(), i), &size);
        if (text == nullptr) return nullptr;
        columns.texts.emplace_back(text, static_cast<std::size_t>(size));
    }

    std::vector<MessageToWrite> messages(message_count);
    std::size_t next_subset = 0;
    for (std::size_t i = 0; i < message_count; ++i) {
        PyObject* dict = PySequence_Fast_GET_ITEM(messages_list.get(), static_cast<Py_ssize_t>(i));
        MessageToWrite& m = messages[i];
        if (!header_of(dict, m.header, m.section1_local, m.section2)) return nullptr;
        PyObject* label = PyDict_GetItemString(dict, "label");
        const char* label_text = label != nullptr ? PyUnicode_AsUTF8(label) : nullptr;
        if (label != nullptr && label_text == nullptr) return nullptr;
        m.label = label_text != nullptr ? label_text : "message " + std::to_string(i + 1);
        m.first_subset = next_subset;
        m.subsets = static_cast<std::size_t>(counts[i]);
        next_subset += m.subsets;
    }

    // Every message is written before any is handed back: a failure leaves nothing half-written.
    std::vector<std::vector<std::uint8_t>> written(message_count);
    std::optional<std::string> failure;
    if (!py::without_gil([&] {
            ElementLookup elements;
            for (std::size_t i = 0; i < message_count && !failure; ++i) {
                const MessageToWrite& m = messages[i];
                auto tables_found = chooser->tables_for(m.header);
                if (!tables_found.ok()) {
                    failure = m.label + ": " + describe_in_package(tables_found.error());
                    break;
                }
                const CarriedOctets carried{m.section1_local, m.section2};
                const RowValues values(columns, m.first_subset, m.subsets);
                auto octets = write_bufr_message(m.header, carried, *tables_found.value(), values, elements);
                if (!octets.ok()) failure = m.label + ": " + describe_in_package(octets.error());
                else written[i] = std::move(octets).value();
            }
        }))
        return nullptr;
    if (failure) {
        PyErr_SetString(PyExc_ValueError, failure->c_str());
        return nullptr;
    }
    PyRef list(PyList_New(static_cast<Py_ssize_t>(message_count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < message_count; ++i) {
        PyObject* item = bytes_of(written[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace quorvel::engine
