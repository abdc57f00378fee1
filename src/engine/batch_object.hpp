// quorvel._engine.Batch: what decode gives, as named read-only attributes
// instead of a dict of string keys. Each array is an Array whose buffer format
// carries its dtype, so numpy.asarray reads it as it is, without a dtype stated
// a second time in Python.
#pragma once

#include <cstddef>

#include "binding/py_ref.hpp"

namespace quorvel::engine {

// The attributes of a Batch, in the order of batch_field_names.
enum class BatchField : std::size_t {
    // one row per value
    descriptor, kind, missing, value, raw, element, subset, position,
    // one row per value, the long table's text columns: codes into their texts
    kind_code, key_code, name_code, text_code, unit_code, meaning_code,
    // one row per qualifier kind and value
    context,
    // per subset, per text, per element number; the texts of the long table's codes
    subset_starts, text_rows, text_of_rows, texts, elements, kind_texts, key_texts, name_texts, text_texts,
    unit_texts, meaning_texts,
    // one row per message
    message_numbers, message_number_fields, message_tail_bits_set, message_headers, message_has_header,
    message_errors, message_warnings,
    header_fields,
    count,
};

bool register_batch(PyObject* module);

// A new Batch whose attributes are all None; null with an exception on failure.
PyObject* new_batch();

// Sets an attribute of a new Batch to `value`, a new reference that it takes;
// false when `value` is null (the exception of the call that made it stands).
bool set_batch_field(PyObject* batch, BatchField field, PyObject* value);

}  // namespace quorvel::engine
