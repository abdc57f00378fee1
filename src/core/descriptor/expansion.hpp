// Expansion of a descriptor list into the flat list a reader of the data sees.
#pragma once

#include <cstdint>
#include <vector>

#include "limits.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// Shared by a whole top-level expansion: the width set by 2 04 YYY.
struct ExpansionState {
    std::uint8_t associated_width = 0;
};

Status expand_into(const TableSet& tables, const std::vector<std::uint32_t>& descriptors,
                   std::vector<std::uint32_t>& output, ExpansionState& state, int depth);

// A top-level expansion: fresh output and state, depth 0.
Result<std::vector<std::uint32_t>> expand_descriptor_list(const TableSet& tables,
                                                          const std::vector<std::uint32_t>& descriptors);

}  // namespace quorvel
