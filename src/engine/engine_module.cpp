// quorvel._engine: the package's own decoder. It decodes many messages into
// value columns through the core's column sink, with the GIL released and on
// several threads, and hands the columns to Python as buffers, not as one
// object per value. It shares the binding toolkit (src/binding) with _quorvel
// and reaches a _quorvel.TableSet only through the interface _quorvel lends.
#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "array_object.hpp"
#include "arrow_export.hpp"
#include "batch_object.hpp"
#include "table_choice.hpp"
#include "template_entry.hpp"
#include "write_entry.hpp"
#include "batch/batch_decode.hpp"
#include "batch/long_codes.hpp"
#include "batch/qualifiers.hpp"
#include "batch/transpose.hpp"
#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "binding/held_buffers.hpp"
#include "binding/py_ref.hpp"
#include "binding/table_set_api.hpp"
#include "binding/without_gil.hpp"
#include "platform/large_arrays.hpp"
#include "platform/threads.hpp"

namespace quorvel::engine {

using py::HeldBuffer;
using py::HeldBuffers;
using py::new_str;
using py::PyRef;
using py::without_gil;

namespace {

// --- small conversions -----------------------------------------------------------

// The engine's errors are worded for the package (describe_in_package), as it reads
// editions 2, 3 and 4; _quorvel keeps its own texts.
PyObject* error_text(const std::optional<BufrError>& error) {
    if (!error) Py_RETURN_NONE;
    return new_str(describe_in_package(*error));
}

PyObject* raise(BufrError error) { return py::raise(std::move(error), describe_in_package); }

// Sets `key` of `dict` to a new reference, which it consumes.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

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
    const bool scanned = without_gil([&] {
        found = scan_messages(Bytes(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
    });
    PyBuffer_Release(&view);
    if (!scanned) return nullptr;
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

// The header fields the engine reports, in the order of header_values().
constexpr const char* header_fields[] = {
    "edition", "master_table", "centre", "subcentre", "update_sequence_number", "data_category",
    "international_data_subcategory", "local_data_subcategory", "master_version", "local_version",
    "year", "month", "day", "hour", "minute", "second", "subsets", "compressed", "observed",
};
constexpr std::size_t header_field_count = std::size(header_fields);

std::array<std::int64_t, header_field_count> header_values(const BufrMessage& m) {
    return {m.edition, m.master_table_number, m.originating_centre, m.originating_subcentre,
            m.update_sequence_number, m.data_category, m.international_data_subcategory,
            m.local_data_subcategory, m.master_tables_version_number, m.local_tables_version_number,
            typical_year_in_full(m), m.typical_month, m.typical_day, m.typical_hour, m.typical_minute,
            m.typical_second, static_cast<std::int64_t>(m.number_of_subsets), m.compressed_data, m.observed_data};
}

PyObject* header_dict(const BufrMessage& m) {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    const auto values = header_values(m);
    for (std::size_t i = 0; i < header_field_count; ++i)
        if (!set_item(d.get(), header_fields[i], PyLong_FromLongLong(values[i]))) return nullptr;
    return d.release();
}

// The header of one message of edition 2, 3 or 4, as a dict; ValueError when it is not one.
PyObject* parse_header(PyObject*, PyObject* args) {
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "y*:parse_header", &view)) return nullptr;
    auto parsed = parse_message_any_edition(
        Bytes(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)),
        OddDescriptorOctet::pass_over);
    PyBuffer_Release(&view);
    if (!parsed.ok()) return raise(std::move(parsed).error());
    const BufrMessage& m = parsed.value();
    PyRef d(header_dict(m));
    if (!d || !set_item(d.get(), "length", PyLong_FromSize_t(m.total_length)) ||
        !set_item(d.get(), "descriptors", PyLong_FromSize_t(m.unexpanded_descriptors.size())))
        return nullptr;
    return d.release();
}

// The memory the engine's columns come from, for the life of the process (the
// arrays it hands to Python may outlive any call): freed blocks are kept
// there for the next calls, idle ones go back to the system by themselves, and
// release_memory() gives them all back at once.
MemoryPool& engine_memory() {
    static MemoryPool* const pool = new MemoryPool;
    return *pool;
}

// The decoding threads' readers of the tables the engine keeps, lent from call
// to call (see KeptReaders); release_memory() lets them go.
KeptReaders& engine_readers() {
    static KeptReaders* const readers = new KeptReaders;
    return *readers;
}

template <class T>
LargeArray<T> engine_array() {
    return LargeArray<T>(LargeArrayAllocator<T>(engine_memory()));
}

// The whole-number columns of the messages of a batch, in the order of
// message_numbers: each a row of one array (one object to hand over a call,
// not one per column).
enum class MessageNumber : std::size_t {
    source, offset, length, edition, first_subset, subsets, first_value, values, tail_octets,
};
constexpr const char* message_number_names[] = {
    "source", "offset", "length", "edition", "first_subset", "subsets", "first_value", "values", "tail_octets",
};
constexpr std::size_t message_number_count = std::size(message_number_names);
static_assert(static_cast<std::size_t>(MessageNumber::tail_octets) + 1 == message_number_count);

// The messages of a batch as columns, one entry per message: where each was
// found, what it holds (`numbers`, a row of n entries per MessageNumber), its
// header fields (a row of `headers`, zero where has_header is 0), and whether it failed.
struct MessageColumns {
    std::size_t n = 0;
    LargeArray<std::int64_t> numbers = engine_array<std::int64_t>(), headers = engine_array<std::int64_t>();
    LargeArray<std::uint8_t> has_header = engine_array<std::uint8_t>(), failed = engine_array<std::uint8_t>(),
                             tail_bits_set = engine_array<std::uint8_t>();

    std::int64_t& number(MessageNumber which, std::size_t i) { return numbers[static_cast<std::size_t>(which) * n + i]; }
};

void fill_message_columns(const std::vector<MessageRecord>& messages, std::size_t begin, std::size_t end,
                          MessageColumns& c) {
    for (std::size_t i = begin; i < end; ++i) {
        const MessageRecord& r = messages[i];
        c.number(MessageNumber::source, i) = static_cast<std::int64_t>(r.found.source);
        c.number(MessageNumber::offset, i) = static_cast<std::int64_t>(r.found.offset);
        c.number(MessageNumber::length, i) = static_cast<std::int64_t>(r.found.length);
        c.number(MessageNumber::edition, i) = r.found.edition;
        c.number(MessageNumber::first_subset, i) = static_cast<std::int64_t>(r.first_subset);
        c.number(MessageNumber::subsets, i) = static_cast<std::int64_t>(r.subsets);
        c.number(MessageNumber::first_value, i) = static_cast<std::int64_t>(r.first_value);
        c.number(MessageNumber::values, i) = static_cast<std::int64_t>(r.values);
        c.number(MessageNumber::tail_octets, i) = static_cast<std::int64_t>(r.data_tail.octets_after);
        c.tail_bits_set[i] = r.data_tail.bits_set;
        c.has_header[i] = r.header.has_value();
        c.failed[i] = r.error.has_value();
        std::array<std::int64_t, header_field_count> fields{};
        if (r.header) fields = header_values(*r.header);
        std::copy(fields.begin(), fields.end(), c.headers.begin() + static_cast<std::ptrdiff_t>(i * header_field_count));
    }
}

// Made without Python, on several threads: an archive's batch holds tens of
// thousands of messages, and their records are read from memory once.
MessageColumns message_columns(const std::vector<MessageRecord>& messages, unsigned threads) {
    const std::size_t n = messages.size();
    MessageColumns c;
    c.n = n;
    c.numbers.resize(n * message_number_count);
    c.headers.resize(n * header_field_count);
    for (LargeArray<std::uint8_t>* column : {&c.has_header, &c.failed, &c.tail_bits_set}) column->resize(n);
    const std::size_t parts = threads_for(n, 4096, threads);
    run_parts(parts, [&](std::size_t p) { fill_message_columns(messages, n * p / parts, n * (p + 1) / parts, c); });
    return c;
}

// What is said of a message that was read past something it should not hold, or nothing.
std::optional<std::string> warning_of(const MessageRecord& message) {
    if (message.error || !message.header || !message.header->passed_over_octet) return std::nullopt;
    return "section 3 ends with an octet that is neither zero padding nor part of a descriptor (at offset " +
           std::to_string(*message.header->passed_over_octet) + " in the message); read without it";
}

// Appends (message index, text) to `list`.
bool append_message_text(PyObject* list, std::size_t i, std::string_view text) {
    PyRef str(new_str(text));
    PyRef item(str ? Py_BuildValue("(nO)", static_cast<Py_ssize_t>(i), str.get()) : nullptr);
    return item && PyList_Append(list, item.get()) == 0;
}

// A tuple of the names, made once: every call gives the same tuple (a
// borrowed reference, kept for the life of the process in `kept`).
template <std::size_t count>
PyObject* kept_names(PyObject*& kept, const char* const (&names)[count]) {
    if (kept != nullptr) return kept;
    PyRef made(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!made) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_InternFromString(names[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(made.get(), static_cast<Py_ssize_t>(i), name);
    }
    kept = made.release();
    return kept;
}

PyObject* header_field_names() {
    static PyObject* names = nullptr;
    return kept_names(names, header_fields);
}

PyObject* message_number_field_names() {
    static PyObject* names = nullptr;
    return kept_names(names, message_number_names);
}

// The columns of message_columns() as fields of `batch`, with the errors and
// the warnings as (message index, text) pairs.
bool add_message_columns(PyObject* batch, const std::vector<MessageRecord>& messages, unsigned threads) {
    MessageColumns c;
    if (!without_gil([&] { c = message_columns(messages, threads); })) return false;
    PyRef errors(PyList_New(0)), warnings(PyList_New(0));
    if (!errors || !warnings) return false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (c.failed[i] && !append_message_text(errors.get(), i, describe_in_package(*messages[i].error))) return false;
        if (const auto warning = warning_of(messages[i]))
            if (!append_message_text(warnings.get(), i, *warning)) return false;
    }
    PyObject* names = header_field_names();
    PyObject* number_names = message_number_field_names();
    if (names == nullptr || number_names == nullptr) return false;
    return set_batch_field(batch, BatchField::message_numbers, array_of(std::move(c.numbers))) &&
           set_batch_field(batch, BatchField::message_number_fields, Py_NewRef(number_names)) &&
           set_batch_field(batch, BatchField::message_tail_bits_set, array_of(std::move(c.tail_bits_set), "?")) &&
           set_batch_field(batch, BatchField::message_headers, array_of(std::move(c.headers))) &&
           set_batch_field(batch, BatchField::message_has_header, array_of(std::move(c.has_header), "?")) &&
           set_batch_field(batch, BatchField::message_errors, errors.release()) &&
           set_batch_field(batch, BatchField::message_warnings, warnings.release()) &&
           set_batch_field(batch, BatchField::header_fields, Py_NewRef(names));
}

// A Table B entry as Python sees it: (code, key, name, unit).
PyObject* new_element_tuple(const ElementDefinition& e) {
    PyRef key(new_str(e.abbreviation)), name(new_str(e.name)), unit(new_str(e.unit));
    if (!key || !name || !unit) return nullptr;
    return Py_BuildValue("(kOOO)", static_cast<unsigned long>(e.code), key.get(), name.get(), unit.get());
}

// The tuples of the Table B entries of the tables the engine keeps for the
// whole process (bundled, a definitions root): those entries never move or
// go, so a feed that decodes messages of one kind call after call makes each
// tuple once instead of once a call. Used with the GIL held, which guards it.
class KeptElementTuples {
public:
    // A new reference to the tuple of `e`.
    PyObject* tuple_of(const ElementDefinition& e) {
        const auto at = kept_.find(&e);
        if (at != kept_.end()) return Py_NewRef(at->second);
        PyObject* made = new_element_tuple(e);
        if (made == nullptr) return nullptr;
        if (kept_.size() >= most_kept) forget_all();  // bounded: a process that reads every version
        kept_.emplace(&e, Py_NewRef(made));
        return made;
    }

private:
    static constexpr std::size_t most_kept = 1 << 16;
    void forget_all() {
        for (auto& [element, tuple] : kept_) Py_DECREF(tuple);
        kept_.clear();
    }
    std::unordered_map<const ElementDefinition*, PyObject*> kept_;
};

KeptElementTuples& kept_element_tuples() {
    static KeptElementTuples* const kept = new KeptElementTuples;  // for the life of the process
    return *kept;
}

// The entries numbered in a decode, as a list of tuples. `tables_last` says
// whether they come from the tables the engine keeps (a caller's TableSet may
// be freed after the call, and another entry be made where one of its was).
PyObject* element_list(const ElementNumbers& elements, bool tables_last) {
    const std::vector<ElementEntry>& entries = elements.entries();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ElementDefinition& e = *entries[i].element;
        PyObject* item = tables_last ? kept_element_tuples().tuple_of(e) : new_element_tuple(e);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// The long table's dictionaries, and the tuples of Python strings made of
// them by serial: a feed of messages of one kind gets the same tuples call after
// call, which pandas and Arrow then find in their own caches at once.
TextDictionaryCache& engine_dictionaries() {
    static TextDictionaryCache* const cache = new TextDictionaryCache;
    return *cache;
}

PyObject* new_text_tuple(const std::vector<std::string>& texts) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = new_str(texts[i]);
        if (text == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text);
    }
    return tuple.release();
}

// The texts of a dictionary as a tuple of str; called with the GIL held.
PyObject* text_tuple(const TextDictionary& dictionary) {
    struct Made {
        std::uint64_t serial;
        PyObject* texts;  // a reference of its own
    };
    static constexpr std::size_t kept_tuples = 256;
    static std::list<Made>* const made = new std::list<Made>;  // newest first; kept for the life of the process
    if (dictionary.serial == 0) return new_text_tuple(dictionary.texts);
    for (auto at = made->begin(); at != made->end(); ++at) {
        if (at->serial != dictionary.serial) continue;
        made->splice(made->begin(), *made, at);
        return Py_NewRef(made->front().texts);
    }
    PyObject* texts = new_text_tuple(dictionary.texts);
    if (texts == nullptr) return nullptr;
    made->push_front({dictionary.serial, Py_NewRef(texts)});
    if (made->size() > kept_tuples) {
        Py_DECREF(made->back().texts);
        made->pop_back();
    }
    return texts;
}

PyObject* text_list(const ValueColumns& v) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(v.texts())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.texts(); ++i) {
        PyObject* text = new_str(v.text_at(i));
        if (text == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

// The codes of a text column of the long table, lent as the signed integers
// of their width.
PyObject* code_array(CodeColumn& column) {
    const char* format = column.width == 1 ? "b" : column.width == 2 ? "h" : "i";
    auto storage = std::make_unique<VectorStorage<std::uint8_t, LargeArrayAllocator<std::uint8_t>>>(std::move(column.codes));
    auto& codes = storage->items;
    void* data = codes.data();
    const std::size_t count = codes.size() / column.width;
    return new_array(std::move(storage), data, count, column.width, format);
}

bool set_code_column(PyObject* batch, BatchField codes, BatchField texts, CodeColumn& column) {
    return set_batch_field(batch, codes, code_array(column)) && set_batch_field(batch, texts, text_tuple(*column.dictionary));
}

// What the long table has per row besides the decoded columns: each row's
// subset in its message and position in its subset, and its text columns as codes.
bool add_long_table_columns(PyObject* batch, const BatchResult& result, unsigned threads) {
    RowPlaces places;
    LongTableCodes codes;
    if (!without_gil([&] {
            places = row_places(result, threads);
            codes = long_table_codes(result, threads, engine_dictionaries());
        }))
        return false;
    return set_batch_field(batch, BatchField::subset, array_of(std::move(places.subset))) &&
           set_batch_field(batch, BatchField::position, array_of(std::move(places.position))) &&
           set_code_column(batch, BatchField::kind_code, BatchField::kind_texts, codes.kind) &&
           set_code_column(batch, BatchField::key_code, BatchField::key_texts, codes.key) &&
           set_code_column(batch, BatchField::name_code, BatchField::name_texts, codes.name) &&
           set_code_column(batch, BatchField::text_code, BatchField::text_texts, codes.text) &&
           set_code_column(batch, BatchField::unit_code, BatchField::unit_texts, codes.unit) &&
           set_code_column(batch, BatchField::meaning_code, BatchField::meaning_texts, codes.meaning);
}

// The qualifiers in force at each row, one block of rows per qualifier kind.
bool add_context_column(PyObject* batch, const BatchResult& result, unsigned threads) {
    LargeArray<std::int32_t> context;
    if (!without_gil([&] { context = context_rows(result, threads); })) return false;
    return set_batch_field(batch, BatchField::context, array_of(std::move(context)));
}

// The batch as a Batch object. Counts below 2^63 and codes below 2^31 are lent
// as the signed arrays Python reads them as.
PyObject* batch_of(BatchResult& result, bool long_table, bool context, bool tables_last, unsigned threads) {
    PyRef batch(new_batch());
    if (!batch) return nullptr;
    if (long_table && !add_long_table_columns(batch.get(), result, threads)) return nullptr;
    if (context && !add_context_column(batch.get(), result, threads)) return nullptr;
    if (!add_message_columns(batch.get(), result.messages, threads)) return nullptr;
    ValueColumns& v = result.values;
    if (!set_batch_field(batch.get(), BatchField::elements, element_list(v.elements, tables_last)) ||
        !set_batch_field(batch.get(), BatchField::texts, text_list(v)))
        return nullptr;
    v.text_data = {};
    v.text_offsets = {};
    return set_batch_field(batch.get(), BatchField::descriptor, array_of(std::move(v.descriptor), "i")) &&
                   set_batch_field(batch.get(), BatchField::kind, array_of(std::move(v.kind))) &&
                   set_batch_field(batch.get(), BatchField::missing, array_of(std::move(v.missing), "?")) &&
                   set_batch_field(batch.get(), BatchField::value, array_of(std::move(v.value))) &&
                   set_batch_field(batch.get(), BatchField::raw, array_of(std::move(v.raw))) &&
                   set_batch_field(batch.get(), BatchField::text_rows, array_of(std::move(v.text_rows), "q")) &&
                   set_batch_field(batch.get(), BatchField::text_of_rows, array_of(std::move(v.text_of_rows))) &&
                   set_batch_field(batch.get(), BatchField::element, array_of(std::move(v.element))) &&
                   set_batch_field(batch.get(), BatchField::subset_starts, array_of(std::move(v.subset_starts), "q"))
               ? batch.release()
               : nullptr;
}

// The TableSet inside a _quorvel.TableSet object, through the interface
// _quorvel lends (see table_set_api.hpp); imported once, with the GIL held.
const TableSet* table_set_inside(PyObject* object) {
    static const py::TableSetApi* api = nullptr;
    if (api == nullptr) {
        const auto* found = static_cast<const py::TableSetApi*>(PyCapsule_Import(py::table_set_api_name, 0));
        if (found == nullptr) return nullptr;
        if (found->version != py::table_set_api_version) {
            PyErr_SetString(PyExc_ImportError, "_quorvel comes from another build than quorvel._engine");
            return nullptr;
        }
        api = found;
    }
    return api->table_set_of(object, "tables");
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
Result<BundledTables*> bundled_tables(const std::string& store, const std::string& code_flags,
                                      const std::string& local) {
    static std::unordered_map<std::string, std::unique_ptr<BundledTables>> loaded;
    const std::string key = store + "\n" + code_flags + "\n" + local;
    std::unique_ptr<BundledTables>& tables = loaded[key];
    if (!tables) {
        auto fresh = BundledTables::load(store, code_flags, local);
        if (!fresh.ok()) {
            loaded.erase(key);
            return std::move(fresh).error();
        }
        tables = std::move(fresh).value();
    }
    return tables.get();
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
    std::string tables_looked_in(const BufrMessage& m) const override { return chooser_->tables_looked_in(m); }

private:
    TableChooser* chooser_;
};

}  // namespace

std::unique_ptr<TableChooser> chooser_of(const TableArguments& a, const char* function) {
    if (a.tables != Py_None && PyDict_Check(a.tables)) {
        auto mapped = std::make_unique<MappedTables>();
        if (!mapped->read(a.tables)) return nullptr;
        return mapped;
    }
    if (a.tables != Py_None) {
        const TableSet* tables = table_set_inside(a.tables);
        if (tables == nullptr) return nullptr;
        return std::make_unique<FixedTables>(*tables);
    }
    if (a.definitions != nullptr) return std::make_unique<SharedChooser>(definitions_tables(a.definitions));
    if (a.bundled != nullptr && a.code_flags != nullptr) {
        auto loaded = bundled_tables(a.bundled, a.code_flags, a.local_tables == nullptr ? "" : a.local_tables);
        if (!loaded.ok()) {
            raise(std::move(loaded).error());
            return nullptr;
        }
        return std::make_unique<SharedChooser>(loaded.value());
    }
    PyErr_Format(PyExc_TypeError, "%s needs tables, definitions, or bundled and code_flags", function);
    return nullptr;
}

namespace {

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
    static const char* keywords[] = {"buffers", "tables", "definitions", "bundled", "code_flags", "local_tables",
                                     "threads", "labels", "long_table", "table_b_only", "context", nullptr};
    PyObject* sequence = nullptr;
    PyObject* tables_object = Py_None;
    const char* definitions = nullptr;
    const char* bundled = nullptr;
    const char* code_flags = nullptr;
    const char* local_tables = nullptr;
    unsigned int threads = 1;
    PyObject* labels_object = Py_None;
    int long_table = 0;
    int table_b_only = 0;
    int context = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OzzzzIOppp:decode", const_cast<char**>(keywords), &sequence,
                                     &tables_object, &definitions, &bundled, &code_flags, &local_tables, &threads,
                                     &labels_object, &long_table, &table_b_only, &context))
        return nullptr;
    std::optional<std::unordered_set<std::string>> labels;
    if (labels_object != Py_None && !(labels = label_set(labels_object))) return nullptr;
    std::unique_ptr<TableChooser> chooser =
        chooser_of({tables_object, definitions, bundled, code_flags, local_tables}, "decode");
    if (!chooser) return nullptr;
    HeldBuffers buffers;
    if (!buffers.hold(sequence)) return nullptr;
    KeptValues kept = labels         ? KeptValues::of_labels(*labels)
                      : table_b_only ? KeptValues::table_b()
                                     : KeptValues::every_value();
    kept.replication_marks = context != 0;  // the qualifiers set in a replication end with it
    kept.meanings = long_table != 0;        // only the long table shows them
    // Without a TableSet given, the tables are the bundled ones or a definitions
    // root's, which the engine keeps for the life of the process: what its
    // threads make of them may be kept for the next calls.
    const bool tables_last = tables_object == Py_None;
    KeptReaders* readers = tables_last ? &engine_readers() : nullptr;
    BatchResult result;
    if (!without_gil([&] { result = decode_batch(buffers.bytes, *chooser, threads, kept, engine_memory(), readers); }))
        return nullptr;
    if (result.out_of_memory) return PyErr_NoMemory();
    return batch_of(result, long_table != 0, context != 0, tables_last, threads);
}

// The oldest and newest versions of the bundled tables, read as decoding reads
// them (and kept for it).
PyObject* bundled_versions(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bundled", "code_flags", "local_tables", nullptr};
    const char* store = nullptr;
    const char* code_flags = nullptr;
    const char* local = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$sss:bundled_versions", const_cast<char**>(keywords), &store,
                                     &code_flags, &local))
        return nullptr;
    if (store == nullptr || code_flags == nullptr) {
        PyErr_SetString(PyExc_TypeError, "bundled_versions needs bundled and code_flags");
        return nullptr;
    }
    auto loaded = bundled_tables(store, code_flags, local);
    if (!loaded.ok()) return raise(std::move(loaded).error());
    return Py_BuildValue("(ii)", loaded.value()->oldest_version(), loaded.value()->newest_version());
}

// --- repeat ----------------------------------------------------------------------

// values[i] repeated counts[i] times, for the rows [begin, end) of the result;
// `first[i]` is the result row where values[i] begins.
template <class T>
void repeat_rows(const T* values, const std::vector<std::size_t>& first, T* out, std::size_t begin, std::size_t end) {
    auto i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
    for (std::size_t row = begin; row < end; ++i) {
        const std::size_t stop = std::min(end, first[i + 1]);
        std::fill(out + row, out + stop, values[i]);
        row = stop;
    }
}

// The format of a buffer's items as a string that outlives the buffer (an
// Array keeps its format by pointer), or null when it is not a plain number.
const char* lasting_format(const char* format) {
    static constexpr const char* plain[] = {"b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "e", "f", "d", "?"};
    std::string_view f = format != nullptr ? format : "B";
    if (!f.empty() && (f[0] == '=' || f[0] == '<' || f[0] == '@')) f.remove_prefix(1);
    for (const char* p : plain)
        if (f == p) return p;
    return nullptr;
}

template <class T>
PyObject* repeat_on_threads(const Py_buffer& values, const std::vector<std::size_t>& first, unsigned threads) {
    LargeArray<T> out = engine_array<T>();
    const std::size_t rows = first.back();
    out.resize(rows);
    const std::size_t parts = threads_for_rows(rows, threads);
    if (!without_gil([&] {
            run_parts(parts, [&](std::size_t p) {
                repeat_rows(static_cast<const T*>(values.buf), first, out.data(), rows * p / parts, rows * (p + 1) / parts);
            });
        }))
        return nullptr;
    return array_of(std::move(out), lasting_format(values.format));
}

// numpy.repeat(values, counts) into the engine's memory, on its threads: the
// per-row columns of a long table (each row's message, file) are as long as
// the decoded values, and fresh memory of that size costs more than the
// repeating itself.
PyObject* repeat(PyObject*, PyObject* args) {
    PyObject* values_object = nullptr;
    PyObject* counts_object = nullptr;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "OO|I:repeat", &values_object, &counts_object, &threads)) return nullptr;
    HeldBuffer values, counts;
    if (!values.hold(values_object) || !counts.hold(counts_object)) return nullptr;
    const std::string count_format = counts.view.format != nullptr ? counts.view.format : "B";
    if (counts.view.itemsize != 8 || (count_format != "q" && count_format != "l" && count_format != "=q" &&
                                      count_format != "<q")) {
        PyErr_SetString(PyExc_TypeError, "repeat: counts must be int64");
        return nullptr;
    }
    if (lasting_format(values.view.format) == nullptr) {
        PyErr_SetString(PyExc_TypeError, "repeat: values must be numbers");
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(counts.view.len / 8);
    if (values.view.itemsize == 0 || static_cast<std::size_t>(values.view.len / values.view.itemsize) != n) {
        PyErr_SetString(PyExc_ValueError, "repeat: values and counts differ in length");
        return nullptr;
    }
    std::vector<std::size_t> first(n + 1, 0);
    const auto* count = static_cast<const std::int64_t*>(counts.view.buf);
    for (std::size_t i = 0; i < n; ++i) {
        if (count[i] < 0) {
            PyErr_SetString(PyExc_ValueError, "repeat: a count is negative");
            return nullptr;
        }
        first[i + 1] = first[i] + static_cast<std::size_t>(count[i]);
    }
    switch (values.view.itemsize) {
        case 1: return repeat_on_threads<std::uint8_t>(values.view, first, threads);
        case 2: return repeat_on_threads<std::uint16_t>(values.view, first, threads);
        case 4: return repeat_on_threads<std::uint32_t>(values.view, first, threads);
        case 8: return repeat_on_threads<std::uint64_t>(values.view, first, threads);
        default:
            PyErr_SetString(PyExc_TypeError, "repeat: values must be of 1, 2, 4 or 8 octets");
            return nullptr;
    }
}

// --- transpose -------------------------------------------------------------------

// A table of `rows` rows of 8-octet cells, stored row after row, stored column
// after column instead, in the engine's memory and on its threads: the wide
// table of compressed data is its value rows turned into columns.
PyObject* transpose(PyObject*, PyObject* args) {
    PyObject* values_object = nullptr;
    Py_ssize_t rows = 0;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "On|I:transpose", &values_object, &rows, &threads)) return nullptr;
    HeldBuffer values;
    if (!values.hold(values_object)) return nullptr;
    const char* format = lasting_format(values.view.format);
    if (format == nullptr || values.view.itemsize != 8) {
        PyErr_SetString(PyExc_TypeError, "transpose: values must be numbers of 8 octets");
        return nullptr;
    }
    const auto cells = static_cast<std::size_t>(values.view.len / 8);
    if (rows < 1 || cells % static_cast<std::size_t>(rows) != 0) {
        PyErr_SetString(PyExc_ValueError, "transpose: rows must be at least 1 and divide the values");
        return nullptr;
    }
    const auto height = static_cast<std::size_t>(rows);
    const std::size_t columns = cells / height;
    LargeArray<std::uint64_t> out = engine_array<std::uint64_t>();
    out.resize(cells);
    const std::size_t parts = threads_for_rows(cells, threads);
    const auto* in = static_cast<const std::uint64_t*>(values.view.buf);
    if (!without_gil([&] {
            run_parts(parts, [&](std::size_t p) {
                transpose_rows(in, out.data(), height, columns, height * p / parts, height * (p + 1) / parts);
            });
        }))
        return nullptr;
    return array_of(std::move(out), format);
}

// Gives the blocks of columns kept for later calls back to the system now.
PyObject* release_memory(PyObject*, PyObject*) {
    std::size_t given = 0;
    if (!without_gil([&] {
            given = engine_memory().release_kept();
            engine_readers().forget();
        }))
        return nullptr;
    return PyLong_FromSize_t(given);
}

PyMethodDef functions[] = {
    {"scan", reinterpret_cast<PyCFunction>(py::entry_point<scan>), METH_VARARGS,
     "scan(data)\n--\n\nThe BUFR markers of a buffer: (offset, length, edition, frame error or None) each."},
    {"parse_header", reinterpret_cast<PyCFunction>(py::entry_point<parse_header>), METH_VARARGS,
     "parse_header(data)\n--\n\nThe header fields of one message of edition 2, 3 or 4."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<decode>)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(buffers, *, tables=None, definitions=None, bundled=None, code_flags=None, local_tables=None,\n"
     "       threads=1, labels=None, long_table=False, table_b_only=False, context=False)\n--\n\n"
     "Decodes every message of every buffer into value columns, given as a Batch; with labels (keys\n"
     "or six-digit codes), only the Table B values of those labels, and those without an entry; with\n"
     "table_b_only, the Table B values (elements and texts) of every entry. With\n"
     "long_table, also each value's subset and position (from 1) and the long table's text columns (kind,\n"
     "key, name, text, unit, meaning) as codes into their texts. With\n"
     "context, per qualifier kind and row how many rows back the qualifier in force there is (-1: none)."},
    {"message_parts", reinterpret_cast<PyCFunction>(py::entry_point<message_parts>), METH_VARARGS,
     "message_parts(data)\n--\n\n"
     "One message of edition 2, 3 or 4 as write() takes it back: its header fields, its descriptors,\n"
     "section 1 after its fixed fields (section1_local) and section 2 after its header (section2, or None)."},
    {"new_references", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<new_references>)),
     METH_VARARGS | METH_KEYWORDS,
     "new_references(messages, *, tables=None, definitions=None, bundled=None, code_flags=None,\n"
     "               local_tables=None)\n--\n\n"
     "Per message (bytes-like), the 2 03 YYY new reference values its data defines, in the order the\n"
     "walk meets them, as (subset, element, value) triples: subset from 1 in uncompressed data, 0 in\n"
     "compressed data (one value for every subset). () for messages without them or that do not decode."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<write>)),
     METH_VARARGS | METH_KEYWORDS,
     "write(messages, rows, *, tables=None, definitions=None, bundled=None, code_flags=None,\n"
     "      local_tables=None)\n--\n\n"
     "Writes messages from value columns; a list of bytes, one per message with rows, in the order of\n"
     "messages. messages: a dict of columns, one item per message: the header fields as message_parts\n"
     "names them, file (str), message (its number), descriptors, section1_local and section2. rows: a\n"
     "dict of integer columns (any width) file (codes into file_names), message, subset, position (or\n"
     "None: as given), descriptor, missing (or None), text (codes into texts, -1 none), and value\n"
     "(float64, NaN missing). Rows are grouped by message, subset and position here."},
    {"reads_back", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<reads_back>)),
     METH_VARARGS | METH_KEYWORDS,
     "reads_back(messages, descriptor, value, missing, text, element, texts, scales, *, first_values=None,\n"
     "           threads=1, tables=None, definitions=None, bundled=None, code_flags=None, local_tables=None)\n"
     "--\n\n"
     "Whether the messages (bytes-like, one uncompressed message each) decode, one after another, to\n"
     "the values they were written from: per value its descriptor, value (float64, rounded to its\n"
     "element's scale here), missing, text (codes into texts, -1 none) and element (index into\n"
     "scales, each element's scale). Texts compare without trailing blanks; the operators' 2 05 YYY\n"
     "texts are not among the values. False also for compressed messages: a caller then compares\n"
     "the full decode. With first_values (each message's first value), up to `threads` threads\n"
     "share the messages."},
    {"template_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<template_records>)),
     METH_VARARGS | METH_KEYWORDS,
     "template_records(descriptors, *, master_version=0, tables=None, definitions=None, bundled=None,\n"
     "                 code_flags=None, local_tables=None)\n--\n\n"
     "What a report of `descriptors` holds, from the descriptor walk with the tables of master table\n"
     "version `master_version`: a list of (kind, code, key, name, unit, scale, reference, width), kind\n"
     "'element', 'associated' (the field before the next element), 'factor' (a delayed replication's\n"
     "group follows, listed once), 'end' (of that group) or 'marker' (2 22 000). Widths, scales and\n"
     "references are as written; a text's width is in bits."},
    {"code_entries", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<code_entries>)),
     METH_VARARGS | METH_KEYWORDS,
     "code_entries(code, *, master_version=0, tables=None, definitions=None, bundled=None, code_flags=None,\n"
     "             local_tables=None)\n--\n\n"
     "The code or flag table of element `code` in the chosen tables: (lowest, highest, meaning) per entry,\n"
     "in value order, a range where consecutive values share a meaning; [] when there is none."},
    {"arrow_columns", reinterpret_cast<PyCFunction>(py::entry_point<arrow_columns>), METH_VARARGS,
     "arrow_columns(columns, metadata=None, nan_is_null=False)\n--\n\n"
     "Columns as one Arrow record batch, through the C data interface: (schema capsule, array capsule),\n"
     "as __arrow_c_array__ gives them. columns: (name, values, categories) each, values a 1-d array of\n"
     "numbers or booleans (lent, not copied; booleans packed into bits), categories None or the texts\n"
     "the values are signed codes into (a dictionary column, negative codes null). metadata: str to\n"
     "str, the schema's. nan_is_null: NaN floats are nulls."},
    {"arrow_import_key", reinterpret_cast<PyCFunction>(py::entry_point<arrow_import_key>), METH_VARARGS,
     "arrow_import_key(schema_capsule, array_capsule)\n--\n\n"
     "Of capsules arrow_columns gave, not yet imported: (key, address). Capsules of equal keys have\n"
     "schemas Arrow reads alike, so the schema imported from one may stand for the others'; address is\n"
     "that of the ArrowArray, to import it with such a schema."},
    {"bundled_versions",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::entry_point<bundled_versions>)),
     METH_VARARGS | METH_KEYWORDS,
     "bundled_versions(*, bundled, code_flags, local_tables='')\n--\n\n"
     "The oldest and newest WMO master table versions of the bundled tables, loaded as decode loads\n"
     "them (once per process)."},
    {"transpose", reinterpret_cast<PyCFunction>(py::entry_point<transpose>), METH_VARARGS,
     "transpose(values, rows, threads=1)\n--\n\n"
     "values (8-octet numbers), a table of `rows` rows stored row after row, stored column after\n"
     "column instead: a flat array of the same length, in the engine's memory, on several threads."},
    {"repeat", reinterpret_cast<PyCFunction>(py::entry_point<repeat>), METH_VARARGS,
     "repeat(values, counts, threads=1)\n--\n\n"
     "numpy.repeat(values, counts) in the engine's memory, on several threads. values: items of 1, 2,\n"
     "4 or 8 octets (the result has their format); counts: int64."},
    {"release_memory", reinterpret_cast<PyCFunction>(py::entry_point<release_memory>), METH_NOARGS,
     "release_memory()\n--\n\n"
     "Gives the memory kept for later calls back to the system now; the octets given back."},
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
    if (!module || !register_array(module.get()) || !register_batch(module.get())) return nullptr;
    return module.release();
}
