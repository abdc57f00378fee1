/*
 * Gathers the code-table meanings met, with rollback of a failed message, decides which Table B
 * entries a label set asks for, and turns a compressed message's columns into rows. During the
 * walk each column keeps its cells; end_columns then drops unwanted columns, reserves the rows,
 * notes meanings, records subset starts, text rows and replication marks, and lays the rows out or
 * leaves them to the later queue.
 */
#include "batch/column_sink.hpp"

#include <algorithm>

#include "tables/meanings.hpp"

namespace quorvel {

void CodeMeaningsFound::note(std::int32_t element, const ElementEntry& entry, std::uint64_t raw) {
    if (raw < keyed_raws) {
        // Raws below 2^40 fit under the element's bits, so element 3 with raw 5 gives 3 << 40 | 5;
        // larger raws skip deduplication and add a meaning each time.
        const std::uint64_t key = (static_cast<std::uint64_t>(element) << 40) | raw;
        // A pair already seen adds nothing; a new key is also remembered per message so
        // drop_unfinished_message can erase it.
        if (!seen_.insert(key).second) return;
        message_keys_.push_back(key);
    }
    if (auto meaning = table_meaning(*entry.element, *entry.code_table, raw))
        found.push_back({element, raw, std::move(*meaning)});
}

void CodeMeaningsFound::drop_unfinished_message() {
    for (const std::uint64_t key : message_keys_) seen_.erase(key);
    message_keys_.clear();
    // Meanings go back to their count at the last message_done.
    found.resize(message_first_found_);
}

bool ElementLabels::wanted_entry(const ElementDefinition& element) {
    if (labels_ == nullptr) return true;
    auto [at, added] = known_.try_emplace(&element, false);
    if (added) {
        char code[16];
        // Zero-padded to six digits, so code 1001 reads "001001".
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(element.code));
        at->second = labels_->count(element.abbreviation.empty() ? std::string(code) : element.abbreviation) > 0 ||
                     labels_->count(code) > 0;
    }
    return at->second;
}

// Meanings column by column: a column has one element, and most have no code table.
void ValueColumnsSink::note_column_meanings() {
    if (!meanings_wanted_) return;
    for (const Column& c : message_.columns) {
        if (c.element == ValueColumns::no_element) continue;
        const CodeTable* table = out_.elements.entries()[static_cast<std::size_t>(c.element)].code_table;
        if (table == nullptr) continue;
        // A uniform column holds one cell for all subsets; with zero subsets nothing is noted.
        for (std::size_t s = 0; s < (c.uniform ? std::min<std::size_t>(message_.subsets, 1) : message_.subsets); ++s)
            note_meaning(c.element, message_.cell(c, s));
    }
}

// Where each replication mark of the message stands in a subset's rows: the
// wanted columns before its column.
std::vector<std::size_t> ValueColumnsSink::wanted_places_of_marks() const {
    std::vector<std::size_t> places;
    std::size_t wanted = 0, column = 0;
    for (const ColumnMark& mark : column_marks_) {
        // The column only moves forward, so marks must come in column order; only wanted columns
        // count, e.g. wanted, unwanted, wanted with a mark before column 2 gives place 1.
        for (; column < mark.column; ++column) wanted += message_.columns[column].wanted ? 1 : 0;
        places.push_back(wanted);
    }
    return places;
}

// Where each subset of the message begins, which of its rows hold a text, and
// its replication marks.
void ValueColumnsSink::add_subsets_and_text_rows(const std::vector<std::size_t>& mark_places) {
    std::vector<std::pair<std::size_t, const Column*>> with_texts;  // place in a subset, column
    std::size_t place = 0;
    for (const Column& c : message_.columns) {
        if (c.texts) with_texts.emplace_back(place, &c);
        ++place;
    }
    for (std::size_t s = 0; s < message_.subsets; ++s) {
        // With first_row 100 and 4 rows per subset, subset 2 starts at row 108.
        const std::size_t first = message_.first_row + s * message_.per_subset;
        out_.subset_starts.push_back(first);
        for (const auto& [at, c] : with_texts) {
            const std::int32_t text = message_.cell(*c, s).text;
            if (text != ValueColumns::no_text_index) out_.add_text_row(first + at, text);
        }
        for (std::size_t m = 0; m < mark_places.size(); ++m)
            out_.add_replication_mark(first + mark_places[m], column_marks_[m].ends);
    }
}

void ValueColumnsSink::end_columns(std::size_t subsets) {
    // Worked out before the erase below, which shifts column indexes the marks refer to.
    const std::vector<std::size_t> mark_places = wanted_places_of_marks();
    // Columns not wanted have no cells, and make no rows.
    std::erase_if(message_.columns, [](const Column& c) { return !c.wanted; });
    message_.subsets = subsets;
    message_.per_subset = message_.columns.size();
    uniform_places_.clear();
    for (const Column& c : message_.columns) uniform_places_.push_back(c.uniform ? 1 : 0);
    // first_row must be set before the two calls below, which use it.
    message_.first_row = out_.add_rows(message_.rows());
    note_column_meanings();
    add_subsets_and_text_rows(mark_places);
    column_marks_.clear();
    if (later_ != nullptr) later_->add(message_);
    else lay_out_rows(message_, message_.columns, out_.rows_at(message_.first_row));
    message_.clear();
}

}  // namespace quorvel
