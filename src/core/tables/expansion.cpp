/*
 * Expands a list of BUFR descriptors into the flat list of element and operator codes it stands
 * for. Fixed replications repeat their member span; delayed ones expand the factor descriptor and
 * one copy of the members; sequences are looked up in the tables and expanded in place. Depth is
 * bounded by max_nesting_depth and output length by max_expanded_codes. ExpansionState carries the
 * associated-field width across nested calls, so a 2-04-YYY inside a sequence still marks the
 * elements after it.
 */
#include "tables/expansion.hpp"

#include <span>

#include "descriptor/descriptor.hpp"

namespace quorvel {

namespace {

Status expand_span(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth);

Status append(std::vector<std::uint32_t>& output, std::uint32_t code) {
    // Checked before every push, so nested fixed replications that would grow the list without
    // bound stop with an error.
    if (output.size() >= max_expanded_codes)
        return expansion_limit_exceeded(max_expanded_codes);
    output.push_back(code);
    return {};
}

// Operators that only change how data is read leave nothing in the expansion.
bool operator_is_dropped(std::uint8_t x) { return x == 1 || x == 2 || x == 4 || x == 6 || x == 7 || x == 8; }

Status expand_span(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth) {
    if (depth > max_nesting_depth) return nesting_limit_exceeded(error_kind::DescriptorPass::expansion);
    const std::size_t n = descriptors.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t code = descriptors[i];
        const Descriptor d = split_code(code);
        switch (d.f) {
            case 0:
                // While a width is set, each element outside class 31 is preceded by
                // associated_field_marker.
                if (d.x != 31 && state.associated_width != 0) QV_TRY(append(output, associated_field_marker));
                QV_TRY(append(output, code));
                i += 1;
                break;
            case 1: {
                const std::size_t x = d.x;
                // x counts the replicated descriptors, and all of them must follow the replicator:
                // for [1-02-003, a, b], n is 3, i is 0 and x is 2, and 2 < 3 passes.
                if (x == 0 || i + x >= n) return BufrError{error_kind::UnsupportedReplication{code}};
                if (d.y != 0) {
                    for (unsigned r = 0; r < d.y; ++r)
                        QV_TRY(expand_span(tables, descriptors.subspan(i + 1, x), output, state, depth + 1));
                    i += x + 1;
                } else {
                    // The delayed form also needs the factor descriptor, so the span runs to index
                    // i + x + 1, which must exist.
                    if (i + x + 1 >= n) return BufrError{error_kind::IncompleteDelayedReplication{code}};
                    QV_TRY(expand_span(tables, descriptors.subspan(i + 1, x + 1), output, state, depth + 1));
                    i += x + 2;
                }
                break;
            }
            case 2:
                // A Y of 0 sets the width back to 0, and markers stop.
                if (d.x == 4) state.associated_width = d.y;
                else if (!operator_is_dropped(d.x)) QV_TRY(append(output, code));
                i += 1;
                break;
            case 3: {
                const SequenceDefinition* sequence = tables.find_sequence(code);
                if (sequence == nullptr) return BufrError{error_kind::SequenceNotFound{code}};
                // Each level adds one to depth, so a sequence that names itself ends in the
                // nesting error rather than recursing forever.
                QV_TRY(expand_span(tables, sequence->members, output, state, depth + 1));
                i += 1;
                break;
            }
            default:
                return invalid_descriptor(code);
        }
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
    // Each top-level expansion starts from a fresh state at depth 0.
    QV_TRY(expand_into(tables, descriptors, output, state, 0));
    return output;
}

}  // namespace quorvel
