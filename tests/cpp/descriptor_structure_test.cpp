// Faults of descriptor structure and operators, by kind: expansion and the
// operator step refuse what they cannot place, and the limits hold exactly.
#include <gtest/gtest.h>

#include <vector>

#include "data/operators.hpp"
#include "limits.hpp"
#include "descriptor/expansion.hpp"

namespace quorvel {
namespace {

using namespace error_kind;

// Tests for descriptor structure and operator faults. expand_descriptor_list and expand_into
// replace Table D sequences with their contents until only element codes are left. The tests check
// that this stops with NestingLimitExceeded past max_nesting_depth and with InvalidDescriptor for
// codes outside the four classes, and that the total output never grows past max_expanded_codes.
// apply_operator is checked to refuse the 2 21 YYY operators and accept the other X values tried.
// tables_with_element provides the single element 1001, and chained_sequences nests sequences one
// inside the next to reach a chosen depth.
TableSet tables_with_element() {
    TableSet tables;
    ElementDefinition e;
    e.code = 1001;
    e.width = 7;
    tables.insert_element(e);
    return tables;
}

// Sequences 3 01 001 ... 3 01 `count`, each holding the next; the last holds 0 01 001.
TableSet chained_sequences(std::uint32_t count) {
    TableSet tables = tables_with_element();
    for (std::uint32_t k = 1; k <= count; ++k)
        tables.insert_sequence({301000 + k, {k == count ? 1001u : 301000 + k + 1}});
    return tables;
}

TEST(Expansion, NestingUpToTheLimitExpands) {
    const TableSet tables = chained_sequences(max_nesting_depth);
    auto expanded = expand_descriptor_list(tables, {301001});
    ASSERT_TRUE(expanded.ok()) << describe(expanded.error());
    EXPECT_EQ(expanded.value(), std::vector<std::uint32_t>{1001});
}

TEST(Expansion, NestingBeyondTheLimitIsRefused) {
    const TableSet tables = chained_sequences(max_nesting_depth + 1);
    auto expanded = expand_descriptor_list(tables, {301001});
    ASSERT_FALSE(expanded.ok());
    ASSERT_TRUE(expanded.error().is<NestingLimitExceeded>());
    EXPECT_EQ(std::get<NestingLimitExceeded>(expanded.error().payload).pass, DescriptorPass::expansion);
}

TEST(Expansion, ASequenceHoldingItselfIsRefusedByDepth) {
    TableSet tables;
    // No separate cycle check is needed here: a sequence holding itself just runs into the depth
    // limit.
    tables.insert_sequence({301001, {301001}});
    auto expanded = expand_descriptor_list(tables, {301001});
    ASSERT_FALSE(expanded.ok());
    EXPECT_TRUE(expanded.error().is<NestingLimitExceeded>());
}

TEST(Expansion, DescriptorsOutsideTheFourClassesAreInvalid) {
    const TableSet tables = tables_with_element();
    // All three codes are 400000 or more, beyond any six-digit F 0 to 3 code; the error carries
    // the offending code.
    for (const std::uint32_t code : {400000u, 1001001u, 999999u}) {
        auto expanded = expand_descriptor_list(tables, {1001, code});
        ASSERT_FALSE(expanded.ok()) << code;
        ASSERT_TRUE(expanded.error().is<InvalidDescriptor>()) << code;
        EXPECT_EQ(std::get<InvalidDescriptor>(expanded.error().payload).code, code);
    }
}

// The bound counts the codes of the whole output, whatever a call started from:
// an output one short of the limit takes one more code, and a full one none.
TEST(Expansion, OutputStopsAtTheLimit) {
    static_assert(max_expanded_codes == std::size_t{1} << 24);
    const TableSet tables = tables_with_element();
    // 2^24 - 1 prefilled codes take about 64 MiB, so the call starts one code short of the bound.
    std::vector<std::uint32_t> output(max_expanded_codes - 1, 1001);
    ExpansionState state;
    const Status last = expand_into(tables, {1001}, output, state, 0);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(output.size(), max_expanded_codes);

    // The state is reused, and this refused call appends nothing: the size stays at exactly 2^24.
    Status beyond = expand_into(tables, {1001}, output, state, 0);
    ASSERT_FALSE(beyond.ok());
    ASSERT_TRUE(beyond.error().is<ExpansionLimitExceeded>());
    EXPECT_EQ(std::get<ExpansionLimitExceeded>(beyond.error().payload).limit, max_expanded_codes);
    EXPECT_EQ(output.size(), max_expanded_codes);
}

TEST(Operators, DataNotPresentIsUnsupported) {
    // All three codes are 2 21 YYY, with Y equal to 000, 005 and 255.
    for (const std::uint32_t code : {221000u, 221005u, 221255u}) {
        ValueCodingState state;
        auto action = apply_operator(code, state);
        ASSERT_FALSE(action.ok()) << code;
        ASSERT_TRUE(action.error().is<UnsupportedOperator>()) << code;
        EXPECT_EQ(std::get<UnsupportedOperator>(action.error().payload).code, code);
    }
}

TEST(Operators, EveryOtherOperatorIsAccepted) {
    for (std::uint32_t x = 1; x <= 99; ++x) {
        if (x == 21) continue;
        for (const std::uint32_t y : {0u, 1u, 255u}) {
            ValueCodingState state;
            // The code is 200000 + x × 1000 + y, e.g. 201255 for x = 1 and y = 255; each try uses
            // a fresh state.
            EXPECT_TRUE(apply_operator(200000 + x * 1000 + y, state).ok()) << x << " " << y;
        }
    }
}

}  // namespace
}  // namespace quorvel
