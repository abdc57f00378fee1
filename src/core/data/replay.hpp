// Decoding uncompressed subsets that are alike without walking each: the reads of
// one walked subset are kept, and a later subset of the same descriptors is read
// by repeating them.
//
// The walk's path through a subset depends on the descriptors, the tables and,
// among the values read, only on those a replication count or a data-present
// bitmap entry is taken from (SubsetReading::replication_count and bitmap_entry),
// and on 2 03 YYY new reference values. A subset whose steering values come out
// the same therefore reads the same fields: each value with the same width, scale
// and reference as before. Messages of one report each (a day of SYNOP reports)
// repeat one subset thousands of times, and walking each costs several times
// reading its fields.
//
// A subset is read as planned only when every field reads and every steering
// value is what it was; otherwise it is walked from its first bit, and the walk
// gives what it always gives (values, or the error).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/decoder.hpp"

namespace quorvel {

// One read of a planned subset, or a replication's beginning or end.
struct PlannedRead {
    enum class Kind : std::uint8_t { number, text, associated, marker, replication_begins, replication_ends };
    Kind kind = Kind::number;
    bool steers = false;                         // a replication count or bitmap entry was taken from it
    bool missing_allowed = true;                 // all ones means missing (not in class 31)
    std::uint16_t width = 0;                     // bits of the field
    std::uint32_t code = 0;                      // the descriptor the value gives
    const ElementDefinition* element = nullptr;  // numbers and texts of Table B; null for 2 05 YYY
    std::int32_t scale = 0;
    std::int64_t reference = 0;
    double factor = 1.0;                         // power_of_ten(scale), found once
    std::optional<double> outcome;               // a steering number's value, as the walk took it

    static PlannedRead of(Kind kind, std::uint16_t width = 0, std::uint32_t code = 0,
                          const ElementDefinition* element = nullptr) {
        PlannedRead read;
        read.kind = kind;
        read.width = width;
        read.code = code;
        read.element = element;
        return read;
    }
};

class DecodePlan {
public:
    // Whether a whole subset was planned for these tables and descriptors.
    bool fits(const TableSet& tables, std::span<const std::uint32_t> descriptors) const {
        return complete_ && tables_ == &tables &&
               std::equal(descriptors.begin(), descriptors.end(), descriptors_.begin(), descriptors_.end());
    }
    void begin(const TableSet& tables, std::span<const std::uint32_t> descriptors) {
        tables_ = &tables;
        descriptors_.assign(descriptors.begin(), descriptors.end());
        reads_.clear();
        values_ = 0;
        complete_ = false;
        abandoned_ = false;
    }
    void add(const PlannedRead& read) {
        if (read.kind != PlannedRead::Kind::replication_begins && read.kind != PlannedRead::Kind::replication_ends)
            ++values_;
        reads_.push_back(read);
    }
    // The last value read steered the walk, with this outcome.
    void steered(const std::optional<double>& outcome) {
        if (reads_.empty()) return;
        reads_.back().steers = true;
        reads_.back().outcome = outcome;
    }
    // 2 03 YYY reference values come from the data: such a subset is not planned.
    void abandon() { abandoned_ = true; }
    // The walk finished the subset in `steps` descriptor steps, without an error.
    void finish(std::uint64_t steps) {
        steps_ = steps;
        complete_ = !abandoned_;
    }

    std::span<const PlannedRead> reads() const { return reads_; }
    std::size_t values() const { return values_; }
    std::uint64_t steps() const { return steps_; }

    std::vector<std::uint64_t> raws;        // a replayed subset's fields, kept for their memory
    std::size_t subsets_replayed = 0;       // read as planned, not walked (the tests look)

private:
    const TableSet* tables_ = nullptr;
    std::vector<std::uint32_t> descriptors_;
    std::vector<PlannedRead> reads_;
    std::size_t values_ = 0;
    std::uint64_t steps_ = 0;
    bool complete_ = false;
    bool abandoned_ = false;
};

// The walk's reading of a subset, noting in a plan what it reads.
template <class Sink>
struct PlanningReading : SubsetReading<Sink> {
    DecodePlan& plan;

    Result<std::optional<double>> read_value(const ElementDefinition& element, ReadMode mode) {
        PlannedRead read = PlannedRead::of(PlannedRead::Kind::number, 0, element.code, &element);
        if (is_text_element(element)) {
            read.kind = PlannedRead::Kind::text;
            read.width = text_width(element, this->state);
        } else {
            const NumericParameters p = numeric_parameters(element, this->state, mode);
            read.width = p.width;
            read.scale = p.scale;
            read.reference = p.reference;
            read.factor = power_of_ten(p.scale);
            read.missing_allowed = !is_class31(element.code);
        }
        plan.add(read);
        return SubsetReading<Sink>::read_value(element, mode);
    }
    Status read_associated(std::uint8_t width) {
        if (width != 0)
            plan.add(PlannedRead::of(PlannedRead::Kind::associated, width, associated_field_marker));
        return SubsetReading<Sink>::read_associated(width);
    }
    Status append_marker(std::uint32_t code) {
        plan.add(PlannedRead::of(PlannedRead::Kind::marker, 0, code));
        return SubsetReading<Sink>::append_marker(code);
    }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        plan.add(PlannedRead::of(PlannedRead::Kind::text, static_cast<std::uint16_t>(characters * 8), code));
        return SubsetReading<Sink>::read_signify_character(code, characters);
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        plan.abandon();
        return SubsetReading<Sink>::read_new_reference(element, width);
    }
    void replication(bool ends) {
        plan.add(PlannedRead::of(ends ? PlannedRead::Kind::replication_ends : PlannedRead::Kind::replication_begins));
        SubsetReading<Sink>::replication(ends);
    }
    std::optional<std::uint8_t> bitmap_entry(const std::optional<double>& value) {
        plan.steered(value);
        return SubsetReading<Sink>::bitmap_entry(value);
    }
    Result<std::uint64_t> replication_count(const std::optional<double>& value) {
        plan.steered(value);
        return SubsetReading<Sink>::replication_count(value);
    }
};

// The value of a number as read_element makes it: none when missing.
inline std::optional<double> planned_number(const PlannedRead& read, std::uint64_t raw) {
    if (is_missing_value(raw, read.width, read.missing_allowed)) return std::nullopt;
    return scaled_value(read.reference, raw, read.factor);
}

// A subset that does not read as planned leaves the reader at its first bit.
inline bool give_up(BitReader& reader, std::size_t start) {
    reader.pos = start;
    return false;
}

// Reads the fields of one subset as `plan` says, into plan.raws (a text's first bit
// for a text), and gives true; or gives false when a field runs past the data, a
// steering value differs or the budget would be spent, leaving the reader where it was.
inline bool read_planned_fields(DecodePlan& plan, BitReader& reader, const DecodeBudget& budget) {
    if (budget.steps + plan.steps() > budget.max_steps || plan.values() > max_decoded_values - budget.values)
        return false;
    const std::size_t start = reader.pos;
    const std::span<const PlannedRead> reads = plan.reads();
    plan.raws.resize(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const PlannedRead& read = reads[i];
        if (read.kind == PlannedRead::Kind::text) {
            plan.raws[i] = reader.pos;
            if (reader.bits_available() - reader.pos < read.width) return give_up(reader, start);
            reader.pos += read.width;
        } else if (read.kind == PlannedRead::Kind::number || read.kind == PlannedRead::Kind::associated) {
            auto raw = reader.read_u64(read.width);
            if (!raw.ok()) return give_up(reader, start);
            plan.raws[i] = raw.value();
            if (read.steers && planned_number(read, raw.value()) != read.outcome) return give_up(reader, start);
        }
    }
    return true;
}

// Hands the values of a subset whose fields read_planned_fields read to the sink, as the walk would.
template <class Sink>
void put_planned_values(const DecodePlan& plan, BitReader& reader, ValueCodingState& state, DecodeBudget& budget,
                        Sink& sink) {
    const std::span<const PlannedRead> reads = plan.reads();
    const std::size_t end = reader.pos;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const PlannedRead& read = reads[i];
        const std::uint64_t raw = plan.raws[i];
        switch (read.kind) {
            case PlannedRead::Kind::number:
                if (sink_keeps(sink, *read.element)) {
                    ReadValue v = element_value(*read.element);
                    v.raw = raw;
                    v.value = planned_number(read, raw);
                    sink.put(v);
                }
                break;
            case PlannedRead::Kind::text: {
                const std::uint64_t ordinal = ++state.text_count;
                if (read.element != nullptr && !sink_keeps(sink, *read.element)) break;
                ReadValue v = text_value(read.code, read.element, read.width);
                reader.pos = raw;
                std::vector<std::uint8_t>& octets = text_buffers().octets;
                (void)reader.read_bytes(read.width, octets);  // read before, within the data
                v.text = store_ia5_text(sink, octets);
                v.text_ordinal = ordinal;
                sink.put(v);
                break;
            }
            case PlannedRead::Kind::associated: {
                ReadValue v = associated_value();
                v.raw = raw;
                v.value = static_cast<double>(raw);
                sink.put(v);
                break;
            }
            case PlannedRead::Kind::marker:
                sink.put(marker_value(read.code));
                break;
            case PlannedRead::Kind::replication_begins:
            case PlannedRead::Kind::replication_ends:
                if constexpr (requires { sink.subset_replication(true); })
                    sink.subset_replication(read.kind == PlannedRead::Kind::replication_ends);
                break;
        }
    }
    reader.pos = end;
    budget.steps += plan.steps();
    budget.values += plan.values();
}

// decode_subsets, with subsets that `plan` fits read as planned; a walked subset is
// planned for the next. One plan may serve message after message.
template <class Sink>
Status decode_subsets_replaying(std::span<const std::uint32_t> descriptors, std::size_t subsets,
                                const TableSet& tables, Bytes data, Sink& sink, ElementLookup& elements,
                                DecodePlan& plan) {
    BitReader reader(data);
    DecodeBudget budget(data.size());
    elements.use(tables);
    ValueCodingState state;
    for (std::size_t subset = 0; subset < subsets; ++subset) {
        state.start_subset(state.text_count);
        sink.begin_subset();
        if (plan.fits(tables, descriptors) && read_planned_fields(plan, reader, budget)) {
            put_planned_values(plan, reader, state, budget, sink);
            ++plan.subsets_replayed;
            continue;
        }
        // A subset reads tens to hundreds of elements: the history grows once (a replayed one keeps none).
        if (state.history.capacity() == 0) state.history.reserve(256);
        plan.begin(tables, descriptors);
        const std::uint64_t steps_before = budget.steps;
        PlanningReading<Sink> reading{{tables, elements, reader, state, budget, sink}, plan};
        QV_TRY(walk_descriptors(reading, descriptors, 0));
        plan.finish(budget.steps - steps_before);
    }
    tell_data_end(sink, reader.pos);
    return {};
}

// decode_section4, with uncompressed subsets read as `plan` says where it fits.
template <class Sink>
Status decode_section4_replaying(const DataDescription& description, const TableSet& tables, Bytes data, Sink& sink,
                                 ElementLookup& elements, DecodePlan& plan) {
    if (description.compressed)
        return decode_columns(description.descriptors, description.subsets, tables, data, sink, elements);
    return decode_subsets_replaying(description.descriptors, description.subsets, tables, data, sink, elements, plan);
}

}  // namespace quorvel
