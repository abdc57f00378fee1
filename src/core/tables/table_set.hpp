// The BUFR tables that expansion and decoding read: Table B elements, Table D
// sequences and code/flag table meanings, each keyed by packed code.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/bufr_error.hpp"
#include "message/bufr_message.hpp"

namespace quorvel {

// What an element's unit makes of its values: "CCITT IA5" (exactly) marks a
// text, "code table" and "flag table" (in any case) coded values.
enum class UnitKind : std::uint8_t { number, text, code_table, flag_table };

UnitKind unit_kind_of(std::string_view unit);

// One Table B entry.
struct ElementDefinition {
    std::uint32_t code = 0;
    std::string abbreviation;
    std::string element_type;
    std::string name;
    std::string unit;
    std::int32_t scale = 0;
    std::int64_t reference = 0;
    std::uint16_t width = 0;
    // unit_kind_of(unit), worked out once when the entry is inserted into a TableSet:
    // every value read asks for it.
    UnitKind unit_kind = UnitKind::number;

    bool is_text() const { return unit_kind == UnitKind::text; }
    bool is_code_table() const { return unit_kind == UnitKind::code_table; }
    bool is_flag_table() const { return unit_kind == UnitKind::flag_table; }
};

// One Table D entry.
struct SequenceDefinition {
    std::uint32_t code = 0;
    std::vector<std::uint32_t> members;
};

using CodeTable = std::unordered_map<std::uint64_t, std::string>;

// The fields of a message's section 1 that choose its tables, whatever its edition.
struct TableChoice {
    std::uint8_t master_table = 0;
    std::uint8_t master_version = 0;
    std::uint16_t centre = 0;
    std::uint16_t subcentre = 0;
    std::uint8_t local_version = 0;

    bool operator==(const TableChoice&) const = default;
};

TableChoice table_choice(const BufrMessage& message);

// Loaders fill a fresh set and hand it out only when the whole load succeeded;
// after that a set is only read. Every insertion replaces its key whole.
struct TableSet {
    std::unordered_map<std::uint32_t, ElementDefinition> elements;
    std::unordered_map<std::uint32_t, SequenceDefinition> sequences;
    std::unordered_map<std::uint32_t, CodeTable> code_tables;

    const ElementDefinition* find_element(std::uint32_t code) const;
    const SequenceDefinition* find_sequence(std::uint32_t code) const;
    // The meaning of raw value `raw` of element `code`, matched exactly; null when none.
    const std::string* code_meaning(std::uint32_t code, std::uint64_t raw) const;
    // The whole code table of an element, or null (for looking up many raw values).
    const CodeTable* find_code_table(std::uint32_t code) const;

    void insert_element(ElementDefinition element);
    void insert_sequence(SequenceDefinition sequence);
    void insert_code_table(std::uint32_t code, CodeTable table);

    // Readers of one ecCodes-style file or directory, filling this set in place.
    Status load_eccodes_element_table(const std::string& path);
    Status load_eccodes_sequence_def(const std::string& path);
    Status load_eccodes_code_tables(const std::string& dir);

    // Whole loads: a table directory; the tables a message names under a
    // definitions root; the WMO BUFR4 CSV files of a directory.
    static Result<TableSet> from_eccodes_dir(const std::string& dir);
    static Result<TableSet> from_eccodes_definitions(const std::string& root, const BufrMessage& message);
    static Result<TableSet> from_eccodes_definitions(const std::string& root, const TableChoice& choice);
    static Result<TableSet> from_bufr4_45(const std::string& dir);
};

// The same readers over text already in memory (also the entry points of the fuzz targets).
Status load_element_table_text(TableSet& tables, std::string_view text);
Status load_sequence_def_text(TableSet& tables, std::string_view text);
Result<CodeTable> parse_code_table_text(std::string_view text);

// Follows alias files from a WMO version path to a table directory.
Result<std::string> resolve_eccodes_table_dir(const std::string& path);

}  // namespace quorvel
