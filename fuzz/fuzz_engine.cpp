// libFuzzer target: the engine's batch decode over any input cut into one to
// three buffers, with the bundled WMO tables of every version (chosen per
// message) and the WMO code tables, and the checks the Python side relies on
// when it lends the columns to numpy and slices them per message and subset.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_decode.hpp"
#include "batch/qualifiers.hpp"

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR must name the source tree"
#endif

namespace {

quorvel::BundledTables& bundled() {
    static const std::unique_ptr<quorvel::BundledTables> tables = [] {
        const std::string dir = std::string(QUORVEL_SOURCE_DIR) + "/python/quorvel/tables/";
        auto loaded = quorvel::BundledTables::load(dir + "wmo_versions", dir + "wmo_bufr4_v45", dir + "local");
        if (!loaded.ok()) std::abort();
        return std::move(loaded).value();
    }();
    return *tables;
}

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// The input's size picks how many buffers it becomes; they are cut at equal
// lengths, so a message may straddle two of them. Three buffers use two threads.
std::vector<quorvel::Bytes> cut(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = size % 3 + 1;
    std::vector<quorvel::Bytes> buffers;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t begin = size * i / n;
        const std::size_t end = size * (i + 1) / n;
        buffers.emplace_back(data + begin, end - begin);
    }
    return buffers;
}

void check_columns(const quorvel::ValueColumns& c) {
    const std::size_t rows = c.size();
    check(c.kind.size() == rows && c.missing.size() == rows && c.value.size() == rows && c.raw.size() == rows &&
          c.element.size() == rows && c.text_of_rows.size() == c.text_rows.size());
    for (std::size_t t = 0; t < c.text_rows.size(); ++t)
        check(c.text_rows[t] < rows && (t == 0 || c.text_rows[t - 1] < c.text_rows[t]));
    check(!c.text_offsets.empty() && c.text_offsets.front() == 0 && c.text_offsets.back() == c.text_data.size());
    for (std::size_t t = 1; t < c.text_offsets.size(); ++t) check(c.text_offsets[t - 1] <= c.text_offsets[t]);
    for (std::size_t s = 0; s < c.subset_starts.size(); ++s) {
        check(c.subset_starts[s] <= rows);
        if (s > 0) check(c.subset_starts[s - 1] <= c.subset_starts[s]);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const auto kind = static_cast<quorvel::ValueKind>(c.kind[r]);
        const std::int32_t text = c.text_index_at(r);
        check(text == quorvel::ValueColumns::no_text_index || (text >= 0 && std::size_t(text) < c.texts()));
        check(c.missing[r] <= 1);
        check(c.element[r] == quorvel::ValueColumns::no_element ||
              (c.element[r] >= 0 && std::size_t(c.element[r]) < c.elements.size()));
        switch (kind) {
            case quorvel::ValueKind::element:
                check(c.element_at(r) != nullptr && c.element_at(r)->code == c.descriptor[r]);
                check(text == quorvel::ValueColumns::no_text_index);
                check(c.missing[r] == (std::isnan(c.value[r]) ? 1 : 0));
                break;
            case quorvel::ValueKind::text:
            case quorvel::ValueKind::signify_character:
                check((c.element_at(r) != nullptr) == (kind == quorvel::ValueKind::text));
                check(c.missing[r] == (text == quorvel::ValueColumns::no_text_index ? 1 : 0));
                break;
            case quorvel::ValueKind::associated:
            case quorvel::ValueKind::marker:
                check(c.element_at(r) == nullptr && c.missing[r] == 0 && text == quorvel::ValueColumns::no_text_index);
                break;
            default:
                check(false);
        }
    }
}

// Records come in buffer order and tile the columns: each one's values and
// subsets follow the previous one's, and its subsets start inside its values.
void check_records(const quorvel::BatchResult& result, const std::vector<quorvel::Bytes>& buffers) {
    const quorvel::ValueColumns& c = result.values;
    std::size_t next_value = 0;
    std::size_t next_subset = 0;
    const quorvel::MessageRecord* previous = nullptr;
    for (const quorvel::MessageRecord& m : result.messages) {
        check(m.found.source < buffers.size() && m.found.offset < buffers[m.found.source].size());
        if (!m.found.frame_error) check(m.found.offset + m.found.length <= buffers[m.found.source].size());
        if (previous != nullptr)
            check(previous->found.source < m.found.source ||
                  (previous->found.source == m.found.source && previous->found.offset < m.found.offset));
        previous = &m;
        check(m.first_value == next_value && m.first_subset == next_subset);
        next_value += m.values;
        next_subset += m.subsets;
        check(next_value <= c.size() && next_subset <= c.subset_starts.size());
        if (m.error) {
            check(m.values == 0 && m.subsets == 0);
            continue;
        }
        check(m.header.has_value() && m.tables != nullptr);
        check(m.subsets == m.header->number_of_subsets);
        check(m.data_tail.octets_after <= m.header->section4_data_length);
        for (std::size_t s = m.first_subset; s < m.first_subset + m.subsets; ++s)
            check(c.subset_starts[s] >= m.first_value && c.subset_starts[s] <= m.first_value + m.values);
        if (m.subsets > 0) check(c.subset_starts[m.first_subset] == m.first_value);
        if (m.subsets == 0) check(m.values == 0);
    }
    check(next_value == c.size() && next_subset == c.subset_starts.size());
}

// Every meaning names a numbered element, and each position counts from its subset's start.
void check_meanings_and_positions(const quorvel::BatchResult& result) {
    const quorvel::ValueColumns& c = result.values;
    for (const quorvel::CodeMeaning& m : result.meanings)
        check(m.element >= 0 && std::size_t(m.element) < c.elements.size());
    const quorvel::RowPlaces places = quorvel::row_places(result, 2);
    check(places.position.size() == c.size() && places.subset.size() == c.size());
    std::size_t subset = 0;
    for (std::size_t row = 0; row < c.size(); ++row) {
        while (subset + 1 < c.subset_starts.size() && c.subset_starts[subset + 1] <= row) ++subset;
        check(places.position[row] == static_cast<std::int32_t>(row - c.subset_starts[subset] + 1));
        check(places.subset[row] >= 1);
    }
}

// Runs joined from several threads hold what one thread decodes, row by row,
// whatever the numbering of texts and Table B entries.
void check_same_rows(const quorvel::ValueColumns& a, const quorvel::ValueColumns& b) {
    check(a.size() == b.size() && a.subset_starts == b.subset_starts && a.text_data == b.text_data);
    for (std::size_t r = 0; r < a.size(); ++r) {
        check(a.descriptor[r] == b.descriptor[r] && a.kind[r] == b.kind[r] && a.raw[r] == b.raw[r]);
        check(a.element_at(r) == b.element_at(r));
        check((a.text_index_at(r) < 0) == (b.text_index_at(r) < 0));
        if (a.text_index_at(r) >= 0)
            check(a.text_at(std::size_t(a.text_index_at(r))) == b.text_at(std::size_t(b.text_index_at(r))));
    }
}

// Each thread reads alike subsets by its own plan, or walks them: either way a
// message's data ends at the same bit.
void check_same_data_ends(const quorvel::BatchResult& a, const quorvel::BatchResult& b) {
    check(a.messages.size() == b.messages.size());
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        check(a.messages[i].data_tail.octets_after == b.messages[i].data_tail.octets_after);
        check(a.messages[i].data_tail.bits_set == b.messages[i].data_tail.bits_set);
    }
}

// With replication marks, in row order, every qualifier in force is an element
// value of its kind, earlier in the same subset (or the row itself).
void check_context(const quorvel::BatchResult& result) {
    const quorvel::ValueColumns& c = result.values;
    for (std::size_t m = 1; m < c.replication_marks.size(); ++m)
        check((c.replication_marks[m - 1] >> 1) <= (c.replication_marks[m] >> 1));
    const quorvel::LargeArray<std::int32_t> context = quorvel::context_rows(result, 2);
    check(context.size() == c.size() * quorvel::qualifier_kinds);
    std::size_t subset = 0;
    for (std::size_t row = 0; row < c.size(); ++row) {
        while (subset + 1 < c.subset_starts.size() && c.subset_starts[subset + 1] <= row) ++subset;
        for (std::size_t k = 0; k < quorvel::qualifier_kinds; ++k) {
            const std::int32_t back = context[k * c.size() + row];
            if (back < 0) continue;
            check(std::size_t(back) <= row - c.subset_starts[subset]);
            const std::size_t at = row - std::size_t(back);
            check(c.kind[at] == static_cast<std::uint8_t>(quorvel::ValueKind::element) && c.missing[at] == 0);
            const auto kind = quorvel::qualifier_kind(c.descriptor[at]);
            check(kind.has_value());
            const auto given = static_cast<std::size_t>(*kind);
            check(given == k || (given == std::size_t(quorvel::QualifierKind::time_period) &&
                                 k == std::size_t(quorvel::QualifierKind::time_end)));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<quorvel::Bytes> buffers = cut(data, size);
    const unsigned threads = buffers.size() == 3 ? 2 : 1;
    const quorvel::BatchResult result = quorvel::decode_batch(buffers, bundled(), threads);
    if (result.out_of_memory) return 0;
    check_columns(result.values);
    check_records(result, buffers);
    check_meanings_and_positions(result);
    if (threads > 1) {
        const quorvel::BatchResult one = quorvel::decode_batch(buffers, bundled(), 1);
        if (!one.out_of_memory) {
            check_same_rows(one.values, result.values);
            check_same_data_ends(one, result);
        }
    }
    quorvel::KeptValues with_marks = quorvel::KeptValues::every_value();
    with_marks.replication_marks = true;
    const quorvel::BatchResult marked = quorvel::decode_batch(buffers, bundled(), threads, with_marks);
    if (!marked.out_of_memory) {
        check_same_rows(result.values, marked.values);
        check_context(marked);
    }
    return 0;
}
