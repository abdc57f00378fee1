// What the walk wrote for each value of one uncompressed subset, kept so that the
// next subsets of the same descriptors are written without walking them again.
//
// The walk's path through a subset depends on the descriptors, the tables and,
// among the values, only on those a replication count or a data-present bitmap
// is taken from (SubsetWriting::replication_count and bitmap_entry) and on the
// 2 03 YYY new reference values. A subset whose values have the same descriptors
// and the same values where the path turned therefore takes the same path: each
// value goes into the same field as before. Reports written one per message
// (a table of SYNOP reports) repeat one subset thousands of times, and walking
// each costs several times packing its values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tables/table_set.hpp"
#include "writing/element_writing.hpp"

namespace quorvel {

// The packed values of a subset written as planned.
struct PlannedOctets {
    std::vector<std::uint64_t> raws;    // per value: its raw number (all ones for missing)
    std::vector<std::uint8_t> texts;    // the texts' fields, one after another
    std::vector<std::uint8_t> field;    // one text's field
};

struct PlannedValue {
    enum class Kind : std::uint8_t { number, text, marker };
    Kind kind = Kind::marker;
    bool steers = false;           // a replication count or bitmap entry was taken from it
    std::uint16_t text_width = 0;  // a text's field, in bits
    std::uint32_t descriptor = 0;  // as the value must give it
    NumericField field{};          // a number's field
    PackedValue written{};         // a number as the walk packed it (what a steering value must be again)
};

class SubsetPlan {
public:
    // Whether a whole subset was planned for these tables and descriptors.
    bool fits(const TableSet& tables, std::span<const std::uint32_t> descriptors) const {
        return complete_ && made_for(tables, descriptors);
    }
    // Whether to plan the walk of a subset of `size` values: planning costs a little on
    // every value, and pays only when subsets repeat. It is done for the first subset of
    // these descriptors, and again when a subset has as many values as the last one
    // walked (a run of another shape begins), not for each of a run of subsets that all
    // differ (soundings of different numbers of levels).
    bool worth_planning(const TableSet& tables, std::span<const std::uint32_t> descriptors, std::size_t size) const {
        return !made_for(tables, descriptors) || size == last_walked_;
    }
    // A subset of `size` values was walked.
    void walked(std::size_t size) { last_walked_ = size; }

    // Starts planning a subset walked with these tables and descriptors.
    void begin(const TableSet& tables, std::span<const std::uint32_t> descriptors) {
        tables_ = &tables;
        descriptors_.assign(descriptors.begin(), descriptors.end());
        values_.clear();
        texts_ = 0;
        complete_ = false;
        abandoned_ = false;
    }
    // The value the walk took next; its index, for steers().
    std::size_t add(const PlannedValue& value) {
        if (value.kind == PlannedValue::Kind::text) ++texts_;
        values_.push_back(value);
        return values_.size() - 1;
    }
    void steers(std::size_t index) {
        if (index < values_.size()) values_[index].steers = true;
    }
    // A subset that defines 2 03 YYY reference values takes them from outside its values: not planned.
    void abandon() { abandoned_ = true; }
    // The walk finished the subset without an error.
    void finish() { complete_ = !abandoned_; }

    std::span<const PlannedValue> values() const { return values_; }
    std::size_t texts() const { return texts_; }

    PlannedOctets packed;             // room for a subset's packed values, kept for its memory
    std::size_t subsets_written = 0;  // as planned, not walked (the tests look)

private:
    bool made_for(const TableSet& tables, std::span<const std::uint32_t> descriptors) const {
        return tables_ == &tables &&
               std::equal(descriptors.begin(), descriptors.end(), descriptors_.begin(), descriptors_.end());
    }

    const TableSet* tables_ = nullptr;
    std::vector<std::uint32_t> descriptors_;
    std::vector<PlannedValue> values_;
    std::size_t texts_ = 0;
    bool complete_ = false;
    bool abandoned_ = false;
    std::size_t last_walked_ = SIZE_MAX;  // values of the last subset walked
};


// Writes subset `subset` of `source` as `plan` says and gives true, or writes nothing
// and gives false when the plan does not hold for it: other descriptors or another
// number of values, a steering value that differs, or a value that does not fit (the
// walk then finds it and says why). Every value is packed before any bit is written.
template <class Source>
bool write_as_planned(SubsetPlan& plan, const Source& source, std::size_t subset, BitWriter& writer) {
    PlannedOctets& packed = plan.packed;
    const std::span<const PlannedValue> planned = plan.values();
    if (source.size(subset) != planned.size()) return false;
    packed.raws.resize(planned.size());
    packed.texts.clear();
    SourceValue value;
    std::string problem;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const PlannedValue& p = planned[i];
        source.at(subset, i, value);
        if (value.descriptor != p.descriptor) return false;
        if (p.kind == PlannedValue::Kind::number) {
            const PackedValue v = pack_number(value, p.field);
            if (!v.fits()) return false;
            if (p.steers && (v.kind != p.written.kind || v.raw != p.written.raw)) return false;
            packed.raws[i] = v.present() ? v.raw : all_ones(p.field.width);
        } else if (p.kind == PlannedValue::Kind::text) {
            if (!pack_text(value, p.text_width / 8u, packed.field, problem)) return false;
            packed.field.resize((p.text_width + 7u) / 8u, value.text ? ' ' : 0xFF);
            packed.texts.insert(packed.texts.end(), packed.field.begin(), packed.field.end());
        }
    }
    const std::uint8_t* text = packed.texts.data();
    WordWriter words(writer);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const PlannedValue& p = planned[i];
        if (p.kind == PlannedValue::Kind::number) {
            words.write(packed.raws[i], p.field.width);
        } else if (p.kind == PlannedValue::Kind::text) {
            const std::size_t octets = (p.text_width + 7u) / 8u;
            words.write_octets(text, p.text_width);
            text += octets;
        }
    }
    words.flush();
    return true;
}

}  // namespace quorvel
