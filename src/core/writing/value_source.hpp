// What the writer is fed: the values of one message in the order the descriptor
// walk reads them, as a decoder's sink received them. A value source is the
// mirror of a value sink (data/value_sink.hpp), a policy like it:
//
//   std::size_t subsets() const;
//   std::size_t size(std::size_t subset) const;                 // values of the subset
//   void at(std::size_t subset, std::size_t i, SourceValue& value) const;  // its value i, in walk order
//                                 // (filled in place: a value built and copied stalls on its stores)
//   std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const;
//                                 // the k-th 2 03 YYY new reference value the subset defines
//                                 // (compressed data: the message's k-th), if there is one
//
// A source may also give the numbers of a compressed message a column at a time
// (GivesColumns, below).
//
// Every value the decoder reports is there: elements, texts, associated fields,
// operator markers, 2 05 YYY characters and the delayed replication factors and
// data-present indicators, which the writer writes from the values as given.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "data/decoded_value.hpp"

namespace quorvel {

// One value to write. Which of the fields counts depends on what the walk
// expects at this place: a number (raw, else value; neither, or a NaN value:
// missing) or a text (none: missing).
struct SourceValue {
    std::uint32_t descriptor = 0;             // as the decoder reports it (999999 for associated fields)
    std::optional<std::uint64_t> raw;         // the unscaled integer, when the caller has it
    std::optional<double> value;              // the scaled value
    std::optional<std::string_view> text;     // texts and 2 05 YYY characters
};

// A source whose subsets all hold value i at the same place may give that value of
// every subset at once, a column, for the numbers of compressed data:
//
//   Column column(std::size_t i) const;        // i < size(0), every subset as large
//   Column::descriptors_are(std::uint32_t d)   // whether value i of every subset has descriptor d
//   Column::value(std::size_t s)               // subset s's scaled value (NaN: missing); its raw
//                                              // value and text are not asked
//
// A column is read where the source keeps it: the writer packs it in one pass, with
// no SourceValue made for each value.
template <class Source>
concept GivesColumns = requires(const Source& source, std::size_t i, std::size_t s) {
    { source.column(i).descriptors_are(std::uint32_t{}) } -> std::convertible_to<bool>;
    { source.column(i).value(s) } -> std::convertible_to<double>;
};

// Values listed subset by subset, with each subset's 2 03 YYY reference values:
// a source for values made one at a time.
struct ListedValues {
    std::vector<std::vector<SourceValue>> values;          // per subset
    std::vector<std::vector<std::int64_t>> new_references;  // per subset; may be empty

    std::size_t subsets() const { return values.size(); }
    std::size_t size(std::size_t subset) const { return values[subset].size(); }
    void at(std::size_t subset, std::size_t i, SourceValue& value) const { value = values[subset][i]; }
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        if (subset >= new_references.size() || k >= new_references[subset].size()) return std::nullopt;
        return new_references[subset][k];
    }
};

// The values of a message as the first sink keeps them, with the new reference
// values that sink saw: a decoded message written back as it was read.
class DecodedValuesSource {
public:
    explicit DecodedValuesSource(const DecodedValues& values) : values_(values) {}

    std::size_t subsets() const { return values_.subsets(); }
    std::size_t size(std::size_t subset) const {
        if (values_.by_column()) return values_.columns.size();
        const std::size_t end = subset + 1 < subsets() ? values_.subset_starts[subset + 1] : values_.cells.size();
        return end - values_.subset_starts[subset];
    }
    void at(std::size_t subset, std::size_t i, SourceValue& v) const {
        const DecodedValue& d = values_.by_column() ? values_.at(subset, i)
                                                    : values_.cells[values_.subset_starts[subset] + i];
        v = SourceValue{};
        v.descriptor = d.descriptor;
        // A missing value has no scaled value; its raw value (in compressed data
        // the column's base) says nothing then.
        if (d.raw_value) v.raw = d.raw;
        v.value = d.raw_value;
        if (const std::string* text = values_.text_of(d)) v.text = *text;
    }
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        std::size_t seen = 0;
        for (const NewReference& r : values_.new_references) {
            if (!values_.by_column() && r.subset != subset) continue;
            if (seen++ == k) return r.value;
        }
        return std::nullopt;
    }

private:
    const DecodedValues& values_;
};

}  // namespace quorvel
