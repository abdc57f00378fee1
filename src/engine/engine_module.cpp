// quorvel._engine: the package's own decoder. It decodes many messages into
// value columns through the core's column sink, with the GIL released and on
// several threads, and hands the columns to Python as buffers, not as one
// object per value. The specified module _quorvel stays as it is.
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "array_object.hpp"
#include "data/batch_decode.hpp"
#include "py_ref.hpp"
#include "value_object.hpp"

namespace quorvel::engine {

using py::PyRef;

namespace {

// --- small conversions -----------------------------------------------------------

PyObject* str_of(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* error_text(const std::optional<BufrError>& error) {
    if (!error) Py_RETURN_NONE;
    return str_of(describe(*error));
}

// Sets `key` of `dict` to a new reference, which it consumes.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

// Buffers the caller passed, held for the whole call.
class HeldBuffers {
public:
    ~HeldBuffers() {
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
    }
    bool hold(PyObject* sequence) {
        PyRef items(PySequence_Fast(sequence, "buffers must be a sequence of bytes-like objects"));
        if (!items) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        views_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_buffer view;
            if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(items.get(), i), &view, PyBUF_SIMPLE) != 0) return false;
            views_.push_back(view);
            bytes.emplace_back(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
        }
        return true;
    }
    std::vector<Bytes> bytes;

private:
    std::vector<Py_buffer> views_;
};

// --- scan --------------------------------------------------------------------------

PyObject* found_tuple(const FoundMessage& m) {
    PyRef error(error_text(m.frame_error));
    if (!error) return nullptr;
    return Py_BuildValue("(nnBO)", static_cast<Py_ssize_t>(m.offset), static_cast<Py_ssize_t>(m.length),
                         static_cast<unsigned char>(m.edition), error.get());
}

PyObject* scan(PyObject*, PyObject* args) {
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "y*:scan", &view)) return nullptr;
    std::vector<FoundMessage> found;
    try {
        Py_BEGIN_ALLOW_THREADS
        found = scan_messages(Bytes(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
        Py_END_ALLOW_THREADS
    } catch (const std::bad_alloc&) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyObject* item = found_tuple(found[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// --- decode ------------------------------------------------------------------------

PyObject* header_dict(const BufrMessage& m) {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    const std::pair<const char*, long> fields[] = {
        {"edition", m.edition},
        {"master_table", m.master_table_number},
        {"centre", m.originating_centre},
        {"subcentre", m.originating_subcentre},
        {"update_sequence_number", m.update_sequence_number},
        {"data_category", m.data_category},
        {"international_data_subcategory", m.international_data_subcategory},
        {"local_data_subcategory", m.local_data_subcategory},
        {"master_version", m.master_tables_version_number},
        {"local_version", m.local_tables_version_number},
        {"year", typical_year_in_full(m)},
        {"month", m.typical_month},
        {"day", m.typical_day},
        {"hour", m.typical_hour},
        {"minute", m.typical_minute},
        {"second", m.typical_second},
        {"subsets", m.number_of_subsets},
        {"compressed", m.compressed_data},
        {"observed", m.observed_data},
    };
    // The keys are made into Python strings once: made afresh for every message
    // they cost more than the rest of the dict.
    static PyObject* keys[std::size(fields)] = {};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (keys[i] == nullptr && (keys[i] = PyUnicode_InternFromString(fields[i].first)) == nullptr) return nullptr;
        PyRef value(PyLong_FromLong(fields[i].second));
        if (!value || PyDict_SetItem(d.get(), keys[i], value.get()) != 0) return nullptr;
    }
    return d.release();
}

// The header of one message of edition 2, 3 or 4, as a dict; ValueError when it is not one.
PyObject* parse_header(PyObject*, PyObject* args) {
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "y*:parse_header", &view)) return nullptr;
    auto parsed = parse_message_any_edition(Bytes(static_cast<const std::uint8_t*>(view.buf),
                                                  static_cast<std::size_t>(view.len)));
    PyBuffer_Release(&view);
    if (!parsed.ok()) {
        PyRef text(str_of(describe(parsed.error())));
        if (text) PyErr_SetObject(PyExc_ValueError, text.get());
        return nullptr;
    }
    const BufrMessage& m = parsed.value();
    PyRef d(header_dict(m));
    if (!d || !set_item(d.get(), "length", PyLong_FromSize_t(m.total_length)) ||
        !set_item(d.get(), "descriptors", PyLong_FromSize_t(m.unexpanded_descriptors.size())))
        return nullptr;
    return d.release();
}

PyObject* message_tuple(const MessageRecord& r) {
    PyRef header(r.header ? header_dict(*r.header) : Py_NewRef(Py_None));
    PyRef error(error_text(r.error));
    if (!header || !error) return nullptr;
    return Py_BuildValue("(nnnBOOnnnn)", static_cast<Py_ssize_t>(r.found.source),
                         static_cast<Py_ssize_t>(r.found.offset), static_cast<Py_ssize_t>(r.found.length),
                         static_cast<unsigned char>(r.found.edition), header.get(), error.get(),
                         static_cast<Py_ssize_t>(r.first_subset), static_cast<Py_ssize_t>(r.subsets),
                         static_cast<Py_ssize_t>(r.first_value), static_cast<Py_ssize_t>(r.values));
}

PyObject* element_list(const ElementNumbers& elements) {
    const std::vector<ElementEntry>& entries = elements.entries();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ElementDefinition& e = *entries[i].element;
        PyRef key(str_of(e.abbreviation)), name(str_of(e.name)), unit(str_of(e.unit));
        if (!key || !name || !unit) return nullptr;
        PyObject* item = Py_BuildValue("(kOOO)", static_cast<unsigned long>(e.code), key.get(), name.get(), unit.get());
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// {element number: {raw: meaning}} for the raw values of coded elements.
PyObject* meanings_of(const std::vector<CodeMeaning>& meanings) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const CodeMeaning& m : meanings) {
        PyRef key(PyLong_FromLong(m.element));
        if (!key) return nullptr;
        PyObject* per_element = PyDict_GetItemWithError(result.get(), key.get());
        if (per_element == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            PyRef fresh(PyDict_New());
            if (!fresh || PyDict_SetItem(result.get(), key.get(), fresh.get()) != 0) return nullptr;
            per_element = fresh.get();
        }
        PyRef raw_key(PyLong_FromUnsignedLongLong(m.raw)), text(str_of(*m.meaning));
        if (!raw_key || !text || PyDict_SetItem(per_element, raw_key.get(), text.get()) != 0) return nullptr;
    }
    return result.release();
}

PyObject* text_list(const ValueColumns& v) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(v.texts())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.texts(); ++i) {
        PyObject* text = str_of(v.text_at(i));
        if (text == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

PyObject* result_dict(BatchResult& result) {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    PyRef messages(PyList_New(static_cast<Py_ssize_t>(result.messages.size())));
    if (!messages) return nullptr;
    for (std::size_t i = 0; i < result.messages.size(); ++i) {
        PyObject* item = message_tuple(result.messages[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(messages.get(), static_cast<Py_ssize_t>(i), item);
    }
    ValueColumns& v = result.values;
    if (!set_item(d.get(), "messages", messages.release()) || !set_item(d.get(), "elements", element_list(v.elements)) ||
        !set_item(d.get(), "meanings", meanings_of(result.meanings)) || !set_item(d.get(), "texts", text_list(v)))
        return nullptr;
    v.text_data = {};
    v.text_offsets = {};
    return set_item(d.get(), "descriptor", array_of(std::move(v.descriptor))) &&
                   set_item(d.get(), "kind", array_of(std::move(v.kind))) &&
                   set_item(d.get(), "missing", array_of(std::move(v.missing))) &&
                   set_item(d.get(), "value", array_of(std::move(v.value))) &&
                   set_item(d.get(), "raw", array_of(std::move(v.raw))) &&
                   set_item(d.get(), "text", array_of(std::move(v.text))) &&
                   set_item(d.get(), "element", array_of(std::move(v.element))) &&
                   set_item(d.get(), "subset_starts", array_of(std::move(v.subset_starts)))
               ? d.release()
               : nullptr;
}

// The TableSet inside a _quorvel.TableSet object: the two modules are built
// from the same sources, so the object's layout is the one value_object.hpp gives.
const TableSet* table_set_inside(PyObject* object) {
    PyRef module(PyImport_ImportModule("_quorvel"));
    if (!module) return nullptr;
    PyRef type(PyObject_GetAttrString(module.get(), "TableSet"));
    if (!type) return nullptr;
    const int is_table_set = PyObject_IsInstance(object, type.get());
    if (is_table_set < 0) return nullptr;
    if (is_table_set == 0) {
        PyErr_Format(PyExc_TypeError, "tables must be a _quorvel.TableSet, not %s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return &py::value_of<TableSet>(object);
}

// Tables given per table choice: keys are a master table version (int), or
// (master table, master version, centre, sub-centre, local version); a key of
// the second kind wins over one of the first.
class MappedTables : public TableChooser {
public:
    bool read(PyObject* mapping) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(mapping, &at, &key, &value)) {
            const TableSet* tables = table_set_inside(value);
            if (tables == nullptr) return false;
            if (PyLong_Check(key)) {
                const long version = PyLong_AsLong(key);
                if (version == -1 && PyErr_Occurred()) return false;
                by_version_.emplace_back(version, tables);
                continue;
            }
            unsigned char master_table = 0, master_version = 0, local_version = 0;
            unsigned short centre = 0, subcentre = 0;
            if (!PyTuple_Check(key) || !PyArg_ParseTuple(key, "bbHHb", &master_table, &master_version, &centre,
                                                         &subcentre, &local_version)) {
                PyErr_SetString(PyExc_TypeError,
                                "tables keys must be a master table version or (master table, master version, "
                                "centre, sub-centre, local version)");
                return false;
            }
            by_choice_.emplace_back(TableChoice{master_table, master_version, centre, subcentre, local_version},
                                    tables);
        }
        return true;
    }
    Result<const TableSet*> tables_for(const BufrMessage& message) override {
        const TableChoice choice = table_choice(message);
        for (const auto& [known, tables] : by_choice_)
            if (known == choice) return tables;
        for (const auto& [version, tables] : by_version_)
            if (version == choice.master_version) return tables;
        return no_tables("no tables were given for master table version " + std::to_string(choice.master_version) +
                           " (master table " + std::to_string(choice.master_table) + ", centre " +
                           std::to_string(choice.centre) + ", sub-centre " + std::to_string(choice.subcentre) +
                           ", local version " + std::to_string(choice.local_version) + ")");
    }

private:
    std::vector<std::pair<TableChoice, const TableSet*>> by_choice_;
    std::vector<std::pair<long, const TableSet*>> by_version_;
};

// The bundled tables are read once per process and shared by every call; a
// store once read is never freed, since a call on another thread may be using
// it. Called with the GIL held, which guards the map.
Result<TableChooser*> bundled_tables(const std::string& store, const std::string& code_flags) {
    static std::unordered_map<std::string, std::unique_ptr<BundledTables>> loaded;
    std::unique_ptr<BundledTables>& tables = loaded[store + "\n" + code_flags];
    if (!tables) {
        auto fresh = BundledTables::load(store, code_flags);
        if (!fresh.ok()) {
            loaded.erase(store + "\n" + code_flags);
            return std::move(fresh).error();
        }
        tables = std::move(fresh).value();
    }
    return static_cast<TableChooser*>(tables.get());
}

// The tables under a definitions root are read once per process as well: a
// worker that decodes an archive call by call reads each choice once. Only
// successful loads are kept (the chooser caches those), so a root fixed
// later is read again. Called with the GIL held, which guards the map.
TableChooser* definitions_tables(const std::string& root) {
    static std::unordered_map<std::string, std::unique_ptr<DefinitionsTables>> loaded;
    std::unique_ptr<DefinitionsTables>& chooser = loaded[root];
    if (!chooser) chooser = std::make_unique<DefinitionsTables>(root);
    return chooser.get();
}

// A chooser owned elsewhere.
class SharedChooser : public TableChooser {
public:
    explicit SharedChooser(TableChooser* chooser) : chooser_(chooser) {}
    Result<const TableSet*> tables_for(const BufrMessage& m) override { return chooser_->tables_for(m); }

private:
    TableChooser* chooser_;
};

// The labels (keys or six-digit codes) of an iterable of str.
std::optional<std::unordered_set<std::string>> label_set(PyObject* iterable) {
    PyRef items(PySequence_Fast(iterable, "labels must be an iterable of str"));
    if (!items) return std::nullopt;
    std::unordered_set<std::string> labels;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(items.get(), i), &size);
        if (text == nullptr) return std::nullopt;
        labels.emplace(text, static_cast<std::size_t>(size));
    }
    return labels;
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"buffers", "tables", "definitions", "bundled", "code_flags", "threads",
                                     "labels", nullptr};
    PyObject* sequence = nullptr;
    PyObject* tables_object = Py_None;
    const char* definitions = nullptr;
    const char* bundled = nullptr;
    const char* code_flags = nullptr;
    unsigned int threads = 1;
    PyObject* labels_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OzzzIO:decode", const_cast<char**>(keywords), &sequence,
                                     &tables_object, &definitions, &bundled, &code_flags, &threads, &labels_object))
        return nullptr;
    std::optional<std::unordered_set<std::string>> labels;
    if (labels_object != Py_None && !(labels = label_set(labels_object))) return nullptr;
    std::unique_ptr<TableChooser> chooser;
    if (tables_object != Py_None && PyDict_Check(tables_object)) {
        auto mapped = std::make_unique<MappedTables>();
        if (!mapped->read(tables_object)) return nullptr;
        chooser = std::move(mapped);
    } else if (tables_object != Py_None) {
        const TableSet* tables = table_set_inside(tables_object);
        if (tables == nullptr) return nullptr;
        chooser = std::make_unique<FixedTables>(*tables);
    } else if (definitions != nullptr) {
        chooser = std::make_unique<SharedChooser>(definitions_tables(definitions));
    } else if (bundled != nullptr && code_flags != nullptr) {
        auto loaded = bundled_tables(bundled, code_flags);
        if (!loaded.ok()) {
            PyRef text(str_of(describe(loaded.error())));
            if (text) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        chooser = std::make_unique<SharedChooser>(loaded.value());
    } else {
        PyErr_SetString(PyExc_TypeError, "decode needs tables, definitions, or bundled and code_flags");
        return nullptr;
    }
    HeldBuffers buffers;
    if (!buffers.hold(sequence)) return nullptr;
    BatchResult result;
    Py_BEGIN_ALLOW_THREADS
    result = decode_batch(buffers.bytes, *chooser, threads, labels ? &*labels : nullptr);
    Py_END_ALLOW_THREADS
    if (result.out_of_memory) return PyErr_NoMemory();
    return result_dict(result);
}

// Allocation failures anywhere in a call become MemoryError.
template <auto Function, class... Args>
PyObject* guarded(PyObject* self, Args... args) {
    try {
        return Function(self, args...);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef functions[] = {
    {"scan", reinterpret_cast<PyCFunction>(guarded<scan, PyObject*>), METH_VARARGS,
     "scan(data)\n--\n\nThe BUFR markers of a buffer: (offset, length, edition, frame error or None) each."},
    {"parse_header", reinterpret_cast<PyCFunction>(guarded<parse_header, PyObject*>), METH_VARARGS,
     "parse_header(data)\n--\n\nThe header fields of one message of edition 2, 3 or 4."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<decode, PyObject*, PyObject*>)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(buffers, *, tables=None, definitions=None, threads=1, labels=None)\n--\n\n"
     "Decodes every message of every buffer into value columns; with labels (keys or six-digit codes),\n"
     "only the Table B values of those labels, and those without an entry."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quorvel._engine", "The package's decoding engine (value columns).", -1, functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quorvel::engine

PyMODINIT_FUNC PyInit__engine(void) {
    using namespace quorvel::engine;
    PyRef module(PyModule_Create(&module_definition));
    if (!module || !register_array(module.get())) return nullptr;
    return module.release();
}
