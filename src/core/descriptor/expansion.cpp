/*
 * Flattens a descriptor list into the codes a data reader meets: sequences and fixed replications
 * unfold in place, a delayed replication leaves its factor and group once, and operators are
 * dropped, set the associated-field width, or stay. The width lives in state shared across one
 * top-level expansion, so a 2 04 YYY inside a sequence still governs the elements after it.
 */
#include "descriptor/expansion.hpp"

#include <span>

#include "descriptor/descriptor.hpp"
#include "descriptor/structure.hpp"

namespace quorvel {

namespace {

Status expand_span(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth);

// All output goes through here, so the list stops at max_expanded_codes and the code that would
// pass it fails instead.
Status append(std::vector<std::uint32_t>& output, std::uint32_t code) {
    if (output.size() >= max_expanded_codes)
        return expansion_limit_exceeded(max_expanded_codes);
    output.push_back(code);
    return {};
}

// Operators that only change how data is read leave nothing in the expansion.
bool operator_is_dropped(std::uint8_t x) { return x == 1 || x == 2 || x == 4 || x == 6 || x == 7 || x == 8; }

Status expand_span(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth) {
    // Each sequence or replication group adds one to depth, whatever its length.
    QV_TRY(check_nesting(depth, error_kind::DescriptorPass::expansion));
    for (std::size_t i = 0; i < descriptors.size();) {
        QV_ASSIGN(const DescriptorStep step, descriptor_step(tables, descriptors, i));
        const Descriptor d = split_code(step.code);
        switch (step.kind) {
            case StepKind::element:
                // While a 2 04 width is nonzero, each element outside class 31 is preceded by the
                // marker that stands for its associated field.
                if (d.x != 31 && state.associated_width != 0) QV_TRY(append(output, associated_field_marker));
                QV_TRY(append(output, step.code));
                break;
            case StepKind::replication:
                if (step.delayed()) {
                    // The factor is expanded once, before the group, as a reader meets it.
                    QV_TRY(expand_span(tables, descriptors.subspan(i + 1, step.members.size() + 1), output, state,
                                       depth + 1));
                } else {
                    // Y = 3 of a two-element group appends six codes.
                    for (unsigned r = 0; r < step.times; ++r)
                        QV_TRY(expand_span(tables, step.members, output, state, depth + 1));
                }
                break;
            case StepKind::operator_code:
                // 2 04 000 sets the width back to zero and ends the markers.
                if (d.x == 4) state.associated_width = d.y;
                else if (!operator_is_dropped(d.x)) QV_TRY(append(output, step.code));
                break;
            case StepKind::sequence:
                QV_TRY(expand_span(tables, step.members, output, state, depth + 1));
                break;
        }
        // Skips a replication's factor and group; a sequence step moves one position, its members
        // already expanded.
        i = step.next;
    }
    return {};
}

}  // namespace

Status expand_into(const TableSet& tables, const std::vector<std::uint32_t>& descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth) {
    return expand_span(tables, descriptors, output, state, depth);
}

Result<std::vector<std::uint32_t>> expand_descriptor_list(const TableSet& tables,
                                                          const std::vector<std::uint32_t>& descriptors) {
    std::vector<std::uint32_t> output;
    ExpansionState state;
    QV_TRY(expand_into(tables, descriptors, output, state, 0));
    return output;
}

}  // namespace quorvel
