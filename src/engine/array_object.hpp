// quorvel._engine.Array: a one-dimensional array that owns a std::vector and
// lends it through the buffer protocol, so numpy.asarray sees the decoder's
// own memory without a copy. Nothing else holds the memory, so it is lent
// writable: a DataFrame can take the column as it is.
#pragma once

#include <memory>
#include <vector>

#include "binding/py_ref.hpp"

namespace quorvel::engine {

struct ArrayStorage {
    virtual ~ArrayStorage() = default;
};

template <class T, class Allocator>
struct VectorStorage : ArrayStorage {
    explicit VectorStorage(std::vector<T, Allocator> v) : items(std::move(v)) {}
    std::vector<T, Allocator> items;
};

// The buffer-protocol format character of T.
template <class T> constexpr const char* format_of();
template <> constexpr const char* format_of<std::uint8_t>() { return "B"; }
template <> constexpr const char* format_of<std::uint16_t>() { return "H"; }
template <> constexpr const char* format_of<std::uint32_t>() { return "I"; }
template <> constexpr const char* format_of<std::int32_t>() { return "i"; }
template <> constexpr const char* format_of<std::uint64_t>() { return "Q"; }
template <> constexpr const char* format_of<std::int64_t>() { return "q"; }
template <> constexpr const char* format_of<double>() { return "d"; }
template <> constexpr const char* format_of<char>() { return "B"; }

// Makes a type of the engine from `spec` and adds it to `module` under `name`;
// null with an exception on failure.
PyTypeObject* add_engine_type(PyObject* module, PyType_Spec& spec, const char* name);

bool register_array(PyObject* module);

// A new Array holding `storage`; null with an exception set on failure.
PyObject* new_array(std::unique_ptr<ArrayStorage> storage, void* data, std::size_t count,
                    std::size_t itemsize, const char* format);

// An Array of `items`, lent with `format`: T's own, or another of T's size that
// says what the items are (1-octet flags as "?", codes that fit as "i", ...).
template <class T, class Allocator>
PyObject* array_of(std::vector<T, Allocator> items, const char* format = format_of<T>()) {
    auto storage = std::make_unique<VectorStorage<T, Allocator>>(std::move(items));
    auto& v = storage->items;
    void* data = v.data();
    const std::size_t count = v.size();
    return new_array(std::move(storage), data, count, sizeof(T), format);
}

}  // namespace quorvel::engine
