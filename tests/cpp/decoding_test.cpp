// Decoding internals: bitmap lookup, element reading, text fields, number text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "data/decoded_value.hpp"
#include "data/element_reading.hpp"
#include "data/value_text.hpp"

namespace quorvel {
namespace {

// Tests for the decoding helpers. Bitmap lookup is covered with next_bitmap_element: the state
// keeps a history of element pointers, a bitmap, an anchor and a cursor, and each call moves the
// cursor to the next element the bitmap selects. numeric_parameters is checked for how the width,
// scale and reference change after operators, in value and difference modes. scaled_value,
// power_of_ten and is_missing_value are checked on single values, including exact rounding of a
// 64-bit signed plus unsigned sum. For compressed data, IncrementValues must agree with
// CompressedNumbers::value bit for bit, and only the missing increment may read as missing. The
// last tests cover IA5 text, with its fill trimming and '?' replacement, and the shortest text for
// a double.
std::vector<ElementDefinition> numbered_elements(std::size_t count) {
    std::vector<ElementDefinition> elements(count);
    // Codes start at 1000 so that each code shows its index, and 0, which next_code returns for
    // "no element", never matches a real code.
    for (std::size_t i = 0; i < count; ++i) elements[i].code = static_cast<std::uint32_t>(1000 + i);
    return elements;
}

ValueCodingState state_with_history(const std::vector<ElementDefinition>& elements, std::size_t used) {
    ValueCodingState state;
    // history stores pointers into elements, so that vector must outlive the state; each test
    // keeps both in the same scope.
    for (std::size_t i = 0; i < used; ++i) state.history.push_back(&elements[i]);
    return state;
}

std::uint32_t next_code(ValueCodingState& state) {
    auto next = next_bitmap_element(state);
    EXPECT_TRUE(next.ok());
    // A failed lookup and a nullptr end both come back as 0; EXPECT_TRUE above marks the failure
    // without stopping the test.
    return next.ok() && next.value() != nullptr ? next.value()->code : 0;
}

TEST(NextBitmapElement, CoversTheElementsJustBeforeTheBitmap) {
    const auto elements = numbered_elements(10);
    ValueCodingState state = state_with_history(elements, 10);
    // With 4 entries anchored at 10, the bitmap covers history 6 to 9, codes 1006 to 1009. A 0
    // entry selects its element, so entries 1 and 3 give 1007 and 1009, and then the end gives
    // nullptr with the cursor at 4.
    state.bitmap = {1, 0, 1, 0};
    state.bitmap_anchor = 10;
    EXPECT_EQ(next_code(state), 1007u);
    EXPECT_EQ(next_code(state), 1009u);
    EXPECT_EQ(next_code(state), 0u);
    EXPECT_EQ(state.bitmap_cursor, 4u);
    EXPECT_EQ(next_code(state), 0u);  // nothing more until the cursor is reset
    state.bitmap_cursor = 0;
    EXPECT_EQ(next_code(state), 1007u);
}

TEST(NextBitmapElement, ReferencePastTheHistoryFails) {
    const auto elements = numbered_elements(3);
    ValueCodingState state = state_with_history(elements, 3);
    // The bitmap has five entries but the history has only three. The first three entries give
    // 1000, 1001 and 1002. The fourth reaches past the history and fails, and the cursor has
    // already moved to 4 when it does.
    state.bitmap = {0, 0, 0, 0, 0};
    state.bitmap_anchor = 3;
    EXPECT_EQ(next_code(state), 1000u);
    EXPECT_EQ(next_code(state), 1001u);
    EXPECT_EQ(next_code(state), 1002u);
    auto failed = next_bitmap_element(state);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is<error_kind::BitmapOutsideHistory>());
    EXPECT_EQ(describe(failed.error()), "csv/table parse error: bitmap reference is outside descriptor history");
    EXPECT_EQ(state.bitmap_cursor, 4u);
}

TEST(NextBitmapElement, EmptyBitmapGivesNothing) {
    ValueCodingState state;
    // An empty bitmap is not an error: the lookup succeeds and yields nullptr.
    auto next = next_bitmap_element(state);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value(), nullptr);
}

ElementDefinition element(std::uint32_t code, std::int32_t scale, std::int64_t reference, std::uint16_t width) {
    ElementDefinition e;
    e.code = code;
    e.name = "element";
    e.unit = "K";
    e.scale = scale;
    e.reference = reference;
    e.width = width;
    return e;
}

TEST(NumericParameters, OperatorsApplyOnTop) {
    ValueCodingState state;
    const ElementDefinition e = element(12001, 1, -50, 12);
    state.width_change = 7;
    state.scale_change = 2;
    state.reference_multiplier = 100;
    // Worked numbers: width 12 + 7 = 19, scale 1 + 2 = 3, and reference -50 × 100 = -5000.
    NumericParameters p = numeric_parameters(e, state, ReadMode::value);
    EXPECT_EQ(p.width, 19);
    EXPECT_EQ(p.scale, 3);
    EXPECT_EQ(p.reference, -5000);

    state.width_change = -20;
    // 12 - 20 = -8 is clamped to 0; after that, the override of 16 replaces the width outright and
    // the -20 change is not added.
    EXPECT_EQ(numeric_parameters(e, state, ReadMode::value).width, 0);
    state.width_override = 16;
    EXPECT_EQ(numeric_parameters(e, state, ReadMode::value).width, 16);

    ValueCodingState plain;
    // In difference mode, the width of 12 gains one bit, giving 13, and the reference becomes
    // -2^12 = -4096, whatever the table's 0 says.
    p = numeric_parameters(element(1, 0, 0, 12), plain, ReadMode::difference);
    EXPECT_EQ(p.width, 13);
    EXPECT_EQ(p.reference, -4096);

    plain.changed_references[12001] = -400;
    // The changed reference is keyed by the element code 12001 and replaces the table's -50.
    EXPECT_EQ(numeric_parameters(e, plain, ReadMode::value).reference, -400);
}

TEST(ElementValues, ScaleReferenceAndMissing) {
    // The sum reference + raw is divided by 10^scale: 27315 / 10^2 = 273.15, and 10132 at scale -1
    // gives 101320.
    EXPECT_DOUBLE_EQ(scaled_value(0, 27315, power_of_ten(2)), 273.15);
    EXPECT_DOUBLE_EQ(scaled_value(-40, 0, power_of_ten(0)), -40.0);
    EXPECT_DOUBLE_EQ(power_of_ten(-3), 0.001);
    EXPECT_DOUBLE_EQ(scaled_value(0, 10132, power_of_ten(-1)), 101320.0);
    // A raw value of all ones for its width (255 in 8 bits) counts as missing only when the last
    // argument allows it.
    EXPECT_TRUE(is_missing_value(255, 8, true));
    EXPECT_FALSE(is_missing_value(255, 8, false));           // class 31
    EXPECT_TRUE(is_missing_value(0, 0, true));               // zero width outside class 31
    EXPECT_FALSE(is_missing_value(UINT64_MAX, 64, true));    // 64 bits are never missing
}

// reference + raw is rounded to a double once, from the exact sum: adding two
// doubles, or a sum wrapped at 64 bits, gives a different number in each case.
struct ExactSumCase {
    // A signed reference plus an unsigned raw spans -2^63 to 2^64 + 2^63 - 2, which fits neither
    // int64 nor uint64.
    std::int64_t reference;
    std::uint64_t raw;
    double sum;
};

constexpr std::uint64_t above_two_to_64 = 0x8000000000000001ull;  // INT64_MAX + this = 2^64

// Near 2^64 doubles lie 4096 apart, so +2048 is a tie that goes to the neighbour with the even
// mantissa. In the first case, adding doubles turns 2^53 + 1 into 2^53, and adding 1 rounds back
// to 2^53, while the exact 2^53 + 2 is representable. INT64_MAX + UINT64_MAX wrapped at 64 bits
// would give 2^63 - 2 instead of 1.5 × 2^64.
const ExactSumCase exact_sum_cases[] = {
    {1, (1ull << 53) + 1, 0x1p53 + 2},                                  // both exact, a double sum rounds twice
    {INT64_MAX, UINT64_MAX, 0x1.8p64},                                  // largest sum
    {INT64_MAX, above_two_to_64, 0x1p64},                               // exactly 2^64
    {INT64_MAX, above_two_to_64 + 2048, 0x1p64},                        // tie: to the even neighbour below
    {INT64_MAX, above_two_to_64 + 2049, 0x1p64 + 4096},                 // past the tie
    {INT64_MAX, above_two_to_64 + 4096 + 2048, 0x1p64 + 8192},          // tie: to the even neighbour above
    {INT64_MAX, above_two_to_64 + 4096 + 2047, 0x1p64 + 4096},
    {INT64_MIN, 0, -0x1p63},                                            // smallest sum
    {INT64_MIN, 1ull << 63, 0.0},
    {INT64_MIN, UINT64_MAX, 0x1p63},                                    // 2^63 - 1 rounds up
    {-1, UINT64_MAX, 0x1p64},                                           // 2^64 - 2 rounds up
    {-(1ll << 62), (1ull << 62) - 1, -1.0},
    {-5, 3, -2.0},
};

TEST(ElementValues, ReferencePlusRawIsExactBeforeRounding) {
    // With factor 1.0 the result is the rounded sum itself, and EXPECT_EQ demands that exact
    // double rather than a near one.
    for (const ExactSumCase& c : exact_sum_cases)
        EXPECT_EQ(scaled_value(c.reference, c.raw, 1.0), c.sum) << c.reference << " + " << c.raw;
}

#ifdef __SIZEOF_INT128__
// Where the compiler has a 128-bit integer, its conversion is the reference for
// edge values of both operands combined.
TEST(ElementValues, ReferencePlusRawAgreesWithInt128) {
    const std::int64_t references[] = {INT64_MIN, INT64_MIN + 1, -(1ll << 53) - 1, -4096, -1, 0, 1, 2047, 2048,
                                       (1ll << 53) + 1, INT64_MAX - 2048, INT64_MAX - 1, INT64_MAX};
    const std::uint64_t raws[] = {0, 1, 2047, 2048, 2049, 4095, (1ull << 53) + 1, (1ull << 63) - 1, 1ull << 63,
                                  (1ull << 63) + 1, (1ull << 63) + 0x1801, UINT64_MAX - 4096, UINT64_MAX - 1,
                                  UINT64_MAX};
    for (const std::int64_t reference : references)
        for (const std::uint64_t raw : raws) {
            // __extension__ keeps pedantic builds from warning about this non-standard type.
            __extension__ using wide = __int128;
            // Every int64 + uint64 sum fits in 128 bits exactly, so this single conversion to
            // double is the one rounding expected.
            const double expected = static_cast<double>(static_cast<wide>(reference) + static_cast<wide>(raw));
            EXPECT_EQ(scaled_value(reference, raw, 1.0), expected) << reference << " + " << raw;
        }
}
#endif

// The layout of compressed rows turns increments into values by an integer sum
// where every sum fits 63 bits: it must give scaled_value's double to the bit,
// at the edges of that shortcut and past them.
TEST(ElementValues, IncrementValuesAreThoseOfScaledValue) {
    const std::uint64_t bases[] = {0, 1, 4095, (1ull << 53) + 1, (1ull << 61) - 1, 1ull << 61, (1ull << 62) - 1,
                                   (1ull << 63) + 5, UINT64_MAX - 1};
    const std::int64_t references[] = {INT64_MIN, -(1ll << 62), -(1ll << 61), -(1ll << 61) + 1, -(1ll << 53) - 1, -40,
                                       0, 3, (1ll << 61) - 1, 1ll << 61, (1ll << 62) - 1, INT64_MAX};
    const std::uint16_t widths[] = {1, 12, 53, 61, 62, 63};
    const std::int32_t scales[] = {0, 2, -3, 22, 30};
    for (const std::uint64_t base : bases)
        for (const std::int64_t reference : references)
            for (const std::uint16_t width : widths)
                for (const std::int32_t scale : scales) {
                    // Every combination of base, reference, width and scale is checked with the
                    // fifth argument false and the sixth, which allows missing values, true.
                    const CompressedNumbers numbers{base, reference, power_of_ten(scale), width, false, true};
                    const IncrementValues values(numbers);
                    // top is 2^width - 1, e.g. 4095 at width 12; the increments tried stop at top
                    // - 1.
                    const std::uint64_t top = all_ones(width);
                    for (const std::uint64_t increment : {std::uint64_t{0}, std::uint64_t{1}, top / 3, top - 1}) {
                        const double expected = numbers.value(increment);
                        // bit_cast compares bit patterns, so results such as 0.0 and -0.0, which
                        // == treats as equal, would count as different.
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(values(increment)), std::bit_cast<std::uint64_t>(expected))
                            << base << " + " << increment << " + " << reference << " at scale " << scale;
                    }
                }
}

// One increment marks a subset missing, unless R0 marks every subset or the
// element is never missing (class 31, associated fields).
TEST(ElementValues, TheMissingIncrementIsTheOneThatIsMissing) {
    for (const bool allowed : {true, false})
        for (const std::uint16_t width : {1, 7, 63}) {
            const CompressedNumbers numbers{10, 0, 1.0, width, false, allowed};
            // Whatever increment is marked, missing() must be true for it and false for each other
            // increment tried. With missing values not allowed, this holds only if no tried
            // increment matches, so missing() is false for all three.
            const std::uint64_t marked = numbers.missing_increment();
            for (const std::uint64_t increment : {std::uint64_t{0}, all_ones(width) - 1, all_ones(width)})
                EXPECT_EQ(numbers.missing(increment), increment == marked) << width << " " << allowed << " " << increment;
        }
    // With the fifth argument true, increment 0 already reads as missing.
    const CompressedNumbers all_missing{255, 0, 1.0, 3, true, true};
    EXPECT_TRUE(all_missing.missing(0));
}

std::optional<std::string> text_of(std::vector<std::uint8_t> octets) {
    // The text is prefilled so that each expected result shows the decoder replaces the text
    // rather than appending to it.
    std::string text = "left from the last text";
    if (!decode_ia5_text(octets, text)) return std::nullopt;
    return text;
}

TEST(Ia5Text, FillAndReplacement) {
    // Trailing spaces and trailing NULs are trimmed, while a leading space and an inner NUL are
    // kept.
    EXPECT_EQ(text_of({0x41, 0x42, 0x43, 0x20, 0x20}), "ABC");
    EXPECT_EQ(text_of({0x20, 0x41, 0x42}), " AB");
    EXPECT_EQ(text_of({0x41, 0x00}), "A");                    // trailing NUL fill
    EXPECT_EQ(text_of({0x41, 0x00, 0x42}), std::string("A\0B", 3));
    // An octet that is not plain ASCII, such as 0xC4 or a single 0xFF among other octets, becomes
    // '?'.
    EXPECT_EQ(text_of({0xC4, 0x41}), "?A");
    // Octets that are all 0xFF, or no octets at all, give no text, while two spaces give an empty
    // text that is present.
    EXPECT_EQ(text_of({0xFF, 0xFF, 0xFF}), std::nullopt);
    EXPECT_EQ(text_of({0xFF, 0x41}), "?A");
    EXPECT_EQ(text_of({}), std::nullopt);
    EXPECT_EQ(text_of({0x20, 0x20}), "");
}

TEST(ShortestDoubleText, DebugForm) {
    const std::pair<double, const char*> cases[] = {
        {273.15, "273.15"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e16, "1e16"},
        {1.5e-5, "1.5e-5"}, {-2.5e20, "-2.5e20"}, {0.0001, "0.0001"}, {123456789012345.0, "123456789012345.0"},
        {9999999999999998.0, "9999999999999998.0"}, {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"}, {1000.0, "1000.0"}, {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    // Fixed notation is used for 0.0001 and 9999999999999998 but exponents for 1.5e-5 and 1e16;
    // integral values keep ".0", and the special values print as inf, -inf and NaN.
    for (const auto& [value, text] : cases) EXPECT_EQ(shortest_double_text(value), text) << text;
}

}  // namespace
}  // namespace quorvel
