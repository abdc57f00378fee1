#include "arrow_export.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_ref.hpp"
#include "binding/without_gil.hpp"
#include "platform/threads.hpp"

namespace quorvel::engine {

namespace {

using py::PyRef;
using py::without_gil;

// The structures of Arrow's C data interface, as it defines them: a stable ABI
// that any Arrow library imports.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

constexpr std::int64_t flag_nullable = 2;

// Releases the nodes a node owns that are still filled: a consumer may have
// moved one out, and one never filled is zeroed; either is marked released.
template <class Structure>
void release_owned(std::vector<Structure>& children, Structure& dictionary) {
    for (Structure& child : children)
        if (child.release != nullptr) child.release(&child);
    if (dictionary.release != nullptr) dictionary.release(&dictionary);
}

// What one schema node owns: its texts and its children. The nodes it owns
// are held in place rather than each allocated alone: a table of a small
// message is some twenty nodes, and an allocation apiece cost a third of its
// export. `children` is sized once, before any is filled, so never moves.
struct SchemaParts {
    std::string format, name, metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    ArrowSchema dictionary{};  // released (zeroed) unless the node has a dictionary

    SchemaParts() = default;
    SchemaParts(const SchemaParts&) = delete;
    SchemaParts& operator=(const SchemaParts&) = delete;
    ~SchemaParts() { release_owned(children, dictionary); }
};

void release_schema(ArrowSchema* schema) {
    delete static_cast<SchemaParts*>(schema->private_data);
    schema->release = nullptr;
}

// Points `schema` at what `parts` owns, which it then owns.
void fill_schema(ArrowSchema& schema, std::unique_ptr<SchemaParts> parts, std::int64_t flags) {
    for (ArrowSchema& child : parts->children) parts->child_pointers.push_back(&child);
    schema.format = parts->format.c_str();
    schema.name = parts->name.c_str();
    schema.metadata = parts->metadata.empty() ? nullptr : parts->metadata.data();
    schema.flags = flags;
    schema.n_children = static_cast<std::int64_t>(parts->children.size());
    schema.children = parts->child_pointers.empty() ? nullptr : parts->child_pointers.data();
    schema.dictionary = parts->dictionary.release != nullptr ? &parts->dictionary : nullptr;
    schema.release = release_schema;
    schema.private_data = parts.release();
}

// Gives back a lent array. Arrow lets go of its arrays on whichever thread
// drops them last, with or without the interpreter's lock; once the
// interpreter is gone the array is left as it is.
void give_back(Py_buffer& view) {
    if (!Py_IsInitialized()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    PyBuffer_Release(&view);
    PyGILState_Release(state);
}

// What one array node owns: the numpy array it lends (held through its buffer),
// the buffers made here and its children (held as SchemaParts holds them).
struct ArrayParts {
    Py_buffer view{};
    bool holds_view = false;
    std::vector<std::uint8_t> validity;   // one bit a row, when some rows are null
    std::vector<std::uint8_t> bits;       // booleans packed a bit a row
    std::vector<std::int32_t> offsets;    // of a dictionary's texts
    std::string data;                     // a dictionary's texts, one after another
    std::array<const void*, 3> buffers{};  // the first `n_buffers` are the node's
    std::int64_t n_buffers = 0;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    ArrowArray dictionary{};

    ArrayParts() = default;
    ArrayParts(const ArrayParts&) = delete;
    ArrayParts& operator=(const ArrayParts&) = delete;
    ~ArrayParts() {
        release_owned(children, dictionary);
        if (holds_view) give_back(view);
    }
};

void release_array(ArrowArray* array) {
    delete static_cast<ArrayParts*>(array->private_data);
    array->release = nullptr;
}

void fill_array(ArrowArray& array, std::unique_ptr<ArrayParts> parts, std::int64_t length, std::int64_t null_count) {
    for (ArrowArray& child : parts->children) parts->child_pointers.push_back(&child);
    array.length = length;
    array.null_count = null_count;
    array.offset = 0;
    array.n_buffers = parts->n_buffers;
    array.n_children = static_cast<std::int64_t>(parts->children.size());
    array.buffers = parts->buffers.data();
    array.children = parts->child_pointers.empty() ? nullptr : parts->child_pointers.data();
    array.dictionary = parts->dictionary.release != nullptr ? &parts->dictionary : nullptr;
    array.release = release_array;
    array.private_data = parts.release();
}

// The Arrow format of a buffer's items ("" when Arrow has none for them).
std::string_view arrow_format(const Py_buffer& view) {
    std::string_view f = view.format != nullptr ? view.format : "B";
    const bool native_is_little = std::endian::native == std::endian::little;
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && native_is_little))) f.remove_prefix(1);
    if (f.size() != 1) return "";
    const char c = f[0];
    const Py_ssize_t size = view.itemsize;
    if (c == '?') return size == 1 ? "b" : "";
    if (c == 'd' || c == 'f') return size == 8 ? "g" : size == 4 ? "f" : "";
    const bool is_signed = std::string_view("bhilqn").find(c) != std::string_view::npos;
    const bool is_unsigned = std::string_view("BHILQN").find(c) != std::string_view::npos;
    if (!is_signed && !is_unsigned) return "";
    switch (size) {
        case 1: return is_signed ? "c" : "C";
        case 2: return is_signed ? "s" : "S";
        case 4: return is_signed ? "i" : "I";
        case 8: return is_signed ? "l" : "L";
        default: return "";
    }
}

// Runs `pack(first, end)` over [0, count) in parts of whole 64-row blocks
// (whole octets of bits), on up to `threads` threads and without the GIL;
// what each part returns, or nothing with an exception set.
template <class Pack>
std::optional<std::vector<std::int64_t>> in_parts(std::size_t count, unsigned threads, const Pack& pack) {
    const std::size_t blocks = (count + 63) / 64;
    // Packing takes about a nanosecond a row: a part of fewer than a million
    // rows is done before a thread would have started.
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, count / (std::size_t{1} << 20) + 1));
    std::vector<std::int64_t> results(parts, 0);
    const auto part = [&](std::size_t p) {
        results[p] = pack(std::min(count, blocks * p / parts * 64), std::min(count, blocks * (p + 1) / parts * 64));
    };
    if (parts == 1) {
        part(0);  // a small column: not worth letting the GIL go
    } else if (!without_gil([&] { run_parts(parts, part); })) {
        return std::nullopt;
    }
    return results;
}

// Bit i of `out` set where `is_set(i)`, least significant bit first as Arrow
// orders them; the number of bits set, or -1 with an exception set.
// Without a branch a row, as this runs over every row of a column: a block's
// rows become octets of 0 or 1 (a loop the compiler vectorises), and each eight
// octets one multiplication packs into eight bits (bit k from octet k) and
// another counts.
template <class T, class IsSet>
std::int64_t pack_bits(const T* rows, std::size_t count, std::vector<std::uint8_t>& out, IsSet is_set,
                       unsigned threads) {
    constexpr std::uint64_t gather = 0x0102040810204080ULL;  // octet k's low bit to bit 56 + k
    constexpr std::uint64_t add_octets = 0x0101010101010101ULL;
    constexpr std::size_t block = 64;
    out.resize(std::max<std::size_t>((count + 7) / 8, 1));
    std::uint8_t* const bits = out.data();
    const auto set = in_parts(count, threads, [&](std::size_t begin, std::size_t end) {
        std::uint64_t part_set = 0;
        alignas(8) std::uint8_t octets[block];
        for (std::size_t first = begin; first < end; first += block) {
            const std::size_t n = std::min(block, end - first);
            for (std::size_t k = 0; k < n; ++k) octets[k] = is_set(rows[first + k]) ? 1 : 0;
            std::fill(octets + n, octets + block, std::uint8_t{0});
            for (std::size_t w = 0; w < (n + 7) / 8; ++w) {
                std::uint64_t ones = 0;  // a plain load where octets are little-endian
                for (std::size_t k = 0; k < 8; ++k) ones |= std::uint64_t{octets[8 * w + k]} << (8 * k);
                bits[first / 8 + w] = static_cast<std::uint8_t>((ones * gather) >> 56);
                part_set += (ones * add_octets) >> 56;
            }
        }
        return static_cast<std::int64_t>(part_set);
    });
    if (!set) return -1;
    std::int64_t sum = 0;
    for (const std::int64_t s : *set) sum += s;
    return sum;
}

// Bit k of the result from row k of the 64 rows at `rows` (little-endian rows):
// set where `high_bits` keeps the high bit of the row's octet.
template <class HighBits>
std::uint64_t pack_64_octets(const std::uint8_t* rows, HighBits high_bits) {
    constexpr std::uint64_t gather = 0x0102040810204080ULL;  // octet k's low bit to bit 56 + k
    std::uint64_t packed = 0;
    for (unsigned k = 0; k < 8; ++k) {
        std::uint64_t word;
        std::memcpy(&word, rows + 8 * k, 8);
        packed |= ((high_bits(word) >> 7) * gather >> 56) << (8 * k);
    }
    return packed;
}

// pack_bits for rows of one octet, eight rows a word: `high_bits(word)` keeps the
// high bit of each octet of `word` whose row is set and clears every other bit.
// No row is looked at alone: about four times the speed of pack_bits on the long
// table's columns of millions of rows. Rows are taken in little-endian order
// (octet k of a word is row k); a machine of the other order uses pack_bits.
template <class HighBits>
std::int64_t pack_octet_bits(const std::uint8_t* rows, std::size_t count, std::vector<std::uint8_t>& out,
                             HighBits high_bits, unsigned threads) {
    if constexpr (std::endian::native != std::endian::little) {
        return pack_bits(rows, count, out, [&](std::uint8_t row) { return (high_bits(row) & 0x80) != 0; }, threads);
    } else {
        constexpr std::uint64_t gather = 0x0102040810204080ULL;     // octet k's low bit to bit 56 + k
        constexpr std::uint64_t add_octets = 0x0101010101010101ULL;  // the sum of the octets to bits 56 on
        out.resize(std::max<std::size_t>((count + 7) / 8, 1));
        std::uint8_t* const bits = out.data();
        const auto set = in_parts(count, threads, [&](std::size_t begin, std::size_t end) {
            std::uint64_t part_set = 0;
            const auto pack = [&](std::size_t first, std::uint64_t high) {
                const std::uint64_t ones = high >> 7;
                bits[first / 8] = static_cast<std::uint8_t>((ones * gather) >> 56);
                part_set += (ones * add_octets) >> 56;
            };
            // Sixty-four rows a step: a word of bits stored at once and counted by its
            // population, about twice the speed of eight rows a step.
            std::size_t first = begin;
            for (; first + 64 <= end; first += 64) {
                const std::uint64_t word = pack_64_octets(rows + first, high_bits);
                std::memcpy(bits + first / 8, &word, 8);
                part_set += static_cast<std::uint64_t>(std::popcount(word));
            }
            for (; first + 8 <= end; first += 8) {
                std::uint64_t word;
                std::memcpy(&word, rows + first, 8);
                pack(first, high_bits(word));
            }
            if (first < end) {  // the last rows of a column fill a word partly
                std::uint64_t word = 0;
                std::memcpy(&word, rows + first, end - first);
                pack(first, high_bits(word) & ((std::uint64_t{1} << (8 * (end - first))) - 1));
            }
            return static_cast<std::int64_t>(part_set);
        });
        if (!set) return -1;
        std::int64_t sum = 0;
        for (const std::int64_t s : *set) sum += s;
        return sum;
    }
}

constexpr std::uint64_t high_of_octets = 0x8080808080808080ULL;

// The high bit of each octet that is not zero.
constexpr auto high_where_not_zero = [](std::uint64_t word) {
    constexpr std::uint64_t low_seven = 0x7F7F7F7F7F7F7F7FULL;
    return (((word & low_seven) + low_seven) | word) & high_of_octets;
};

// The high bit of each octet that, as a signed number, is not negative.
constexpr auto high_where_not_negative = [](std::uint64_t word) { return ~word & high_of_octets; };

// The codes present: bits set where `count` codes are not negative, and how
// many are; none made when every code is, all clear when none is. -2 when a
// code is past the `categories` it indexes, which Arrow would read beyond its
// dictionary; -1 with an exception set. The least and greatest codes are found
// first in one pass the compiler vectorises, cheaper than the bits.
template <class T>
std::int64_t pack_present(const T* codes, std::size_t count, std::size_t categories, std::vector<std::uint8_t>& out,
                          unsigned threads) {
    constexpr std::int64_t some_null = 1, some_past = 2, some_present = 4;
    const auto found = in_parts(count, threads, [&](std::size_t begin, std::size_t end) {
        T least = 0, greatest = -1;
        for (std::size_t i = begin; i < end; ++i) {
            least = std::min(least, codes[i]);
            greatest = std::max(greatest, codes[i]);
        }
        const bool past = greatest >= 0 && static_cast<std::size_t>(greatest) >= categories;
        return (least < 0 ? some_null : 0) | (past ? some_past : 0) | (greatest >= 0 ? some_present : 0);
    });
    if (!found) return -1;
    std::int64_t seen = 0;
    for (const std::int64_t f : *found) seen |= f;
    if ((seen & some_past) != 0) return -2;
    if ((seen & some_null) == 0) return static_cast<std::int64_t>(count);
    if ((seen & some_present) == 0) {  // every row null (the texts of data without any): no bit to pack
        out.assign(std::max<std::size_t>((count + 7) / 8, 1), 0);
        return 0;
    }
    if constexpr (sizeof(T) == 1)
        return pack_octet_bits(reinterpret_cast<const std::uint8_t*>(codes), count, out, high_where_not_negative,
                               threads);
    return pack_bits(codes, count, out, [](T code) { return code >= 0; }, threads);
}

// The same for the codes of `view`: signed, of 1, 2, 4 or 8 octets.
std::int64_t pack_codes_present(const Py_buffer& view, std::size_t count, std::size_t categories,
                                std::vector<std::uint8_t>& out, unsigned threads) {
    switch (view.itemsize) {
        case 1: return pack_present(static_cast<const std::int8_t*>(view.buf), count, categories, out, threads);
        case 2: return pack_present(static_cast<const std::int16_t*>(view.buf), count, categories, out, threads);
        case 4: return pack_present(static_cast<const std::int32_t*>(view.buf), count, categories, out, threads);
        default: return pack_present(static_cast<const std::int64_t*>(view.buf), count, categories, out, threads);
    }
}

// The texts of `categories` (a sequence of str) as an Arrow array of strings,
// into `schema` and `array` (zeroed).
bool dictionary_of(PyObject* categories, ArrowSchema& schema, ArrowArray& array) {
    PyRef items(PySequence_Fast(categories, "categories must be a sequence of str"));
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    // Their octets first, so that they are copied once into a buffer of their size.
    std::size_t octets = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(items.get(), i), &size) == nullptr) return false;
        octets += static_cast<std::size_t>(size);
    }
    if (octets > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "arrow_columns: the categories' texts exceed 2 GiB");
        return false;
    }
    auto parts = std::make_unique<ArrayParts>();
    parts->offsets.reserve(static_cast<std::size_t>(n) + 1);
    parts->offsets.push_back(0);
    parts->data.reserve(octets);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(items.get(), i), &size);
        parts->data.append(text, static_cast<std::size_t>(size));
        parts->offsets.push_back(static_cast<std::int32_t>(parts->data.size()));
    }
    parts->buffers = {nullptr, parts->offsets.data(), parts->data.data()};
    parts->n_buffers = 3;
    auto schema_parts = std::make_unique<SchemaParts>();
    schema_parts->format.push_back('u');
    fill_schema(schema, std::move(schema_parts), 0);
    fill_array(array, std::move(parts), n, 0);
    return true;
}

// One column as an Arrow node: (name, values, categories or None). Numbers are
// lent as they are; booleans are packed into bits; with categories the values
// are codes into them, negative for none (a null). Into `schema` and `array`
// (zeroed), which stay released unless the column is made whole.
bool column_node(PyObject* item, bool nan_is_null, unsigned threads, std::int64_t& rows, ArrowSchema& schema,
                 ArrowArray& array) {
    PyObject *name = nullptr, *values = nullptr, *categories = nullptr;
    if (!PyArg_ParseTuple(item, "UOO:arrow_columns column", &name, &values, &categories)) return false;
    auto parts = std::make_unique<ArrayParts>();
    if (PyObject_GetBuffer(values, &parts->view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
    parts->holds_view = true;
    const Py_buffer& view = parts->view;
    const std::string_view format = arrow_format(view);
    const auto length = static_cast<std::size_t>(view.itemsize > 0 ? view.len / view.itemsize : 0);
    if (format.empty() || view.ndim > 1) {
        PyErr_Format(PyExc_TypeError, "arrow_columns: column %R holds items Arrow has no type for", name);
        return false;
    }
    if (rows < 0) rows = static_cast<std::int64_t>(length);
    if (static_cast<std::int64_t>(length) != rows) {
        PyErr_Format(PyExc_ValueError, "arrow_columns: column %R has %zu rows, not %lld", name, length,
                     static_cast<long long>(rows));
        return false;
    }
    auto schema_parts = std::make_unique<SchemaParts>();
    Py_ssize_t name_size = 0;
    const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_size);
    if (name_text == nullptr) return false;
    schema_parts->name.assign(name_text, static_cast<std::size_t>(name_size));
    schema_parts->format = std::string(format);
    std::int64_t nulls = 0;
    const void* validity = nullptr;
    if (categories != Py_None) {
        if (format != "c" && format != "s" && format != "i" && format != "l") {
            PyErr_Format(PyExc_TypeError, "arrow_columns: the codes of column %R must be signed integers", name);
            return false;
        }
        if (!dictionary_of(categories, schema_parts->dictionary, parts->dictionary)) return false;
        const auto entries = static_cast<std::size_t>(parts->dictionary.length);
        const std::int64_t present = pack_codes_present(view, length, entries, parts->validity, threads);
        if (present == -1) return false;
        if (present < 0) {
            PyErr_Format(PyExc_ValueError, "arrow_columns: column %R has a code past its %zu categories", name,
                         entries);
            return false;
        }
        nulls = static_cast<std::int64_t>(length) - present;
    } else if (nan_is_null && (format == "g" || format == "f")) {
        const auto is_number = [](auto v) { return !std::isnan(v); };
        const std::int64_t numbers =
            format == "g" ? pack_bits(static_cast<const double*>(view.buf), length, parts->validity, is_number, threads)
                          : pack_bits(static_cast<const float*>(view.buf), length, parts->validity, is_number, threads);
        if (numbers < 0) return false;
        nulls = static_cast<std::int64_t>(length) - numbers;
    }
    if (nulls > 0) validity = parts->validity.data();
    if (format == "b") {
        if (pack_octet_bits(static_cast<const std::uint8_t*>(view.buf), length, parts->bits, high_where_not_zero,
                            threads) < 0)
            return false;
        parts->buffers = {validity, parts->bits.data()};
    } else {
        parts->buffers = {validity, view.buf};
    }
    parts->n_buffers = 2;
    fill_schema(schema, std::move(schema_parts), flag_nullable);
    fill_array(array, std::move(parts), static_cast<std::int64_t>(length), nulls);
    return true;
}

// Metadata as the C data interface encodes it: the number of pairs, then each
// key and value after its length, all lengths 32-bit in native order.
bool encode_metadata(PyObject* metadata, std::string& out) {
    if (metadata == Py_None) return true;
    if (!PyDict_Check(metadata)) {
        PyErr_SetString(PyExc_TypeError, "arrow_columns: metadata must be a dict of str to str");
        return false;
    }
    auto put_length = [&](std::size_t n) {
        const auto n32 = static_cast<std::int32_t>(n);
        out.append(reinterpret_cast<const char*>(&n32), sizeof n32);
    };
    put_length(static_cast<std::size_t>(PyDict_Size(metadata)));
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(metadata, &at, &key, &value)) {
        for (PyObject* text : {key, value}) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
            if (utf8 == nullptr) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_TypeError, "arrow_columns: metadata must be a dict of str to str");
                return false;
            }
            put_length(static_cast<std::size_t>(size));
            out.append(utf8, static_cast<std::size_t>(size));
        }
    }
    return true;
}

void free_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) return;
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void free_array_capsule(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array == nullptr) return;
    if (array->release != nullptr) array->release(array);
    delete array;
}

// The octets of metadata as the C data interface encodes it (see encode_metadata).
std::size_t metadata_size(const char* metadata) {
    if (metadata == nullptr) return 0;
    const auto length_at = [&](std::size_t at) {
        std::int32_t n = 0;
        std::memcpy(&n, metadata + at, sizeof n);
        return static_cast<std::size_t>(n);
    };
    const std::size_t pairs = length_at(0);
    std::size_t at = sizeof(std::int32_t);
    for (std::size_t i = 0; i < 2 * pairs; ++i) at += sizeof(std::int32_t) + length_at(at);
    return at;
}

// Appends all that `schema` says of its node and those under it.
void describe_schema(const ArrowSchema& schema, std::string& out) {
    for (const char* text : {schema.format, schema.name}) {
        out += text != nullptr ? text : "";
        out.push_back('\0');
    }
    out.append(reinterpret_cast<const char*>(&schema.flags), sizeof schema.flags);
    out.append(schema.metadata != nullptr ? schema.metadata : "", metadata_size(schema.metadata));
    out.append(reinterpret_cast<const char*>(&schema.n_children), sizeof schema.n_children);
    for (std::int64_t i = 0; i < schema.n_children; ++i) describe_schema(*schema.children[i], out);
    out.push_back(schema.dictionary != nullptr ? 'd' : '-');
    if (schema.dictionary != nullptr) describe_schema(*schema.dictionary, out);
}

}  // namespace

PyObject* arrow_import_key(PyObject*, PyObject* args) {
    PyObject *schema_capsule = nullptr, *array_capsule = nullptr;
    if (!PyArg_ParseTuple(args, "OO:arrow_import_key", &schema_capsule, &array_capsule)) return nullptr;
    const auto* schema = static_cast<const ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
    const auto* array = static_cast<const ArrowArray*>(PyCapsule_GetPointer(array_capsule, "arrow_array"));
    if (schema == nullptr || array == nullptr) return nullptr;
    if (schema->release == nullptr || array->release == nullptr) {
        PyErr_SetString(PyExc_ValueError, "arrow_import_key: the capsules were imported already");
        return nullptr;
    }
    std::string key;
    describe_schema(*schema, key);
    PyRef bytes(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    PyRef address(bytes ? PyLong_FromVoidPtr(const_cast<ArrowArray*>(array)) : nullptr);
    return address ? PyTuple_Pack(2, bytes.get(), address.get()) : nullptr;
}

PyObject* arrow_columns(PyObject*, PyObject* args) {
    PyObject* columns = nullptr;
    PyObject* metadata = Py_None;
    int nan_is_null = 0;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "O|OpI:arrow_columns", &columns, &metadata, &nan_is_null, &threads)) return nullptr;
    PyRef items(PySequence_Fast(columns, "arrow_columns: columns must be a sequence of (name, values, categories)"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    auto batch_schema = std::make_unique<SchemaParts>();
    auto batch_array = std::make_unique<ArrayParts>();
    // Sized before any is filled (see SchemaParts); a column is made whole or
    // left released, and those made go with the batch's parts when one fails.
    batch_schema->children.resize(static_cast<std::size_t>(n));
    batch_array->children.resize(static_cast<std::size_t>(n));
    std::int64_t rows = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (!column_node(PySequence_Fast_GET_ITEM(items.get(), i), nan_is_null != 0, threads, rows,
                         batch_schema->children[at], batch_array->children[at]))
            return nullptr;
    }
    if (!encode_metadata(metadata, batch_schema->metadata)) return nullptr;
    batch_schema->format.append({'+', 's'});
    batch_array->n_buffers = 1;  // no validity: the batch's rows are all there
    auto schema = std::make_unique<ArrowSchema>();
    auto array = std::make_unique<ArrowArray>();
    fill_schema(*schema, std::move(batch_schema), 0);
    fill_array(*array, std::move(batch_array), std::max<std::int64_t>(rows, 0), 0);
    PyRef schema_capsule(PyCapsule_New(schema.get(), "arrow_schema", free_schema_capsule));
    if (!schema_capsule) {
        schema->release(schema.get());
        array->release(array.get());
        return nullptr;
    }
    schema.release();
    PyRef array_capsule(PyCapsule_New(array.get(), "arrow_array", free_array_capsule));
    if (!array_capsule) {
        array->release(array.get());
        return nullptr;
    }
    array.release();
    return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

}  // namespace quorvel::engine
