#include "data/value_columns.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace quorvel {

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
        numbers_.erase(entries_.back().element);
        entries_.pop_back();
    }
    cache_.fill(Slot{});
}

void ValueColumns::reserve(std::size_t rows) {
    descriptor.reserve(rows);
    kind.reserve(rows);
    missing.reserve(rows);
    value.reserve(rows);
    raw.reserve(rows);
    text.reserve(rows);
    element.reserve(rows);
}

std::size_t ValueColumns::add_rows(std::size_t count) {
    const std::size_t first = size();
    descriptor.resize(first + count);
    kind.resize(first + count);
    missing.resize(first + count);
    value.resize(first + count);
    raw.resize(first + count);
    text.resize(first + count);
    element.resize(first + count);
    return first;
}

void ValueColumns::roll_back(const Mark& m) {
    descriptor.resize(m.rows);
    kind.resize(m.rows);
    missing.resize(m.rows);
    value.resize(m.rows);
    raw.resize(m.rows);
    text.resize(m.rows);
    element.resize(m.rows);
    subset_starts.resize(m.subsets);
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
    std::size_t text_octets = 0;
};

template <class Array>
void copy_into(Array& into, std::size_t at, const Array& from) {
    std::copy(from.begin(), from.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}

// Copies `run` into its place in `into`, whose columns already have their final size.
void copy_run(const ValueColumns& run, const RunPlace& place, const std::vector<std::int32_t>& element_number,
              ValueColumns& into) {
    copy_into(into.descriptor, place.rows, run.descriptor);
    copy_into(into.kind, place.rows, run.kind);
    copy_into(into.missing, place.rows, run.missing);
    copy_into(into.value, place.rows, run.value);
    copy_into(into.raw, place.rows, run.raw);
    const auto text_base = static_cast<std::int32_t>(place.texts);
    for (std::size_t r = 0; r < run.size(); ++r) {
        const std::int32_t t = run.text[r];
        into.text[place.rows + r] = t == ValueColumns::no_text_index ? t : t + text_base;
        const std::int32_t e = run.element[r];
        into.element[place.rows + r] = e == ValueColumns::no_element ? e : element_number[static_cast<std::size_t>(e)];
    }
    for (std::size_t s = 0; s < run.subset_starts.size(); ++s)
        into.subset_starts[place.subsets + s] = place.rows + run.subset_starts[s];
    std::copy(run.text_data.begin(), run.text_data.end(), into.text_data.begin() + static_cast<std::ptrdiff_t>(place.text_octets));
    for (std::size_t t = 1; t < run.text_offsets.size(); ++t)
        into.text_offsets[place.texts + t] = place.text_octets + run.text_offsets[t];
}

}  // namespace

ValueColumns join_runs(std::vector<ValueColumns>& runs) {
    if (runs.size() == 1) return std::move(runs[0]);
    ValueColumns joined;
    std::vector<RunPlace> places;
    std::vector<std::vector<std::int32_t>> element_numbers;
    RunPlace end;
    for (const ValueColumns& run : runs) {
        places.push_back(end);
        end.rows += run.size();
        end.subsets += run.subset_starts.size();
        end.texts += run.texts();
        end.text_octets += run.text_data.size();
        std::vector<std::int32_t>& numbers = element_numbers.emplace_back();
        for (const ElementEntry& e : run.elements.entries())
            numbers.push_back(joined.elements.number_of(e.element, e.tables));
    }
    joined.add_rows(end.rows);
    joined.subset_starts.resize(end.subsets);
    joined.text_offsets.resize(end.texts + 1);
    joined.text_data.resize(end.text_octets);
    // Each run is copied by a thread of its own, and freed as soon as it is copied.
    std::vector<std::thread> copiers;
    for (std::size_t r = 0; r < runs.size(); ++r)
        copiers.emplace_back([&, r] {
            copy_run(runs[r], places[r], element_numbers[r], joined);
            runs[r] = ValueColumns();
        });
    for (std::thread& t : copiers) t.join();
    return joined;
}

std::vector<CodeMeaning> code_meanings(const ValueColumns& columns, std::size_t begin, std::size_t end) {
    std::vector<CodeMeaning> found;
    const std::vector<ElementEntry>& entries = columns.elements.entries();
    std::unordered_set<std::uint64_t> seen;  // element number << 40 | raw, for raws below 2^40
    for (std::size_t row = begin; row < end; ++row) {
        const std::int32_t e = columns.element[row];
        if (e == ValueColumns::no_element || columns.missing[row]) continue;
        const CodeTable* table = entries[static_cast<std::size_t>(e)].code_table;
        if (table == nullptr) continue;
        const std::uint64_t raw = columns.raw[row];
        if (raw < (std::uint64_t{1} << 40) && !seen.insert((static_cast<std::uint64_t>(e) << 40) | raw).second) continue;
        const auto meaning = table->find(raw);
        if (meaning != table->end()) found.push_back({e, raw, &meaning->second});
    }
    return found;
}

bool ElementLabels::wanted(const ReadValue& v) {
    if (v.kind != ValueKind::element && v.kind != ValueKind::text) return false;
    if (v.element == nullptr) return true;
    auto [at, added] = known_.try_emplace(v.element, false);
    if (added) {
        char code[16];
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(v.element->code));
        at->second = labels_.count(v.element->abbreviation.empty() ? std::string(code) : v.element->abbreviation) > 0 ||
                     labels_.count(code) > 0;
    }
    return at->second;
}

void ValueColumnsSink::end_columns(std::size_t subsets) {
    std::size_t wanted = 0;
    for (const Column& c : columns_) wanted += c.wanted ? 1 : 0;
    std::size_t row = out_.add_rows(wanted * subsets);
    for (std::size_t s = 0; s < subsets; ++s) {
        out_.subset_starts.push_back(row);
        for (const Column& c : columns_) {
            if (!c.wanted) continue;
            const Cell& cell = cells_[c.first + (c.uniform ? 0 : s)];
            out_.descriptor[row] = c.descriptor;
            out_.kind[row] = static_cast<std::uint8_t>(c.kind);
            out_.element[row] = c.element;
            out_.missing[row] = cell.missing;
            out_.value[row] = cell.value;
            out_.raw[row] = cell.raw;
            out_.text[row] = cell.text;
            ++row;
        }
    }
    cells_.clear();
    columns_.clear();
}

}  // namespace quorvel
