// Compressed data written: every value the walk asks for is a column holding
// one value per subset. The writing policy of the one descriptor walk, the
// mirror of ColumnReading. A source that gives whole columns (GivesColumns) has
// its numbers packed straight from where it keeps them, a column in one pass;
// any other value, and any column that is not as the descriptors ask, goes value by
// value through SourceValue, which also words the errors.
#pragma once

#include "data/descriptor_walk.hpp"
#include "writing/element_writing.hpp"

namespace quorvel {

template <class Source>
struct ColumnWriting {
    static constexpr error_kind::DescriptorPass pass = error_kind::DescriptorPass::compressed_encode;
    static constexpr bool factor_has_associated_field = false;
    using Outcome = ColumnSummary;

    const TableSet& tables;
    ElementLookup& elements;
    BitWriter& writer;
    ValueCodingState& state;
    DecodeBudget& budget;
    const Source& source;
    std::size_t n;
    std::size_t position = 0;        // of the next column in every subset's values
    std::size_t new_references = 0;  // 2 03 YYY values used
    std::vector<SourceValue> column{};  // the column being written, one value per subset
    NumericColumn numbers{};
    std::vector<std::uint8_t> texts{};

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        QV_TRY(budget.take_values(n));
        if constexpr (GivesColumns<Source>) {
            ColumnSummary summary;
            if (!is_text_element(element) && write_source_column(element.code, numeric_field(element, state, mode), summary))
                return summary;
        }
        QV_TRY(take_column(element.code));
        if (is_text_element(element)) {
            ++state.text_column_count;
            QV_TRY(write_texts(text_width(element, state)));
            return ColumnSummary{};
        }
        return write_numbers(numeric_field(element, state, mode));
    }
    Status read_associated(std::uint8_t width) {
        QV_TRY(budget.take_values(n));
        if constexpr (GivesColumns<Source>) {
            ColumnSummary summary;
            if (write_source_column(associated_field_marker, associated_field(width), summary)) return {};
        }
        QV_TRY(take_column(associated_field_marker));
        QV_TRY(write_numbers(associated_field(width)));
        return {};
    }
    Status append_marker(std::uint32_t code) {
        QV_TRY(budget.take_values(n));
        return take_column(code);
    }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        QV_TRY(budget.take_values(n));
        QV_TRY(take_column(code));
        ++state.text_column_count;
        return write_texts(static_cast<std::uint16_t>(characters * 8));
    }
    // One reference value for every subset: a base and no increments.
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        // Errors name the value that comes next.
        const SourceCursor here{0, position + 1, 0};
        const auto value = source.new_reference(0, new_references);
        if (!value) return unwritable_at(here, element, "no 2 03 new reference value is given for this element");
        for (std::size_t s = 1; s < n; ++s) {
            if (source.new_reference(s, new_references) != value)
                return unwritable_at(SourceCursor{s, position + 1, 0}, element,
                                     "compressed data has one 2 03 new reference value for every subset; subset 1 "
                                     "gives " + std::to_string(*value) + " and this subset another");
        }
        ++new_references;
        const auto raw = signed_reference_raw(*value, width);
        if (!raw)
            return unwritable_at(here, element, "new reference value " + std::to_string(*value) +
                                                    " does not fit in " + std::to_string(width) + " bits");
        writer.write(*raw, width);
        writer.write(0, nbinc_width);
        state.changed_references[element] = *value;
        return {};
    }
    std::optional<std::uint8_t> bitmap_entry(const Outcome& summary) const { return column_bitmap_entry(summary); }
    Result<std::uint64_t> replication_count(const Outcome& summary) const { return column_replication_count(summary); }

private:
    // The next value of every subset, each of which must have `expected` as its descriptor.
    Status take_column(std::uint32_t expected) {
        column.resize(n);
        for (std::size_t s = 0; s < n; ++s) {
            SourceCursor cursor{s, position, 0};
            QV_TRY(take_value(source, cursor, expected, column[s]));
        }
        ++position;
        return {};
    }
    // Writes the next value of every subset, a column of numbers, straight from the
    // source's column, in one pass that packs and finds the least and greatest.
    // False when a value is not as the descriptors ask or does not fit, or the column
    // cannot be written: then nothing is taken or written, and going value by value
    // (take_column, write_numbers) finds the error and words it.
    bool write_source_column(std::uint32_t expected, const NumericField& field, ColumnSummary& summary)
        requires GivesColumns<Source>
    {
        if (n == 0 || position >= source.size(0)) return false;
        // Copies the loop keeps in registers.
        const auto column_here = source.column(position);
        const NumericField field_here = field;
        if (!column_here.descriptors_are(expected)) [[unlikely]]
            return false;
        std::size_t failed = 0;
        const bool fits = numbers.put_scaled(n, [&](std::size_t s) { return column_here.value(s); }, field_here, failed);
        if (!fits || write_numeric_column(numbers, field, writer, summary)) [[unlikely]]
            return false;
        ++position;
        return true;
    }
    Result<ColumnSummary> write_numbers(const NumericField& field) {
        std::size_t failed = 0;
        if (!numbers.put_all(n, [&](std::size_t s) { return pack_number(column[s], field, true); }, failed))
            [[unlikely]]
            return unwritable_at(SourceCursor{failed, position, 0}, column[failed].descriptor,
                                 packing_problem(column[failed], field, true));
        return write_column(field);
    }
    // The column of numbers put, written; the column's first descriptor names it in errors.
    Result<ColumnSummary> write_column(const NumericField& field) {
        ColumnSummary summary;
        if (auto problem = write_numeric_column(numbers, field, writer, summary))
            return unwritable_at(SourceCursor{0, position, 0}, n == 0 ? 0 : descriptor_at(source, 0, position - 1),
                                 "compressed data cannot hold this column: " + *problem);
        return summary;
    }
    Status write_texts(std::uint16_t width) {
        const std::size_t octets = (width + 7u) / 8u;
        texts.clear();
        std::vector<std::uint8_t>& field = text_buffers().octets;
        std::string problem;
        for (std::size_t s = 0; s < n; ++s) {
            if (!pack_text(column[s], width / 8u, field, problem))
                return unwritable_at(SourceCursor{s, position, 0}, column[s].descriptor, problem);
            field.resize(octets, column[s].text ? ' ' : 0xFF);
            texts.insert(texts.end(), field.begin(), field.end());
        }
        if (auto column_problem = write_text_column(texts, n, width, writer))
            return unwritable_at(SourceCursor{0, position, 0}, column.empty() ? 0 : column[0].descriptor,
                                 "compressed data cannot hold this column: " + *column_problem);
        return {};
    }
};

// Writes the values of every subset of `source` as columns, walking the descriptors once.
template <class Source>
Result<std::vector<std::uint8_t>> encode_columns(std::span<const std::uint32_t> descriptors, const TableSet& tables,
                                                 const Source& source, ElementLookup& elements) {
    BitWriter writer;
    DecodeBudget budget(source_values(source));
    ValueCodingState state(0);
    elements.use(tables);
    ColumnWriting<Source> writing{tables, elements, writer, state, budget, source, source.subsets()};
    QV_TRY(walk_descriptors(writing, descriptors, 0));
    for (std::size_t s = 0; s < source.subsets(); ++s) {
        // The walk stops at a subset whose values run out, so none has fewer.
        if (writing.position != source.size(s))
            return values_left_over(SourceCursor{s, writing.position, 0}, source.size(s),
                                    descriptor_at(source, s, writing.position));
    }
    return std::move(writer).finish();
}

}  // namespace quorvel
