/*
 * Loads the bundled WMO tables store: two tab-separated files whose rows each carry the inclusive
 * range of master table versions they hold for. load reads and header-checks both files, then
 * records the oldest and newest versions the elements cover. table_set clamps a requested version
 * into that span and copies the rows holding it into a fresh TableSet. give_newest_texts, called
 * after load, copies names and units from newer rows onto adjoining older rows of the same
 * definition. same_unit compares units by meaning rather than spelling.
 */
#include "tables/versioned_tables.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <numeric>
#include <utility>

#include "platform/csv_reader.hpp"
#include "platform/files.hpp"
#include "tables/table_files.hpp"
#include "tables/text_fields.hpp"

namespace quorvel {

namespace {

constexpr std::string_view elements_file = "elements.tsv";
constexpr std::string_view sequences_file = "sequences.tsv";
// The header record must match these names exactly, in this order.
constexpr std::array<std::string_view, 10> element_columns{
    "first", "last", "code", "key", "type", "name", "unit", "scale", "reference", "width"};
constexpr std::array<std::string_view, 4> sequence_columns{"first", "last", "code", "members"};
// Tabs separate fields; the generator quotes a field only if it holds a tab, a quote or a line end.
constexpr CsvSettings store_tsv{'\t', false, std::nullopt};

// The header record must name the columns this reader expects, in order.
template <std::size_t N>
Status check_header(CsvReader& reader, const std::array<std::string_view, N>& columns, const std::string& path) {
    std::vector<std::string_view> fields;
    QV_ASSIGN(const bool any, reader.next(fields));
    if (any && std::equal(fields.begin(), fields.end(), columns.begin(), columns.end())) return {};
    std::string expected;
    for (const std::string_view column : columns) expected.append(expected.empty() ? "" : " ").append(column);
    return parse_error(path + ": the first line must name the columns " + expected);
}

// Both ends are inclusive, and first equal to last is allowed. A range such as 13-12 is an error.
Result<VersionRange> version_range(std::string_view first, std::string_view last) {
    VersionRange range;
    QV_ASSIGN(range.first, parse_i32(first));
    QV_ASSIGN(range.last, parse_i32(last));
    if (range.first > range.last)
        return parse_error("version range " + std::string(first) + "-" + std::string(last) + " is empty");
    return range;
}

// Splits on single spaces. Two spaces in a row leave an empty piece, which parse_code rejects as
// an empty string. A trailing space ends the loop, and empty text gives no members.
Result<std::vector<std::uint32_t>> member_codes(std::string_view text) {
    std::vector<std::uint32_t> members;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        QV_ASSIGN(const std::uint32_t code, parse_code(text.substr(0, space)));
        members.push_back(code);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return members;
}

// A unit as it is meant rather than spelled: lower case, its factors in order, and the
// spellings the tables use for one unit across versions written one way.
std::string unit_identity(std::string_view unit) {
    std::string lower(unit);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Removes the space after "log" in each "log (", so "log (m)" becomes "log(m)".
    for (std::size_t at; (at = lower.find("log (")) != std::string::npos;) lower.erase(at + 3, 1);
    std::vector<std::string> factors;
    // The loop runs to start == size so the last factor is taken. Consecutive spaces give empty
    // pieces, which are skipped.
    for (std::size_t start = 0; start <= lower.size();) {
        const std::size_t space = std::min(lower.find(' ', start), lower.size());
        if (space > start) factors.push_back(lower.substr(start, space - start));
        start = space + 1;
    }
    std::sort(factors.begin(), factors.end());
    std::string identity;
    for (const std::string& factor : factors) identity.append(identity.empty() ? "" : " ").append(factor);
    // Written as UTF-8 octets: the per mille sign, and the micro sign of "µmol kg-1".
    static constexpr std::pair<std::string_view, std::string_view> spellings[] = {
        {"degree true", "deg"}, {"\xE2\x80\xB0", "0/00"}, {"/m", "m-1"},
        {"kg-1 \xC2\xB5mol", "umol/kg"}, {"kg-1 umol", "umol/kg"},
    };
    // Only whole identities are mapped. For example, "umol kg-1" sorts to "kg-1 umol" and becomes
    // "umol/kg".
    for (const auto& [spelling, meant] : spellings)
        if (identity == spelling) return std::string(meant);
    return identity;
}

// Reference value, name and element type are not compared; only width, scale and unit meaning.
bool same_definition(const ElementDefinition& a, const ElementDefinition& b) {
    return a.width == b.width && a.scale == b.scale && same_unit(a.unit, b.unit);
}

}  // namespace

bool same_unit(std::string_view a, std::string_view b) {
    // The kind must match as well. For example, "CCITT IA5" and "ccitt ia5" have equal identities
    // but differ, since only the first is text.
    return unit_kind_of(a) == unit_kind_of(b) && unit_identity(a) == unit_identity(b);
}

// Newest first within each code, so that an entry's newer neighbour already has the
// texts of the newest entry of their definition.
void VersionedTables::give_newest_texts() {
    // Indices are sorted instead of the elements, so elements_ keeps its file order.
    std::vector<std::size_t> order(elements_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Element& x = elements_[a];
        const Element& y = elements_[b];
        return x.definition.code != y.definition.code ? x.definition.code < y.definition.code
                                                      : x.versions.first > y.versions.first;
    });
    // Each row is compared with the next newer row of its code, which was already updated, so
    // texts travel down a whole chain. For example, rows 1-5, 6-9 and 10-20 with one definition
    // all take the 10-20 texts. A gap between ranges, or a changed width, scale or unit, breaks
    // the chain.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Element& newer = elements_[order[i - 1]];
        Element& entry = elements_[order[i]];
        if (entry.definition.code == newer.definition.code && entry.versions.last + 1 == newer.versions.first &&
            same_definition(entry.definition, newer.definition)) {
            entry.definition.name = newer.definition.name;
            entry.definition.unit = newer.definition.unit;
        }
    }
}

Status VersionedTables::read_elements(const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    CsvReader reader(text_of(contents), store_tsv);
    QV_TRY(check_header(reader, element_columns, path));
    std::vector<std::string_view> f;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(f));
        if (!more) return {};
        Element entry;
        QV_ASSIGN(entry.versions, version_range(f[0], f[1]));
        // An empty type column is filled from the unit, e.g. unit "Code table" gives "code".
        const std::string_view type = f[4].empty() ? element_type_for_unit(f[6]) : f[4];
        QV_ASSIGN(entry.definition, element_from_fields({f[2], f[3], type, f[5], f[6], f[7], f[8], f[9]}));
        // Rows are kept in file order, and the first bad row stops the load with an error.
        elements_.push_back(std::move(entry));
    }
}

Status VersionedTables::read_sequences(const std::string& path) {
    QV_ASSIGN(const FileContents contents, read_table_file(path));
    CsvReader reader(text_of(contents), store_tsv);
    QV_TRY(check_header(reader, sequence_columns, path));
    std::vector<std::string_view> f;
    for (;;) {
        QV_ASSIGN(const bool more, reader.next(f));
        if (!more) return {};
        Sequence entry;
        QV_ASSIGN(entry.versions, version_range(f[0], f[1]));
        QV_ASSIGN(entry.definition.code, parse_code(f[2]));
        QV_ASSIGN(entry.definition.members, member_codes(f[3]));
        sequences_.push_back(std::move(entry));
    }
}

Result<VersionedTables> VersionedTables::load(const std::string& dir) {
    VersionedTables tables;
    QV_TRY(tables.read_elements(join_path(dir, elements_file)));
    QV_TRY(tables.read_sequences(join_path(dir, sequences_file)));
    // A non-empty element list, each with first <= last, guarantees oldest_ <= newest_, which
    // std::clamp in version_for needs.
    if (tables.elements_.empty()) return parse_error("no elements in " + join_path(dir, elements_file));
    // The versions bundled are those the elements cover; sequences never reach beyond them.
    tables.oldest_ = INT_MAX;
    tables.newest_ = INT_MIN;
    for (const Element& e : tables.elements_) {
        tables.oldest_ = std::min(tables.oldest_, e.versions.first);
        tables.newest_ = std::max(tables.newest_, e.versions.last);
    }
    return tables;
}

// With oldest 20 and newest 40, requests of 10, 30 and 45 give 20, 30 and 40.
int VersionedTables::version_for(int requested) const { return std::clamp(requested, oldest_, newest_); }

TableSet VersionedTables::table_set(int requested) const {
    const int version = version_for(requested);
    TableSet tables;
    // Rows are inserted in store order. If two rows of one code both hold the version, the later
    // one replaces the earlier.
    for (const Element& e : elements_)
        if (e.versions.holds(version)) tables.insert_element(e.definition);
    for (const Sequence& s : sequences_)
        if (s.versions.holds(version)) tables.insert_sequence(s.definition);
    return tables;
}

// Reads the whole store on each call and keeps only one version's set.
Result<TableSet> load_wmo_version(const std::string& dir, int version) {
    QV_ASSIGN(const VersionedTables tables, VersionedTables::load(dir));
    return tables.table_set(version);
}

}  // namespace quorvel
