// Uncompressed data written: each subset's values follow the previous subset's
// bits. The writing policy of the one descriptor walk (data/descriptor_walk.hpp),
// the mirror of SubsetReading.
#pragma once

#include "data/descriptor_walk.hpp"
#include "writing/element_writing.hpp"
#include "writing/subset_plan.hpp"

namespace quorvel {

// The number a value was written as. The walk looks at it only for a bitmap entry or
// a replication count, and only then is it decoded: a division for every value cost
// more than packing it.
struct WrittenNumber {
    std::uint64_t raw = 0;
    bool present = false;  // false: missing, or a text
    const NumericField* field = nullptr;
    std::size_t planned = SIZE_MAX;  // its place in the subset's plan, when one is made

    // As a reader finds it.
    std::optional<double> value() const { return present ? std::optional(field->decoded(raw)) : std::nullopt; }
};

template <class Source>
struct SubsetWriting {
    static constexpr error_kind::DescriptorPass pass = error_kind::DescriptorPass::encode;
    static constexpr bool factor_has_associated_field = true;
    using Outcome = WrittenNumber;

    const TableSet& tables;
    ElementLookup& elements;
    BitWriter& writer;
    ValueCodingState& state;
    DecodeBudget& budget;
    const Source& source;
    SourceCursor& cursor;
    NumericField last_field{};  // of the last number written, which its Outcome points to
    SubsetPlan* plan = nullptr;  // when given, what is written for each value is kept there

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        QV_TRY(budget.take_values(1));
        if (is_text_element(element)) {
            QV_TRY(write_text_element(element, text_width(element, state)));
            return Outcome();
        }
        last_field = numeric_field(element, state, mode);
        Outcome written;
        QV_TRY(write_number_element(element, last_field, written));
        return written;
    }
    // Repetitions of a group of elements alone (sequences opened), after the walk
    // wrote the first: each element takes the same field in every repetition, so it
    // is found and its field worked out once, not once a value. (A sounding repeats
    // its levels' elements hundreds of times.) False, nothing written, where the group
    // holds more than elements or an operator adds to each element (an associated
    // field, 2 03 reference values being defined): the walk writes those.
    Result<bool> repeat_elements(std::span<const std::uint32_t> members, std::uint64_t times) {
        if (state.associated_width != 0 || state.reference_definition_width != 0) return false;
        std::vector<RepeatedElement>& group = repeated_group();
        group.clear();
        std::size_t steps = 0;
        if (!open_elements(members, group, steps, 0)) return false;
        bool indicators = false;  // a data-present indicator among them
        for (RepeatedElement& e : group) {
            if (is_text_element(*e.element)) e.text_width = text_width(*e.element, state);
            else e.field = numeric_field(*e.element, state, ReadMode::value);
            indicators = indicators || is_bitmap_indicator(e.element->code);
        }
        for (std::uint64_t k = 0; k < times; ++k) {
            QV_TRY(budget.take_steps(steps));
            QV_TRY(budget.take_values(group.size()));
            for (const RepeatedElement& e : group) QV_TRY(write_repeated(e, indicators));
        }
        return true;
    }
    Status read_associated(std::uint8_t width) {
        if (width == 0) return {};
        QV_TRY(budget.take_values(1));
        SourceValue value;
        QV_TRY(take_value(source, cursor, associated_field_marker, value));
        PackedValue packed;
        QV_TRY(write_number(value, associated_field(width), packed));
        if (plan != nullptr) plan->add(planned_number(associated_field_marker, associated_field(width), packed));
        return {};
    }
    Status append_marker(std::uint32_t code) {
        QV_TRY(budget.take_values(1));
        SourceValue value;
        QV_TRY(take_value(source, cursor, code, value));
        if (plan != nullptr) plan->add(PlannedValue{.descriptor = code});
        return {};
    }
    Status read_signify_character(std::uint32_t code, std::uint16_t characters) {
        QV_TRY(budget.take_values(1));
        SourceValue value;
        QV_TRY(take_value(source, cursor, code, value));
        ++state.text_count;
        const auto width = static_cast<std::uint16_t>(characters * 8);
        QV_TRY(write_text(value, width));
        if (plan != nullptr) plan->add(planned_text(code, width));
        return {};
    }
    Status read_new_reference(std::uint32_t element, std::uint16_t width) {
        if (plan != nullptr) plan->abandon();
        const auto value = source.new_reference(cursor.subset, cursor.new_references++);
        // Errors name the value that comes next.
        const SourceCursor here{cursor.subset, cursor.position + 1, 0};
        if (!value) return unwritable_at(here, element, "no 2 03 new reference value is given for this element");
        const auto raw = signed_reference_raw(*value, width);
        if (!raw)
            return unwritable_at(here, element, "new reference value " + std::to_string(*value) +
                                                      " does not fit in " + std::to_string(width) + " bits");
        writer.write(*raw, width);
        state.changed_references[element] = *value;
        return {};
    }
    std::optional<std::uint8_t> bitmap_entry(const Outcome& written) const {
        if (plan != nullptr) plan->steers(written.planned);
        return subset_bitmap_entry(written.value());
    }
    Result<std::uint64_t> replication_count(const Outcome& written) const {
        if (plan != nullptr) plan->steers(written.planned);
        return replication_count_from(written.value());
    }

private:
    // An element of a repeated group, with the field it is written in.
    struct RepeatedElement {
        const ElementDefinition* element = nullptr;
        NumericField field{};         // a number's
        std::uint16_t text_width = 0;  // a text's, in bits
    };
    // Kept for its memory: groups are opened once per replication, thousands a call.
    static std::vector<RepeatedElement>& repeated_group() {
        thread_local std::vector<RepeatedElement> group;
        return group;
    }
    // The elements of `codes` in walking order, sequences opened, and the walk's steps
    // over them; false where another kind of step comes (or a lookup fails, which the
    // walk of the first repetition would have found).
    bool open_elements(std::span<const std::uint32_t> codes, std::vector<RepeatedElement>& group, std::size_t& steps,
                       int depth) {
        if (depth > max_nesting_depth) return false;
        for (std::size_t i = 0; i < codes.size();) {
            ++steps;
            std::uint32_t code = codes[i];
            if (!is_element_code(code)) {
                auto found = descriptor_step(tables, codes, i);
                if (!found.ok()) return false;
                const DescriptorStep& step = found.value();
                if (step.kind == StepKind::sequence) {
                    if (!open_elements(step.members, group, steps, depth + 1)) return false;
                    i = step.next;
                    continue;
                }
                if (step.kind != StepKind::element) return false;
                code = step.code;
                i = step.next;
            } else {
                ++i;
            }
            const ElementDefinition* element = elements.find(code);
            if (element == nullptr) return false;
            group.push_back({element});
        }
        return true;
    }
    // What walk_element does for one element, its field known. Without an indicator in
    // the group, none of its elements is a bitmap entry, and the first repetition has
    // already ended any bitmap definition before it.
    Status write_repeated(const RepeatedElement& e, bool indicators) {
        const bool bitmap_entry = indicators && is_bitmap_entry(state, e.element->code);
        Outcome written;
        if (e.element->is_text()) {
            QV_TRY(write_text_element(*e.element, e.text_width));
        } else {
            QV_TRY(write_number_element(*e.element, e.field, written));
        }
        keep_element(*this, *e.element, bitmap_entry, written);
        return {};
    }
    // The value's place in the budget is taken by the caller.
    Status write_text_element(const ElementDefinition& element, std::uint16_t width) {
        SourceValue value;
        QV_TRY(take_value(source, cursor, element.code, value));
        ++state.text_count;
        QV_TRY(write_text(value, width));
        if (plan != nullptr) plan->add(planned_text(element.code, width));
        return {};
    }
    // `field` must outlast `written`, which points to it.
    Status write_number_element(const ElementDefinition& element, const NumericField& field, Outcome& written) {
        SourceValue value;
        QV_TRY(take_value(source, cursor, element.code, value));
        PackedValue packed;
        QV_TRY(write_number(value, field, packed));
        const std::size_t planned = plan != nullptr ? plan->add(planned_number(element.code, field, packed)) : SIZE_MAX;
        written = Outcome{packed.raw, packed.present(), &field, planned};
        return {};
    }
    static PlannedValue planned_number(std::uint32_t code, const NumericField& field, const PackedValue& packed) {
        return {.kind = PlannedValue::Kind::number, .descriptor = code, .field = field, .written = packed};
    }
    static PlannedValue planned_text(std::uint32_t code, std::uint16_t width) {
        return {.kind = PlannedValue::Kind::text, .text_width = width, .descriptor = code};
    }
    // Writes a number; `packed` says what was written. (Not a Result of an optional: that
    // came back through memory in pieces and was read whole, a stall on every value.)
    Status write_number(const SourceValue& value, const NumericField& field, PackedValue& packed) {
        packed = pack_number(value, field);
        if (!packed.fits()) [[unlikely]]
            return unwritable_at(cursor, value.descriptor, packing_problem(value, field));
        writer.write(packed.present() ? packed.raw : all_ones(field.width), field.width);
        return {};
    }
    Status write_text(const SourceValue& value, std::uint16_t width) {
        std::vector<std::uint8_t>& field = text_buffers().octets;
        std::string problem;
        if (!pack_text(value, width / 8u, field, problem)) return unwritable_at(cursor, value.descriptor, problem);
        field.resize((width + 7u) / 8u, value.text ? ' ' : 0xFF);
        writer.write_octets(field, width);
        return {};
    }
};

// Writes every subset of `source` with `descriptors`, one after another. With a
// `plan`, a subset the plan holds for is written as planned, without a walk, and a
// walk plans its subset for the next (the plan may come from an earlier message).
template <class Source>
Result<std::vector<std::uint8_t>> encode_subsets(std::span<const std::uint32_t> descriptors, const TableSet& tables,
                                                 const Source& source, ElementLookup& elements,
                                                 SubsetPlan* plan = nullptr) {
    BitWriter writer;
    DecodeBudget budget(source_values(source));
    elements.use(tables);
    ValueCodingState state;
    for (std::size_t subset = 0; subset < source.subsets(); ++subset) {
        if (plan != nullptr && plan->fits(tables, descriptors) && write_as_planned(*plan, source, subset, writer)) {
            state.text_count += plan->texts();
            ++plan->subsets_written;
            continue;
        }
        // As in reading: operator changes, bitmaps and history end with the subset.
        state.start_subset(state.text_count);
        state.history.reserve(256);  // once, at the first walk: subsets written as planned need none
        SourceCursor cursor{subset, 0, 0};
        SubsetWriting<Source> writing{tables, elements, writer, state, budget, source, cursor};
        const bool worth_planning = plan != nullptr && plan->worth_planning(tables, descriptors, source.size(subset));
        if (worth_planning) {
            plan->begin(tables, descriptors);
            writing.plan = plan;
        }
        QV_TRY(walk_descriptors(writing, descriptors, 0));
        if (cursor.position != source.size(subset))
            return values_left_over(cursor, source.size(subset), descriptor_at(source, subset, cursor.position));
        if (worth_planning) plan->finish();
        if (plan != nullptr) plan->walked(source.size(subset));
    }
    return std::move(writer).finish();
}

}  // namespace quorvel
