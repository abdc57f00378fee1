// What a report of some descriptors holds, as a writer of users' tables needs it:
// the elements in the order the one descriptor walk meets them, each with the
// width, scale and reference it is written with, the associated fields before
// them, and where each delayed replication's group begins and ends. The walk
// reads no bits here: a delayed replication's group is listed once, a fixed
// replication's as many times as it repeats.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

enum class TemplateRecordKind : std::uint8_t {
    element,     // a Table B element (a delayed replication's factor is `factor` instead)
    associated,  // the associated field (2 04 YYY) written before the next element; `width` its width
    factor,      // a delayed replication's factor: its group follows, up to the matching group_end
    group_end,   // the end of the innermost delayed replication's group
    marker,      // an operator that stands as a value of its own (2 22 000: quality information follows)
};

struct TemplateRecord {
    TemplateRecordKind kind = TemplateRecordKind::element;
    std::uint32_t code = 0;
    const ElementDefinition* element = nullptr;  // element and factor records; points into the tables
    // As written: operators 2 01, 2 02, 2 07 applied to numbers, 2 08 to texts (whose width is in bits).
    std::uint16_t width = 0;
    std::int32_t scale = 0;
    std::int64_t reference = 0;
};

// The records of `descriptors` with `tables`. Errors are the walk's (an unknown
// element or sequence, a replication without its factor or members) and
// unsupported_operator for an operator a template cannot hold: it takes 2 01,
// 2 02, 2 04, 2 07, 2 08 and 2 22 000; and unsupported_replication for a delayed
// replication whose factor is not 0 31 000, 0 31 001 or 0 31 002.
Result<std::vector<TemplateRecord>> template_records(std::span<const std::uint32_t> descriptors,
                                                     const TableSet& tables);

}  // namespace quorvel
