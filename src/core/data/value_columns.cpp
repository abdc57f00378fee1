/*
 * Keeps decoded values as parallel row arrays that are resized, cut back and copied together.
 * ElementNumbers gives each Table B entry a small number, and rows hold that number in `element`.
 * join_runs appends several runs' columns to the first, renumbering their elements, subsets and
 * texts, and copies rows on several threads. ValueColumnsSink::end_columns turns column-by-column
 * cells into rows, one subset after another, noting code-table meanings on the way.
 */
#include "data/value_columns.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace quorvel {

// try_emplace gives a new entry the next number, entries_.size(), and the code table is looked up
// only then. A repeated entry gets back the number it had before: the first two entries seen
// become 0 and 1.
std::int32_t ElementNumbers::number_by_map(const ElementDefinition* element, const TableSet* tables) {
    const auto [at, added] = numbers_.try_emplace(element, static_cast<std::int32_t>(entries_.size()));
    if (added) {
        const CodeTable* codes = element->is_flag_table() ? nullptr : tables->find_code_table(element->code);
        entries_.push_back({element, tables, codes});
    }
    return at->second;
}

void ElementNumbers::roll_back(std::size_t count) {
    while (entries_.size() > count) {
        // The map keys are erased along with their entries, so a later use of the element numbers
        // it afresh.
        numbers_.erase(entries_.back().element);
        entries_.pop_back();
    }
    // Every cache slot is cleared, because a slot may still hold a number that was just dropped.
    cache_.fill(Slot{});
}

void ValueColumns::reserve(std::size_t rows) {
    descriptor.reserve(rows);
    kind.reserve(rows);
    missing.reserve(rows);
    value.reserve(rows);
    raw.reserve(rows);
    element.reserve(rows);
}

// Every row column grows by `count`, and the index of the first new row is returned for the caller
// to fill from.
std::size_t ValueColumns::add_rows(std::size_t count) {
    const std::size_t first = size();
    descriptor.resize(first + count);
    kind.resize(first + count);
    missing.resize(first + count);
    value.resize(first + count);
    raw.resize(first + count);
    element.resize(first + count);
    return first;
}

void ValueColumns::roll_back(const Mark& m) {
    descriptor.resize(m.rows);
    kind.resize(m.rows);
    missing.resize(m.rows);
    value.resize(m.rows);
    raw.resize(m.rows);
    element.resize(m.rows);
    subset_starts.resize(m.subsets);
    text_rows.resize(m.text_rows);
    text_of_rows.resize(m.text_rows);
    // The offsets are cut first, because the octets are then cut at the end of the last kept text,
    // which is text_offsets.back().
    text_offsets.resize(m.texts + 1);
    text_data.resize(text_offsets.back());
    elements.roll_back(m.elements);
}

namespace {

// Where one run's rows, subsets, texts and text octets begin in the joined columns.
struct RunPlace {
    std::size_t rows = 0;
    std::size_t subsets = 0;
    std::size_t texts = 0;
    std::size_t text_rows = 0;
    std::size_t text_octets = 0;
};

// Row r of `from` lands at `at + r`, so `into` must already hold the destination rows.
template <class Array>
void copy_rows(Array& into, std::size_t at, const Array& from, std::size_t begin, std::size_t end) {
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end),
              into.begin() + static_cast<std::ptrdiff_t>(at + begin));
}

// Copies rows [begin, end) of `run` into their place in `into`, whose columns
// already have their final size.
void copy_run_rows(const ValueColumns& run, const RunPlace& place, const std::vector<std::int32_t>& element_number,
                   std::size_t begin, std::size_t end, ValueColumns& into) {
    copy_rows(into.descriptor, place.rows, run.descriptor, begin, end);
    copy_rows(into.kind, place.rows, run.kind, begin, end);
    copy_rows(into.missing, place.rows, run.missing, begin, end);
    copy_rows(into.value, place.rows, run.value, begin, end);
    copy_rows(into.raw, place.rows, run.raw, begin, end);
    for (std::size_t r = begin; r < end; ++r) {
        const std::int32_t e = run.element[r];
        // Element numbers are local to each run and are mapped through the run's table into the
        // joined numbering; no_element stays as it is.
        into.element[place.rows + r] = e == ValueColumns::no_element ? e : element_number[static_cast<std::size_t>(e)];
    }
}

// Copies the subsets and texts of `run` into their place in `into`.
void copy_run_subsets_and_texts(const ValueColumns& run, const RunPlace& place, ValueColumns& into) {
    // Subset starts and text rows move down by the rows placed before the run.
    for (std::size_t s = 0; s < run.subset_starts.size(); ++s)
        into.subset_starts[place.subsets + s] = place.rows + run.subset_starts[s];
    std::copy(run.text_data.begin(), run.text_data.end(),
              into.text_data.begin() + static_cast<std::ptrdiff_t>(place.text_octets));
    // Run offset 0 is skipped because it equals the joined octets already written. With 40 octets
    // before the run and run offsets {0,5,9}, the joined offsets gain 45 and 49.
    for (std::size_t t = 1; t < run.text_offsets.size(); ++t)
        into.text_offsets[place.texts + t] = place.text_octets + run.text_offsets[t];
    const auto text_base = static_cast<std::int32_t>(place.texts);
    for (std::size_t t = 0; t < run.text_rows.size(); ++t) {
        into.text_rows[place.text_rows + t] = place.rows + run.text_rows[t];
        // Text indices move by the texts placed before the run.
        into.text_of_rows[place.text_rows + t] = run.text_of_rows[t] + text_base;
    }
}

}  // namespace

// runs[0] is read unchecked, so `runs` must not be empty.
ValueColumns join_runs(std::vector<ValueColumns>& runs) {
    // The first run becomes the result and the others are appended to it: its
    // rows stay where they are, and where it reserved room for the whole batch,
    // its columns do not move either.
    ValueColumns joined = std::move(runs[0]);
    std::vector<RunPlace> places(runs.size());
    std::vector<std::vector<std::int32_t>> element_numbers(runs.size());
    // The places start where the first run's columns end, and each later run adds its own sizes.
    RunPlace end{joined.size(), joined.subset_starts.size(), joined.texts(), joined.text_rows.size(),
                 joined.text_data.size()};
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const ValueColumns& run = runs[r];
        places[r] = end;
        end.rows += run.size();
        end.subsets += run.subset_starts.size();
        end.texts += run.texts();
        end.text_rows += run.text_rows.size();
        end.text_octets += run.text_data.size();
        // Entries are numbered into the joined table in the run's own order, so
        // element_numbers[r][i] is the joined number of the run's entry i.
        for (const ElementEntry& e : run.elements.entries())
            element_numbers[r].push_back(joined.elements.number_of(e.element, e.tables));
    }
    if (runs.size() == 1) return joined;
    // All columns take their final size before any thread starts, so the threads only write to
    // disjoint slots and nothing reallocates.
    joined.add_rows(end.rows - joined.size());
    joined.subset_starts.resize(end.subsets);
    joined.text_offsets.resize(end.texts + 1);
    joined.text_data.resize(end.text_octets);
    joined.text_rows.resize(end.text_rows);
    joined.text_of_rows.resize(end.text_rows);
    // The rows of every later run are copied in `runs.size()` pieces, one thread
    // each, so that each core fills part of the fresh memory.
    const std::size_t pieces = runs.size();
    std::vector<std::thread> copiers;
    for (std::size_t piece = 0; piece < pieces; ++piece)
        copiers.emplace_back([&, piece] {
            for (std::size_t r = 1; r < runs.size(); ++r) {
                const std::size_t rows = runs[r].size();
                // Each thread copies its own slice of every run. A run of 10 rows with 3 pieces
                // splits into [0,3), [3,6) and [6,10), and integer division leaves no row out.
                copy_run_rows(runs[r], places[r], element_numbers[r], rows * piece / pieces,
                              rows * (piece + 1) / pieces, joined);
                // Subsets and texts are copied only by thread 0, once per run.
                if (piece == 0) copy_run_subsets_and_texts(runs[r], places[r], joined);
            }
        });
    for (std::thread& t : copiers) t.join();
    // The threads must finish before the later runs are emptied, because they read from them.
    for (std::size_t r = 1; r < runs.size(); ++r) runs[r] = ValueColumns();
    return joined;
}

void CodeMeaningsFound::note(std::int32_t element, const CodeTable& table, std::uint64_t raw) {
    // Only raws below keyed_raws are deduplicated. The key puts the element above bit 40, so each
    // (element, raw) pair is noted once, and the key is kept in message_keys_ so the message can
    // be undone.
    if (raw < keyed_raws) {
        const std::uint64_t key = (static_cast<std::uint64_t>(element) << 40) | raw;
        if (!seen_.insert(key).second) return;
        message_keys_.push_back(key);
    }
    const auto meaning = table.find(raw);
    // A raw with no meaning in the table adds nothing to `found`.
    if (meaning != table.end()) found.push_back({element, raw, &meaning->second});
}

void CodeMeaningsFound::drop_unfinished_message() {
    // Undoes only the current message: its keys are forgotten and `found` goes back to its length
    // when the message began.
    for (const std::uint64_t key : message_keys_) seen_.erase(key);
    message_keys_.clear();
    found.resize(message_first_found_);
}

bool ElementLabels::wanted_entry(const ElementDefinition& element) {
    auto [at, added] = known_.try_emplace(&element, false);
    if (added) {
        char code[16];
        // The six-digit code is zero-padded, so code 1001 is looked up as "001001". When the
        // abbreviation is empty, both lookups use the code.
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(element.code));
        at->second = labels_.count(element.abbreviation.empty() ? std::string(code) : element.abbreviation) > 0 ||
                     labels_.count(code) > 0;
    }
    return at->second;
}

void ValueColumnsSink::end_columns(std::size_t subsets) {
    std::size_t wanted = 0;
    for (const Column& c : columns_) wanted += c.wanted ? 1 : 0;
    // One row per wanted column per subset: 3 wanted columns and 4 subsets add 12 rows, starting
    // at `row`.
    std::size_t row = out_.add_rows(wanted * subsets);
    // Meanings column by column: a column has one element, and most have no code table.
    for (const Column& c : columns_) {
        if (!c.wanted || c.element == ValueColumns::no_element) continue;
        const CodeTable* table = out_.elements.entries()[static_cast<std::size_t>(c.element)].code_table;
        if (table == nullptr) continue;
        // A uniform column has a single cell, so it is noted once, and not at all when there are
        // no subsets.
        for (std::size_t s = 0; s < (c.uniform ? std::min<std::size_t>(subsets, 1) : subsets); ++s)
            note_meaning(c.element, cells_[c.first + s]);
    }
    for (std::size_t s = 0; s < subsets; ++s) {
        out_.subset_starts.push_back(row);
        for (const Column& c : columns_) {
            if (!c.wanted) continue;
            // A uniform column repeats its one cell in every subset; any other column takes cell
            // s.
            const Cell& cell = cells_[c.first + (c.uniform ? 0 : s)];
            out_.descriptor[row] = c.descriptor;
            out_.kind[row] = static_cast<std::uint8_t>(c.kind);
            out_.element[row] = c.element;
            out_.missing[row] = cell.missing;
            out_.value[row] = cell.value;
            out_.raw[row] = cell.raw;
            if (cell.text != ValueColumns::no_text_index) out_.add_text_row(row, cell.text);
            ++row;
        }
    }
    // Cells and columns are cleared so that the next set of columns starts empty.
    cells_.clear();
    columns_.clear();
}

}  // namespace quorvel
