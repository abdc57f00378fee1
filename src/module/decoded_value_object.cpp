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
    {"descriptor", get_descriptor, nullptr, nullptr, nullptr},
    {"name", get_name, nullptr, nullptr, nullptr},
    {"raw_value", get_raw_value, nullptr, nullptr, nullptr},
    {"raw", get_raw, nullptr, nullptr, nullptr},
    {"raw_text", get_raw_text, nullptr, nullptr, nullptr},
    {"raw_meaning", get_raw_meaning, nullptr, nullptr, nullptr},
    {"data", get_data, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decoded_value_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(decoded_value_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(decoded_value_repr)},
    {Py_tp_getset, decoded_value_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// One Python str per distinct stored string, shared by every value that uses it.
class StringCache {
public:
    ~StringCache() {
        for (auto& [key, text] : cache_) Py_DECREF(text);
    }
    // A borrowed reference, or null with an exception set.
    PyObject* get(const std::string* key) {
        if (key == last_key_) return last_;
        auto [it, inserted] = cache_.try_emplace(key, nullptr);
        if (inserted) {
            it->second = new_str(*key);
            if (it->second == nullptr) {
                cache_.erase(it);
                return nullptr;
            }
        }
        last_key_ = key;
        last_ = it->second;
        return it->second;
    }

private:
    std::unordered_map<const std::string*, PyObject*> cache_;
    const std::string* last_key_ = nullptr;
    PyObject* last_ = nullptr;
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
    StringCache names;
    StringCache meanings;
    std::vector<PyRef> texts(values.texts.size());
    PyTypeObject* type = module_types.decoded_value;
    for (std::size_t i = 0; i < count; ++i) {
        const DecodedValue& v = values[i];
        PyObject* name = names.get(v.name);
        PyObject* meaning = v.raw_meaning == nullptr ? nullptr : meanings.get(v.raw_meaning);
        if (name == nullptr || (v.raw_meaning != nullptr && meaning == nullptr)) return nullptr;
        PyObject* text = nullptr;
        if (v.raw_text != DecodedValue::no_text) {
            PyRef& cached = texts[v.raw_text];
            if (!cached) cached = PyRef(new_str(values.texts[v.raw_text]));
            if (!cached) return nullptr;
            text = cached.get();
        }
        auto* object = static_cast<DecodedValueObject*>(PyObject_Malloc(sizeof(DecodedValueObject)));
        if (object == nullptr) return PyErr_NoMemory();
        PyObject_Init(reinterpret_cast<PyObject*>(object), type);
        object->name = Py_NewRef(name);
        object->raw_text = Py_XNewRef(text);
        object->raw_meaning = Py_XNewRef(meaning);
        object->has_raw_value = v.raw_value.has_value();
        object->raw_value = v.raw_value.value_or(0.0);
        object->has_raw = v.raw.has_value();
        object->raw = v.raw.value_or(0);
        object->descriptor = v.descriptor;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(object));
    }
    return list.release();
}

}  // namespace quorvel::py
