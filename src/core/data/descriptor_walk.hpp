// The one descriptor walk behind both decoders and both encoders. Elements,
// replication, sequences and operators are handled here; the policy decides how
// one value (or, in compressed data, one column of values) is read. A writing
// policy (writing/) "reads" each value from its value source and packs its bits;
// the outcome it gives back is the value as a reader will find it, so that
// replication counts and bitmaps follow the same rules both ways:
//
//   static constexpr error_kind::DescriptorPass pass;   (named in the nesting-limit error)
//   static constexpr bool factor_has_associated_field;
//   Result<Outcome> read_value(const ElementDefinition&, ReadMode);
//   Status read_associated(std::uint8_t width);
//   Status append_marker(std::uint32_t code);
//   Status read_signify_character(std::uint32_t code, std::uint16_t characters);
//   Status read_new_reference(std::uint32_t element, std::uint16_t width);
//   std::optional<std::uint8_t> bitmap_entry(const Outcome&);
//   Result<std::uint64_t> replication_count(const Outcome&);
//   void replication(bool ends);   (optional: told where each replication begins and ends)
//   Status takes_operator(std::uint32_t code);   (optional: before an operator acts; an error refuses it)
//   Result<bool> repeat_elements(members, times);   (optional: see walk_repetitions)
//   ValueCodingState& state;  const TableSet& tables;  ElementLookup& elements;  DecodeBudget budget;
#pragma once

#include <array>
#include <span>

#include "data/element_reading.hpp"
#include "data/operators.hpp"
#include "descriptor/descriptor.hpp"
#include "descriptor/structure.hpp"
#include "descriptor/expansion.hpp"

namespace quorvel {

// Table B entries by code, found through a slot table in front of the TableSet's
// map: messages read the same few elements over and over, and a slot is cheaper
// than a hash lookup. One lookup serves one thread, message after message.
class ElementLookup {
public:
    // The tables the next lookups go to; the slots are kept while the tables stay the same.
    void use(const TableSet& tables) {
        if (tables_ == &tables) return;
        tables_ = &tables;
        slots_.fill(Slot{});
    }
    const ElementDefinition* find(std::uint32_t code) {
        Slot& slot = slots_[(code * 2654435761u) >> (32 - slot_bits)];
        if (slot.code != code) slot = {code, tables_->find_element(code)};
        return slot.element;
    }

private:
    static constexpr unsigned slot_bits = 10;  // a hundred or so codes per message: few collide
    struct Slot {
        std::uint32_t code = UINT32_MAX;
        const ElementDefinition* element = nullptr;
    };
    const TableSet* tables_ = nullptr;
    std::array<Slot, std::size_t{1} << slot_bits> slots_{};
};

// A data-present indicator becomes a bitmap entry: its value limited to 0..255
// and truncated (NaN gives 0).
inline std::uint8_t bitmap_entry_from(double value) {
    if (!(value > 0)) return 0;
    if (value >= 255) return 255;
    return static_cast<std::uint8_t>(value);
}

// A delayed replication count: absent, negative and NaN give 0; truncated; saturating.
inline std::uint64_t replication_count_from(std::optional<double> value) {
    if (!value || !(*value > 0)) return 0;
    if (*value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(*value);
}

// What the walk takes from a value it has handled, one subset at a time: a
// missing data-present indicator adds no bitmap entry.
inline std::optional<std::uint8_t> subset_bitmap_entry(const std::optional<double>& value) {
    if (!value) return std::nullopt;
    return bitmap_entry_from(*value);
}

// The same for a column: its first value decides; an empty column or a missing
// first value gives 0.
inline std::optional<std::uint8_t> column_bitmap_entry(const ColumnSummary& column) {
    if (!column.first) return std::uint8_t{0};
    return bitmap_entry_from(*column.first);
}

// In compressed data every subset must repeat the group the same number of times.
inline Result<std::uint64_t> column_replication_count(const ColumnSummary& column) {
    if (!column.first) return std::uint64_t{0};
    if (!column.same_in_every_subset) return varying_replication_factors();
    return replication_count_from(column.first);
}

// A sink that keeps 2 03 YYY new reference values (not values of the data, so
// most sinks do not) is told of each one defined.
template <class Sink>
void tell_new_reference(Sink& sink, std::uint32_t element, const ValueCodingState& state) {
    if constexpr (requires { sink.new_reference(element, std::int64_t{0}); })
        sink.new_reference(element, state.changed_references.at(element));
}

// A reading that keeps where replications begin and end is told (the
// qualifiers set in a replication end with it).
template <class Reading>
void tell_replication(Reading& r, bool ends) {
    if constexpr (requires { r.replication(true); }) r.replication(ends);
}

template <class Reading>
Status walk_descriptors(Reading& r, std::span<const std::uint32_t> descriptors, int depth);

template <class Reading, class Outcome>
void keep_element(Reading& r, const ElementDefinition& element, bool bitmap_entry, const Outcome& outcome);

template <class Reading>
Status walk_element(Reading& r, std::uint32_t code) {
    ValueCodingState& state = r.state;
    if (state.reference_definition_width != 0) {
        // Between 2 03 YYY and 2 03 255 an element carries its new reference, not data.
        if (r.elements.find(code) == nullptr) return BufrError{error_kind::ElementNotFound{code}};
        return r.read_new_reference(code, state.reference_definition_width);
    }
    if (state.associated_width != 0 && !is_class31(code)) QV_TRY(r.read_associated(state.associated_width));
    const ElementDefinition* element = r.elements.find(code);
    if (element == nullptr) return BufrError{error_kind::ElementNotFound{code}};
    const bool bitmap_entry = is_bitmap_entry(state, code);
    // The outcome is looked at in place, and only for a bitmap entry: copying it
    // out for every value cost a stall on the stores just made to it.
    auto read = r.read_value(*element, ReadMode::value);
    if (!read.ok()) return std::move(read).error();
    keep_element(r, *element, bitmap_entry, read.value());
    return {};
}

// What the walk keeps of an element it has handled: a bitmap entry taken from a
// data-present indicator, or the element in the history that bitmaps refer back to.
template <class Reading, class Outcome>
void keep_element(Reading& r, const ElementDefinition& element, bool bitmap_entry, const Outcome& outcome) {
    ValueCodingState& state = r.state;
    state.width_override.reset();
    if (bitmap_entry) {
        if (const auto entry = r.bitmap_entry(outcome)) state.bitmap.push_back(*entry);
    } else {
        state.history.push_back(&element);
    }
}

// A group walked `count` times. A policy may write the repetitions after the first
// itself (repeat_elements): the first is walked, which settles what the operators and
// bitmaps before the group set, and a group of elements alone then asks the same of
// every repetition.
template <class Reading>
Status walk_repetitions(Reading& r, std::span<const std::uint32_t> members, std::uint64_t count, int depth) {
    tell_replication(r, false);
    std::uint64_t walked = 0;
    if constexpr (requires { r.repeat_elements(members, count); }) {
        if (count > 1) {
            QV_TRY(walk_descriptors(r, members, depth + 1));
            QV_ASSIGN(const bool repeated, r.repeat_elements(members, count - 1));
            walked = repeated ? count : 1;
        }
    }
    for (; walked < count; ++walked) QV_TRY(walk_descriptors(r, members, depth + 1));
    tell_replication(r, true);
    return {};
}

// Replication of a group, a fixed number of times or a number of times read
// from the data by the factor descriptor that comes first.
template <class Reading>
Status walk_replication(Reading& r, const DescriptorStep& step, int depth) {
    if (!step.delayed()) return walk_repetitions(r, step.members, step.times, depth);
    if (Reading::factor_has_associated_field && !is_class31(step.factor) && r.state.associated_width != 0)
        QV_TRY(r.read_associated(r.state.associated_width));
    const ElementDefinition* factor = r.elements.find(step.factor);
    if (factor == nullptr) return BufrError{error_kind::ElementNotFound{step.factor}};
    auto outcome = r.read_value(*factor, ReadMode::value);  // used in place, as in walk_element
    if (!outcome.ok()) return std::move(outcome).error();
    QV_ASSIGN(const std::uint64_t count, r.replication_count(outcome.value()));
    r.state.history.push_back(factor);
    return walk_repetitions(r, step.members, count, depth);
}

template <class Reading>
Status walk_operator(Reading& r, std::uint32_t code) {
    if constexpr (requires { r.takes_operator(code); }) QV_TRY(r.takes_operator(code));
    QV_ASSIGN(const OperatorAction action, apply_operator(code, r.state));
    switch (action) {
        case OperatorAction::none:
            return {};
        case OperatorAction::marker:
            return r.append_marker(code);
        case OperatorAction::signify_character:
            return r.read_signify_character(code, split_code(code).y);
        case OperatorAction::marked_value:
        case OperatorAction::difference_value: {
            // No associated field, no history entry, and 2 06 stays in force.
            end_bitmap_definition(r.state);
            QV_ASSIGN(const ElementDefinition* element, next_bitmap_element(r.state));
            if (element == nullptr) return {};
            const ReadMode mode = action == OperatorAction::difference_value ? ReadMode::difference : ReadMode::value;
            QV_ASSIGN(const auto outcome, r.read_value(*element, mode));
            (void)outcome;
            return {};
        }
    }
    return {};
}

template <class Reading>
Status walk_descriptors(Reading& r, std::span<const std::uint32_t> descriptors, int depth) {
    QV_TRY(check_nesting(depth, Reading::pass));
    for (std::size_t i = 0; i < descriptors.size();) {
        QV_TRY(r.budget.take_step());
        // Most steps are elements: they are walked without making a step.
        if (is_element_code(descriptors[i])) {
            QV_TRY(walk_element(r, descriptors[i]));
            ++i;
            continue;
        }
        // The step is used where it was returned, not copied out (see walk_element).
        auto found = descriptor_step(r.tables, descriptors, i);
        if (!found.ok()) return std::move(found).error();
        const DescriptorStep& step = found.value();
        switch (step.kind) {
            case StepKind::element:
                QV_TRY(walk_element(r, step.code));
                break;
            case StepKind::replication:
                QV_TRY(walk_replication(r, step, depth));
                break;
            case StepKind::operator_code:
                QV_TRY(walk_operator(r, step.code));
                break;
            case StepKind::sequence:
                QV_TRY(walk_descriptors(r, step.members, depth + 1));
                break;
        }
        i = step.next;
    }
    return {};
}

}  // namespace quorvel
