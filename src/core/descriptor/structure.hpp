// The structure of a descriptor list, read one step at a time: what the
// descriptor at a position stands for and where the next step starts. Expansion
// and the decoding walks both go through a list this way, so the rules for F,
// replication bounds, sequence lookup and nesting live here once.
#pragma once

#include <cstdint>
#include <span>

#include "descriptor/descriptor.hpp"
#include "error/bufr_error.hpp"
#include "limits.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

enum class StepKind : std::uint8_t { element, replication, operator_code, sequence };

struct DescriptorStep {
    StepKind kind = StepKind::element;
    std::uint32_t code = 0;
    std::size_t next = 0;                      // position of the step after this one
    std::span<const std::uint32_t> members;    // replication: the group; sequence: its members
    std::uint8_t times = 0;                    // fixed replication: how many times (delayed: 0)
    std::uint32_t factor = 0;                  // delayed replication: the factor descriptor

    bool delayed() const { return kind == StepKind::replication && times == 0; }
};

// The step at `i` of `descriptors` (i < size).
inline Result<DescriptorStep> descriptor_step(const TableSet& tables, std::span<const std::uint32_t> descriptors,
                                              std::size_t i) {
    const std::uint32_t code = descriptors[i];
    DescriptorStep step;
    step.code = code;
    step.next = i + 1;
    if (is_element_code(code)) {
        step.kind = StepKind::element;
        return step;
    }
    const Descriptor d = split_code(code);
    switch (d.f) {
        case 0:  // a code past F = 255, whose F is kept modulo 256
            step.kind = StepKind::element;
            return step;
        case 1: {
            // X descriptors follow, Y times; Y = 0: a factor descriptor comes first.
            const std::size_t x = d.x;
            const std::size_t n = descriptors.size();
            if (x == 0 || i + x >= n) return BufrError{error_kind::UnsupportedReplication{code}};
            step.kind = StepKind::replication;
            step.times = d.y;
            if (d.y != 0) {
                step.members = descriptors.subspan(i + 1, x);
                step.next = i + x + 1;
                return step;
            }
            if (i + x + 1 >= n) return BufrError{error_kind::IncompleteDelayedReplication{code}};
            step.factor = descriptors[i + 1];
            step.members = descriptors.subspan(i + 2, x);
            step.next = i + x + 2;
            return step;
        }
        case 2:
            step.kind = StepKind::operator_code;
            return step;
        case 3: {
            const SequenceDefinition* sequence = tables.find_sequence(code);
            if (sequence == nullptr) return BufrError{error_kind::SequenceNotFound{code}};
            step.kind = StepKind::sequence;
            step.members = sequence->members;
            return step;
        }
        default:
            return invalid_descriptor(code);
    }
}

// Lists nested deeper than the limit below the top list are refused.
inline Status check_nesting(int depth, error_kind::DescriptorPass pass) {
    if (depth > max_nesting_depth) return nesting_limit_exceeded(pass);
    return {};
}

}  // namespace quorvel
