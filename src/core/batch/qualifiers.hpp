// The qualifiers in force at each value: which earlier value of its subset says
// at what height, over what time, at what level or as what statistic it was
// measured. Worked out on the engine's threads, only when a caller asks.
//
// The one rule for how long a qualifier holds (everything below follows it):
//   * A qualifier is a value of one of the elements a QualifierKind lists. It
//     holds for itself and every value after it in its subset, until
//       - a value of the same kind replaces it (0 07 007 replaces 0 07 002:
//         both say the height of a level),
//       - a missing value of the same element cancels it (templates cancel a
//         sensor height this way once the values it qualifies are over; a
//         missing value of another element of the kind leaves it be), or
//       - the subset ends.
//   * Time periods (0 04 023..0 04 026, 0 04 086) come alone or in pairs: two
//     of them in consecutive values (nothing between, not even a replication
//     factor or the beginning or end of a replication) give a period from the first to the second, such as -12 h to 0 h
//     before a maximum temperature. The first is then the time_period and the
//     second the time_end; a lone one is the time_period with no time_end.
//   * A qualifier given in a replicated group ends with the replication:
//     after its last repetition the qualifiers in force are again those in
//     force before its first (the pressure of a sounding's last level does not
//     hold for what follows the levels; the sensor height given before a group
//     of precipitation amounts holds again after it). Within the replication a
//     qualifier carries from one repetition to the next until replaced, as
//     anywhere else. The walk marks where each replication begins and ends
//     (ValueColumns::replication_marks); without marks, replications end nothing.
//   * Only element values count: associated fields and texts neither qualify
//     nor break a pair.
//   * A marker operator (2 22 000 quality information, 2 23 000 substituted
//     values, 2 24 000 first-order statistics, ...) ends every qualifier: what
//     follows it is data about values given before, which a bitmap names, not
//     values of the levels or periods just before it. Qualifiers given after
//     the marker (0 08 023 before 2 24 255 statistics) hold as anywhere else.
//   * The rule runs over the rows a decode kept: one that keeps only some
//     labels may find two time periods in a row that had values between them,
//     and one of Table B values only sees no marker, so the package asks for
//     context only of decodes that keep every value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "batch/batch_result.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

enum class QualifierKind : std::uint8_t {
    sensor_height,                   // 0 07 032 (above ground or deck)
    sensor_height_above_water,       // 0 07 033: given beside 0 07 032 at sea, so not the same kind
    time_period,                     // 0 04 023..0 04 026, 0 04 086: alone, or the start of a pair
    time_end,                        // the end of a pair of time periods
    pressure,                        // 0 07 004
    height,                          // 0 07 002, 0 07 007, 0 07 009, 0 07 010
    // Class 08 significances, each element its own kind: their code and flag tables differ.
    vertical_sounding_significance,  // 0 08 001
    extended_vertical_significance,  // 0 08 042
    surface_vertical_significance,   // 0 08 002
    statistics,                      // 0 08 023 first-order statistics
    time_significance,               // 0 08 021
};
inline constexpr std::size_t qualifier_kinds = 11;

// The kind whose values `code` gives, if it is a qualifier (time_period for
// every time period element: which of a pair a value is depends on its place).
std::optional<QualifierKind> qualifier_kind(std::uint32_t code);

inline constexpr std::int64_t no_qualifier = -1;

// The qualifiers in force as one subset's values go by, each as the row that
// gave it (no_qualifier for none).
class QualifiersInForce {
public:
    void begin_subset() {
        end_all();
        saved_.clear();
    }
    // A replication begins: what is in force now is in force again when it ends.
    void begin_replication() {
        saved_.push_back({rows_, descriptors_});
        last_was_lone_time_ = false;  // a pair of time periods has nothing between
    }
    // The replication begun last ends (one that began in another subset ends nothing).
    void end_replication();
    // The next value of the subset, at `row`: its descriptor, kind, and whether it is missing.
    void see(std::int64_t row, std::uint32_t descriptor, ValueKind kind, bool missing);
    std::int64_t row_of(QualifierKind kind) const { return rows_[static_cast<std::size_t>(kind)]; }

private:
    void end_all();
    void set(QualifierKind kind, std::int64_t row, std::uint32_t descriptor) {
        rows_[static_cast<std::size_t>(kind)] = row;
        descriptors_[static_cast<std::size_t>(kind)] = descriptor;
    }
    void cancel(QualifierKind kind) { set(kind, no_qualifier, 0); }
    bool given_by(QualifierKind kind, std::uint32_t descriptor) const {
        return rows_[static_cast<std::size_t>(kind)] != no_qualifier &&
               descriptors_[static_cast<std::size_t>(kind)] == descriptor;
    }

    std::array<std::int64_t, qualifier_kinds> rows_{};
    std::array<std::uint32_t, qualifier_kinds> descriptors_{};  // the element of each qualifier in force
    struct Saved {
        std::array<std::int64_t, qualifier_kinds> rows;
        std::array<std::uint32_t, qualifier_kinds> descriptors;
    };
    std::vector<Saved> saved_;  // in force where each open replication began, innermost last
    bool last_was_lone_time_ = false;  // the element value just seen began a time period
};

// Per qualifier kind, per row of the batch: how many rows before it the
// qualifier in force there is (0: the row itself), or no_qualifier. Kind k's
// rows are context[k * rows + row]. Counted back rather than as row numbers, so
// that they stay true for any part of the rows cut at subsets; a subset holds
// at most max_decoded_values values, so they fit 32 bits.
LargeArray<std::int32_t> context_rows(const BatchResult& batch, unsigned threads);

}  // namespace quorvel
