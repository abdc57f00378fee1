/*
 * Lookups and insertions on the three maps of a TableSet. Every find returns a pointer into its
 * map, or null when the code is absent. Every insert replaces any entry with the same code.
 * Element insertion also caches the unit kind that readers of values consult.
 */
#include "tables/table_set.hpp"

namespace quorvel {

namespace {

// Setting bit 0x20 folds ASCII upper case to lower. It is used only against the two fixed
// lower-case phrases below.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

}  // namespace

// "CCITT IA5" must match exactly, while the table phrases match in any case. For example, "Code
// Table" gives code_table, but "ccitt ia5" gives number.
UnitKind unit_kind_of(std::string_view unit) {
    if (unit == "CCITT IA5") return UnitKind::text;
    if (same_ignoring_case(unit, "code table")) return UnitKind::code_table;
    if (same_ignoring_case(unit, "flag table")) return UnitKind::flag_table;
    return UnitKind::number;
}

const ElementDefinition* TableSet::find_element(std::uint32_t code) const {
    const auto it = elements.find(code);
    return it == elements.end() ? nullptr : &it->second;
}

const SequenceDefinition* TableSet::find_sequence(std::uint32_t code) const {
    const auto it = sequences.find(code);
    return it == sequences.end() ? nullptr : &it->second;
}

// Two lookups: the result is null when the element has no code table or when the raw value is not
// in it.
const std::string* TableSet::code_meaning(std::uint32_t code, std::uint64_t raw) const {
    const auto table = code_tables.find(code);
    if (table == code_tables.end()) return nullptr;
    const auto meaning = table->second.find(raw);
    return meaning == table->second.end() ? nullptr : &meaning->second;
}

const CodeTable* TableSet::find_code_table(std::uint32_t code) const {
    const auto table = code_tables.find(code);
    return table == code_tables.end() ? nullptr : &table->second;
}

void TableSet::insert_element(ElementDefinition element) {
    const std::uint32_t code = element.code;
    // Recomputed on every insert, so any unit_kind the caller set is overwritten.
    element.unit_kind = unit_kind_of(element.unit);
    elements.insert_or_assign(code, std::move(element));
}

void TableSet::insert_sequence(SequenceDefinition sequence) {
    const std::uint32_t code = sequence.code;
    sequences.insert_or_assign(code, std::move(sequence));
}

void TableSet::insert_code_table(std::uint32_t code, CodeTable table) {
    code_tables.insert_or_assign(code, std::move(table));
}

}  // namespace quorvel
