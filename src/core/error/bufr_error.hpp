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
// Free text, shown after the prefix "csv/table parse error: ".
struct Parse { std::string message; };
// A file-system failure, already rendered as "<description> (os error N)".
struct Io { std::string error; };
}  // namespace error_kind

using ErrorPayload = std::variant<
    error_kind::MessageTooShort, error_kind::MissingMarker, error_kind::UnsupportedEdition,
    error_kind::LengthMismatch, error_kind::TruncatedSection, error_kind::BadTerminator,
    error_kind::OddDescriptorArea, error_kind::SequenceNotFound,
    error_kind::IncompleteDelayedReplication, error_kind::UnsupportedReplication,
    error_kind::ElementNotFound, error_kind::Parse, error_kind::Io>;

struct BufrError {
    ErrorPayload payload;

    template <class Kind>
    bool is() const { return std::holds_alternative<Kind>(payload); }
};

// Shorthands used at the points of failure.
inline BufrError parse_error(std::string message) { return {error_kind::Parse{std::move(message)}}; }
inline BufrError io_error(std::string text) { return {error_kind::Io{std::move(text)}}; }

// The error's user-facing text, exactly as Python shows it.
std::string describe(const BufrError& error);

// Text form of a packed descriptor code: zero-filled to at least six digits.
std::string code_text(std::uint32_t code);

// Result of a fallible operation: a value or a BufrError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(BufrError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    BufrError& error() & { return std::get<1>(state_); }
    BufrError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, BufrError> state_;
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
