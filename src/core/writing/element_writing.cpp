#include "writing/element_writing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "data/value_text.hpp"

namespace quorvel {

namespace {

std::string number_text(double value) { return shortest_double_text(value); }

// What a field holds, for the errors: "-40.0 to 6513.3 (width 16, scale 1, reference -400)".
std::string range_text(const NumericField& f) {
    const std::uint64_t largest = largest_raw(f.width, f.missing_allowed);
    return number_text(f.decoded(0)) + " to " + number_text(f.decoded(largest)) + " (width " +
           std::to_string(f.width) + ", scale " + std::to_string(f.scale) + ", reference " +
           std::to_string(f.reference) + ")";
}

unsigned bits_for(std::uint64_t value) { return static_cast<unsigned>(std::bit_width(value)); }

}  // namespace

BufrError unwritable_at(const SourceCursor& cursor, std::uint32_t descriptor, std::string problem) {
    return unwritable(cursor.subset + 1, cursor.position, descriptor, std::move(problem));
}

std::string packing_problem(const SourceValue& v, const NumericField& f, bool in_column) {
    if (f.width > 64) return "a width of " + std::to_string(f.width) + " bits is more than a number holds";
    if (!v.raw && (!v.value || std::isnan(*v.value))) return "the value is missing, and this field cannot say so";
    const std::uint64_t largest = largest_to_write(f, in_column);
    if (v.raw)
        return "raw value " + std::to_string(*v.raw) + " does not fit: the field holds raw 0 to " +
               std::to_string(largest) + ", values " + range_text(f);
    return "value " + number_text(*v.value) + " does not fit: the field holds " + range_text(f);
}

bool pack_text(const SourceValue& v, std::size_t octets, std::vector<std::uint8_t>& field, std::string& problem) {
    if (!v.text) {
        field.assign(octets, 0xFF);
        return true;
    }
    if (v.text->size() > octets) {
        problem = "text \"" + std::string(*v.text) + "\" has " + std::to_string(v.text->size()) +
                  " characters; its field holds " + std::to_string(octets);
        return false;
    }
    field.assign(v.text->begin(), v.text->end());
    field.resize(octets, ' ');
    return true;
}

std::optional<std::string> write_numeric_column(const NumericColumn& column, const NumericField& f, BitWriter& writer,
                                                ColumnSummary& summary) {
    const std::size_t n = column.raws.size();
    summary = ColumnSummary{};
    if (column.present == 0) {
        // No subset has a value: a base of all ones says so for every subset.
        writer.write(all_ones(f.width), f.width);
        writer.write(0, nbinc_width);
        return std::nullopt;
    }
    summary.first = column.missing[0] ? std::nullopt : std::optional<double>(f.decoded(column.raws[0]));
    const bool any_missing = column.any_missing();
    std::uint64_t low = column.low;
    const std::uint64_t high = column.high;
    // As a reader finds it: the same raw value in every subset.
    summary.same_in_every_subset = !any_missing && low == high;
    // A base of all ones would say every subset is missing: a value of all ones is
    // written as the base below it plus one.
    if (low > 0 && is_missing_value(low, f.width, f.missing_allowed)) low -= 1;
    if (!any_missing && low == high) {
        writer.write(low, f.width);
        writer.write(0, nbinc_width);
        return std::nullopt;
    }
    // The smallest increment width holding every increment, with all ones kept
    // for missing wherever the field can be missing (a reader takes all ones so).
    const std::uint64_t span = high - low;
    if (f.missing_allowed && span == UINT64_MAX) return "the values span more than 63 bits of increments";
    const unsigned width = bits_for(f.missing_allowed ? span + 1 : span);
    if (width > 63) return "the values span more than 63 bits of increments";
    writer.write(low, f.width);
    writer.write(width, nbinc_width);
    const std::uint64_t missing_increment = all_ones(static_cast<std::uint16_t>(width));
    WordWriter words(writer);
    for (std::size_t s = 0; s < n; ++s) words.write(column.missing[s] ? missing_increment : column.raws[s] - low, width);
    words.flush();
    return std::nullopt;
}

std::optional<std::string> write_text_column(std::span<const std::uint8_t> fields, std::size_t subsets,
                                             std::uint16_t width, BitWriter& writer) {
    const std::size_t octets = subsets == 0 ? 0 : fields.size() / subsets;
    const auto first = fields.first(octets);
    bool same = true;
    for (std::size_t s = 1; s < subsets && same; ++s)
        same = std::equal(first.begin(), first.end(), fields.begin() + static_cast<std::ptrdiff_t>(s * octets));
    if (same) {
        // Every subset has the base text (or every text is missing: all ones).
        std::vector<std::uint8_t> base(first.begin(), first.end());
        base.resize((width + 7) / 8, 0xFF);
        writer.write_octets(base, width);
        writer.write(0, nbinc_width);
        return std::nullopt;
    }
    if (width % 8 != 0 || width / 8 > 63)
        return "texts that differ between subsets need a field of whole characters, at most 63; this one has " +
               std::to_string(width) + " bits";
    // A base of zeros, then each subset's text whole.
    const std::vector<std::uint8_t> zeros((width + 7) / 8, 0);
    writer.write_octets(zeros, width);
    writer.write(width / 8, nbinc_width);
    writer.write_octets(fields, fields.size() * 8);
    return std::nullopt;
}

}  // namespace quorvel

namespace quorvel {

BufrError values_left_over(const SourceCursor& cursor, std::size_t size, std::uint32_t descriptor) {
    return unwritable(cursor.subset + 1, cursor.position + 1, descriptor,
                      std::to_string(size - cursor.position) +
                          " values are left over after the descriptors end (a replication count smaller "
                          "than its rows?)");
}

}  // namespace quorvel
