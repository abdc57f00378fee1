// What the readers hand on: one value as it was read, and the sink that keeps it.
//
// The descriptor walk and the element readers compute values; where they go is
// the sink's business. A sink is a policy, like the reading policy of the walk:
//
//   std::uint32_t store_text(std::string_view text);  // a handle for ReadValue::text
//   void begin_subset();                // uncompressed: a subset's values follow
//   void put(const ReadValue&);         // uncompressed: the next value of the subset
//   void put_uniform_column(const ReadValue&);  // compressed: one value standing for every subset
//   void begin_column(const ReadValue&);  // compressed: a column of this descriptor, kind and
//                                         // element follows, one value per subset (put_cell n times)
//   void put_cell(const ReadValue&);
//   std::uint64_t* stage_increments(const ReadValue&, const CompressedNumbers&, std::size_t n);
//                                       // optional, instead of begin_column and put_cell for a
//                                       // column of numbers: room for its n increments, or null
//   void end_columns(std::size_t subsets);      // compressed: the walk is over
//
// Sinks never fail: limits are checked by the walk before values are produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tables/table_set.hpp"

namespace quorvel {

// A text handle that stands for no text (a missing character field, or a number).
inline constexpr std::uint32_t no_text = UINT32_MAX;

enum class ValueKind : std::uint8_t {
    element,            // a Table B element with a numeric value
    text,               // a Table B element of unit CCITT IA5
    associated,         // 2 04 YYY: the associated field before an element (descriptor 999999)
    marker,             // an operator that marks a position (2 22 000, 2 36 000, ...)
    signify_character,  // 2 05 YYY: characters in the data (descriptor 205YYY)
};

// Fixed names of values that are not Table B elements.
const std::string& associated_field_name();  // "associatedField"
const std::string& operator_name();          // "operator"
const std::string& signify_character_name(); // "signifyCharacter"

// One value as a reader computed it.
struct ReadValue {
    std::uint32_t descriptor = 0;                // element code, operator code, or 999999
    ValueKind kind = ValueKind::element;
    const ElementDefinition* element = nullptr;  // Table B entry of elements and texts, else null
    const std::string* name = nullptr;           // the element's name, or the fixed name of the kind
    std::optional<std::uint64_t> raw;            // the unscaled integer read (not for texts)
    std::optional<double> value;                 // scaled value; none when missing and for texts
    std::uint32_t text = no_text;                // the sink's handle of a text; no_text when missing
    std::uint64_t text_ordinal = 0;              // texts: 1 for the first text of the message, ...
    std::uint16_t text_octets = 0;               // texts: field width in octets

    bool is_text() const { return kind == ValueKind::text || kind == ValueKind::signify_character; }
    bool missing() const {
        return is_text() ? text == no_text : (kind == ValueKind::element && !value.has_value());
    }
};

// The number that stands for a text where a number is asked for: the text's
// ordinal x 1000 + its width in octets.
inline double text_number(const ReadValue& v) {
    return static_cast<double>(v.text_ordinal) * 1000.0 + static_cast<double>(v.text_octets);
}

// The code-table meaning of raw values, looked up for one element after
// another. Consecutive values of the same element (a compressed column, a
// replicated element) reuse the table found last.
class CodeMeanings {
public:
    explicit CodeMeanings(const TableSet& tables) : tables_(tables) {}

    const std::string* of(const ReadValue& v) {
        if (v.kind != ValueKind::element || !v.raw) return nullptr;
        if (v.descriptor != code_) {
            code_ = v.descriptor;
            table_ = tables_.find_code_table(v.descriptor);
        }
        if (table_ == nullptr) return nullptr;
        const auto meaning = table_->find(*v.raw);
        return meaning == table_->end() ? nullptr : &meaning->second;
    }

private:
    const TableSet& tables_;
    std::uint32_t code_ = UINT32_MAX;
    const CodeTable* table_ = nullptr;
};

}  // namespace quorvel
