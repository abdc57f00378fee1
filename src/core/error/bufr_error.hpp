// The one error type of the core. Every fallible operation returns its result
// or a BufrError; nothing below the Python boundary throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

namespace error_kind {
struct MessageTooShort {};
struct MissingMarker {};
struct UnsupportedEdition { std::uint8_t edition; };
struct LengthMismatch { std::size_t declared; std::size_t actual; };
struct TruncatedSection { std::uint8_t section; std::size_t offset; };
struct BadTerminator {};
struct OddDescriptorArea {};
struct SequenceNotFound { std::uint32_t code; };
struct IncompleteDelayedReplication { std::uint32_t code; };
struct UnsupportedReplication { std::uint32_t code; };
struct ElementNotFound { std::uint32_t code; };

// Faults of section 4 and of descriptor structure. Each is shown after the
// prefix "csv/table parse error: ", like Parse, since that is how callers have
// always seen them; the kinds let the core and its tests tell them apart.
struct NotEnoughBits { std::size_t position; std::uint16_t width; std::size_t available; };
struct ReadTooWide { std::uint16_t width; };  // more bits than one 64-bit read holds
struct UnsupportedOperator { std::uint32_t code; };
struct InvalidDescriptor { std::uint32_t code; };  // F is 0..3
struct BitmapOutsideHistory {};
struct VaryingReplicationFactors {};  // compressed data: subsets repeat a group differently
// Compressed data: a 2 03 YYY new reference with nonzero increments.
struct VaryingNewReference { std::uint32_t element; std::uint64_t increment_width; };

// A value the writer cannot write where the walk puts it: a value outside what
// its width, scale and reference hold, a text longer than its field, values that
// do not follow the descriptors, compressed columns that cannot be compressed.
// Subset and position count from 1; the caller names the message.
struct Unwritable {
    std::size_t subset;
    std::size_t position;
    std::uint32_t descriptor;
    std::string problem;  // names the value and what would fit
};

// The bounds that keep one call finite, each with the bound that was passed.
struct ValuesLimitExceeded { std::size_t limit; };
struct StepsLimitExceeded { std::uint64_t limit; };
struct ExpansionLimitExceeded { std::size_t limit; };
// Which walk over a descriptor list went deeper than the nesting limit.
enum class DescriptorPass { expansion, decode, compressed_decode, encode, compressed_encode };
struct NestingLimitExceeded { DescriptorPass pass; };

// Free text, shown after the prefix "csv/table parse error: ".
struct Parse { std::string message; };
// A file-system failure, already rendered as "<description> (os error N)".
struct Io { std::string error; };
// The package's engine found no tables for a message; the text says which it looked for.
struct NoTables { std::string message; };
}  // namespace error_kind

using ErrorPayload = std::variant<
    error_kind::MessageTooShort, error_kind::MissingMarker, error_kind::UnsupportedEdition,
    error_kind::LengthMismatch, error_kind::TruncatedSection, error_kind::BadTerminator,
    error_kind::OddDescriptorArea, error_kind::SequenceNotFound,
    error_kind::IncompleteDelayedReplication, error_kind::UnsupportedReplication,
    error_kind::ElementNotFound, error_kind::NotEnoughBits, error_kind::ReadTooWide,
    error_kind::UnsupportedOperator, error_kind::InvalidDescriptor, error_kind::BitmapOutsideHistory,
    error_kind::VaryingReplicationFactors, error_kind::VaryingNewReference,
    error_kind::ValuesLimitExceeded, error_kind::StepsLimitExceeded, error_kind::ExpansionLimitExceeded,
    error_kind::NestingLimitExceeded, error_kind::Unwritable, error_kind::Parse, error_kind::Io, error_kind::NoTables>;

struct BufrError {
    ErrorPayload payload;

    template <class Kind>
    bool is() const { return std::holds_alternative<Kind>(payload); }
};

// Shorthands used at the points of failure.
inline BufrError parse_error(std::string message) { return {error_kind::Parse{std::move(message)}}; }
inline BufrError io_error(std::string text) { return {error_kind::Io{std::move(text)}}; }
inline BufrError no_tables(std::string text) { return {error_kind::NoTables{std::move(text)}}; }

inline BufrError not_enough_bits(std::size_t position, std::uint16_t width, std::size_t available) {
    return {error_kind::NotEnoughBits{position, width, available}};
}
inline BufrError read_too_wide(std::uint16_t width) { return {error_kind::ReadTooWide{width}}; }
inline BufrError unsupported_operator(std::uint32_t code) { return {error_kind::UnsupportedOperator{code}}; }
inline BufrError invalid_descriptor(std::uint32_t code) { return {error_kind::InvalidDescriptor{code}}; }
inline BufrError bitmap_outside_history() { return {error_kind::BitmapOutsideHistory{}}; }
inline BufrError varying_replication_factors() { return {error_kind::VaryingReplicationFactors{}}; }
inline BufrError varying_new_reference(std::uint32_t element, std::uint64_t increment_width) {
    return {error_kind::VaryingNewReference{element, increment_width}};
}
inline BufrError values_limit_exceeded(std::size_t limit) { return {error_kind::ValuesLimitExceeded{limit}}; }
inline BufrError steps_limit_exceeded(std::uint64_t limit) { return {error_kind::StepsLimitExceeded{limit}}; }
inline BufrError expansion_limit_exceeded(std::size_t limit) { return {error_kind::ExpansionLimitExceeded{limit}}; }
inline BufrError nesting_limit_exceeded(error_kind::DescriptorPass pass) {
    return {error_kind::NestingLimitExceeded{pass}};
}

inline BufrError unwritable(std::size_t subset, std::size_t position, std::uint32_t descriptor, std::string problem) {
    return {error_kind::Unwritable{subset, position, descriptor, std::move(problem)}};
}

// The error's user-facing text, exactly as _quorvel shows it.
std::string describe(const BufrError& error);

// The error's text as the package's engine gives it (read_values, read_bufr, the
// command line). The engine reads editions 2, 3 and 4, and a fault of a message's
// data is no fault of a table: where describe() says "only edition 4 is
// implemented" or puts "csv/table parse error: " before such a fault, this says
// what happened. Every other text is describe()'s.
std::string describe_in_package(const BufrError& error);

// Text form of a packed descriptor code: zero-filled to at least six digits.
std::string code_text(std::uint32_t code);

// Result of a fallible operation: a value or a BufrError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(BufrError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    BufrError& error() & { return *error_; }
    BufrError&& error() && { return std::move(*error_); }

private:
    // Two optionals rather than a variant: a Result of a plain value is destroyed
    // by a test of the error's flag, inline. A variant is destroyed by an
    // out-of-line call, which every value read paid.
    std::optional<T> value_;
    std::optional<BufrError> error_;
};

// Result of a fallible operation that yields nothing.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(BufrError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    BufrError& error() & { return *error_; }
    BufrError&& error() && { return std::move(*error_); }

private:
    std::optional<BufrError> error_;
};

}  // namespace quorvel

// Return the error of a failed Result or Status from the enclosing function.
#define QV_TRY(expr)                                   \
    do {                                               \
        auto&& qv_try_result_ = (expr);                \
        if (!qv_try_result_.ok())                      \
            return std::move(qv_try_result_).error();  \
    } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
#define QV_ASSIGN_IMPL(tmp, lhs, expr)         \
    auto tmp = (expr);                         \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = std::move(tmp).value()

// `QV_ASSIGN(auto x, f());` declares x from a successful Result or returns its error.
#define QV_ASSIGN(lhs, expr) QV_ASSIGN_IMPL(QV_CONCAT(qv_assign_, __LINE__), lhs, expr)
