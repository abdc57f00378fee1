// Python class DecodedValue. Millions are made per call, so the object is small,
// not tracked by the cyclic garbage collector (it holds only strings), and shares
// name, meaning and text strings between values.
#include <string>
#include <unordered_map>

#include "data/value_text.hpp"
#include "module_types.hpp"
#include "tables/text_fields.hpp"
#include "value_object.hpp"

namespace quorvel::py {

namespace {

struct DecodedValueObject {
    PyObject_HEAD
    PyObject* name;         // str, shared
    PyObject* raw_text;     // str or null
    PyObject* raw_meaning;  // str or null, shared
    double raw_value;
    std::uint64_t raw;
    std::uint32_t descriptor;
    bool has_raw_value;
    bool has_raw;
};

DecodedValueObject* as_value(PyObject* self) { return reinterpret_cast<DecodedValueObject*>(self); }

void decoded_value_dealloc(PyObject* self) {
    DecodedValueObject* v = as_value(self);
    Py_DECREF(v->name);
    Py_XDECREF(v->raw_text);
    Py_XDECREF(v->raw_meaning);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* optional_str(PyObject* text) {
    if (text == nullptr) Py_RETURN_NONE;
    return Py_NewRef(text);
}

PyObject* get_descriptor(PyObject* self, void*) { return new_int(as_value(self)->descriptor); }
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_value(self)->name); }
PyObject* get_raw_text(PyObject* self, void*) { return optional_str(as_value(self)->raw_text); }
PyObject* get_raw_meaning(PyObject* self, void*) { return optional_str(as_value(self)->raw_meaning); }

PyObject* get_raw_value(PyObject* self, void*) {
    const DecodedValueObject* v = as_value(self);
    if (!v->has_raw_value) Py_RETURN_NONE;
    return PyFloat_FromDouble(v->raw_value);
}

PyObject* get_raw(PyObject* self, void*) {
    const DecodedValueObject* v = as_value(self);
    if (!v->has_raw) Py_RETURN_NONE;
    return new_int(v->raw);
}

// The value a caller most likely wants: the text, else the code-table meaning,
// else the number.
PyObject* get_data(PyObject* self, void*) {
    const DecodedValueObject* v = as_value(self);
    if (v->raw_text != nullptr) return Py_NewRef(v->raw_text);
    if (v->raw_meaning != nullptr) return Py_NewRef(v->raw_meaning);
    // Only text values have no raw integer. One without its text (a field of all
    // one-bits) is missing: its raw_value is the text's index number, not data.
    if (!v->has_raw) Py_RETURN_NONE;
    return get_raw_value(self, nullptr);
}

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &length);
    return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(length));
}

PyObject* decoded_value_repr(PyObject* self) {
    const DecodedValueObject* v = as_value(self);
    std::string shown;
    if (v->raw_text != nullptr) shown = quoted_form(utf8_of(v->raw_text));
    else if (v->raw_meaning == nullptr)
        shown = v->has_raw_value ? "Some(" + shortest_double_text(v->raw_value) + ")" : "None";
    else shown = quoted_form(utf8_of(v->raw_meaning));
    return new_str("DecodedValue(" + code_text(v->descriptor) + ", " + shown + ")");
}

PyGetSetDef decoded_value_getset[] = {
    {"descriptor", entry_point<get_descriptor>, nullptr, nullptr, nullptr},
    {"name", entry_point<get_name>, nullptr, nullptr, nullptr},
    {"raw_value", entry_point<get_raw_value>, nullptr, nullptr, nullptr},
    {"raw", entry_point<get_raw>, nullptr, nullptr, nullptr},
    {"raw_text", entry_point<get_raw_text>, nullptr, nullptr, nullptr},
    {"raw_meaning", entry_point<get_raw_meaning>, nullptr, nullptr, nullptr},
    {"data", entry_point<get_data>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decoded_value_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(decoded_value_dealloc)},
    {Py_tp_repr, slot_entry<decoded_value_repr>()},
    {Py_tp_getset, decoded_value_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// One Python str per distinct stored string, shared by every value that uses it.
// Keys are the addresses of strings in the table set: an open-addressing table
// of pointers is much cheaper per value than a general hash map.
class StringCache {
public:
    StringCache() : slots_(64) {}
    ~StringCache() {
        for (Slot& slot : slots_) Py_XDECREF(slot.text);
    }
    // A borrowed reference, or null with an exception set.
    PyObject* get(const std::string* key) {
        if (key == last_key_) return last_;  // runs of values share a name
        std::size_t i = index_of(key);
        while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
        if (slots_[i].key != key) {
            PyObject* text = new_str(*key);
            if (text == nullptr) return nullptr;
            slots_[i] = {key, text};
            if (++used_ * 2 > slots_.size()) {
                grow();
                return get(key);
            }
        }
        last_key_ = key;
        last_ = slots_[i].text;
        return last_;
    }

private:
    struct Slot {
        const std::string* key = nullptr;
        PyObject* text = nullptr;
    };

    std::size_t index_of(const std::string* key) const {
        const auto bits = reinterpret_cast<std::uintptr_t>(key);
        return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 32) & (slots_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.key == nullptr) continue;
            std::size_t i = index_of(slot.key);
            while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    const std::string* last_key_ = nullptr;
    PyObject* last_ = nullptr;
};

// Makes the Python objects of a call's values, sharing strings between them.
class ValueObjectFactory {
public:
    explicit ValueObjectFactory(const DecodedValues& values) : values_(values), texts_(values.texts.size()) {}

    // A new DecodedValue object, or null with an exception set.
    PyObject* make(const DecodedValue& v) {
        PyObject* name = names_.get(v.name);
        if (name == nullptr) return nullptr;
        PyObject* meaning = nullptr;
        if (v.raw_meaning != nullptr && (meaning = meanings_.get(v.raw_meaning)) == nullptr) return nullptr;
        PyObject* text = nullptr;
        if (v.raw_text != DecodedValue::no_text) {
            PyRef& cached = texts_[v.raw_text];
            if (!cached) cached = PyRef(new_str(values_.texts[v.raw_text]));
            if (!cached) return nullptr;
            text = cached.get();
        }
        auto* object = static_cast<DecodedValueObject*>(PyObject_Malloc(sizeof(DecodedValueObject)));
        if (object == nullptr) return PyErr_NoMemory();
        PyObject_Init(reinterpret_cast<PyObject*>(object), module_types.decoded_value);
        object->name = Py_NewRef(name);
        object->raw_text = Py_XNewRef(text);
        object->raw_meaning = Py_XNewRef(meaning);
        object->has_raw_value = v.raw_value.has_value();
        object->raw_value = v.raw_value.value_or(0.0);
        object->has_raw = v.raw.has_value();
        object->raw = v.raw.value_or(0);
        object->descriptor = v.descriptor;
        return reinterpret_cast<PyObject*>(object);
    }

private:
    const DecodedValues& values_;
    StringCache names_;
    StringCache meanings_;
    std::vector<PyRef> texts_;
};

}  // namespace

bool register_decoded_value(PyObject* module) {
    module_types.decoded_value =
        make_type(module, "DecodedValue", sizeof(DecodedValueObject),
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, decoded_value_slots);
    return add_type(module, "DecodedValue", module_types.decoded_value);
}

PyObject* new_decoded_value_list(const DecodedValues& values) {
    const std::size_t count = values.size();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    ValueObjectFactory factory(values);
    if (!values.by_column()) {
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* object = factory.make(values.cells[i]);
            if (object == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
        }
        return list.release();
    }
    // Compressed data is kept column by column; the list is in subset order.
    const std::size_t columns = values.columns.size();
    // The sizes and starts are copied out: the calls in the loop could change any
    // memory as far as the compiler knows.
    const std::size_t subsets = values.subsets();
    const std::size_t* const starts = values.subset_starts.data();
    const DecodedValue* const cells = values.cells.data();
    for (std::size_t c = 0; c < columns; ++c) {
        const ColumnCells column = values.columns[c];
        for (std::size_t s = 0; s < subsets; ++s) {
            PyObject* object = factory.make(cells[column.cell_of(s)]);
            if (object == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(starts[s] + c), object);
        }
    }
    return list.release();
}

}  // namespace quorvel::py
