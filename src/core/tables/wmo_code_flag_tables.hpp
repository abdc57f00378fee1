// Code and flag table meanings from the WMO BUFR4 CSV files (BUFRCREX_CodeFlag_en_XX.csv).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "error/bufr_error.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// Columns are found by their header names (FXY, CodeFigure, EntryName_en,
// EntryName_sub1_en, EntryName_sub2_en); a meaning joins the non-empty names with spaces.
// Code tables map a code figure to its meaning; flag tables map a bit number
// (1 = the most significant of the element's width) to its meaning, as the
// ecCodes codetables files do. A range "a-b" gives its meaning to every value in
// it unless it spans more than max_expanded_code_range values (only "Reserved"
// spans do, in the v45 tables). "All N" (every bit of an N-bit flag table set)
// marks the missing value, which has no meaning, and is left out.
using CodeTables = std::unordered_map<std::uint32_t, CodeTable>;
inline constexpr std::uint64_t max_expanded_code_range = 4096;

Result<CodeTables> read_wmo_code_flag_tables(const std::string& dir);
// The same, put into `tables` (each element's table replaced whole).
Status load_wmo_code_flag_tables(TableSet& tables, const std::string& dir);

}  // namespace quorvel
