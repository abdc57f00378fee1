/*
 * Turns each BufrError kind into user-facing text. data_fault_text words the faults of section 4
 * and descriptor structure; describe puts those behind the table-parse prefix and words every
 * other kind itself, while describe_in_package gives data faults without that prefix and rewords
 * the edition and short-data errors, falling back to describe for the rest. Each visit uses a set
 * of lambdas merged by Overloaded, with a catch-all.
 */
#include "error/bufr_error.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace quorvel {

// Zero-fills to six digits so F, X and Y line up: 1001 gives "001001"; codes of seven or more
// digits are left as they are.
std::string code_text(std::uint32_t code) {
    std::string digits = std::to_string(code);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return digits;
}

namespace {

// Overloaded merges the lambdas into one callable for std::visit; the deduction guide lets it be
// built from the lambdas alone.
template <class... Fs>
struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Decode faults and table parse failures share one prefix.
std::string parse_text(const std::string& message) { return "csv/table parse error: " + message; }

// Names the walk in the nesting error; the final return covers a pass value outside the
// enumerators, which the switch does not handle.
std::string pass_name(error_kind::DescriptorPass pass) {
    switch (pass) {
        case error_kind::DescriptorPass::expansion: return "sequence expansion";
        case error_kind::DescriptorPass::decode: return "descriptor decode";
        case error_kind::DescriptorPass::compressed_decode: return "compressed descriptor decode";
        case error_kind::DescriptorPass::encode: return "descriptor encode";
        case error_kind::DescriptorPass::compressed_encode: return "compressed descriptor encode";
    }
    return "descriptor walk";
}

// The faults of section 4 and of descriptor structure, without a prefix; nullopt
// for every other kind.
std::optional<std::string> data_fault_text(const BufrError& error) {
    using namespace error_kind;
    using std::to_string;
    using Text = std::optional<std::string>;
    // The last lambda takes every kind not listed and gives nullopt, so describe and
    // describe_in_package can tell a data fault from any other kind.
    return std::visit(
        Overloaded{
            [](const NotEnoughBits& e) -> Text {
                // Position 100, width 12, available 104 gives "... at bit 100 for width 12 (104
                // bits available)".
                return "not enough bits while reading section 4 at bit " + to_string(e.position) + " for width " +
                       to_string(e.width) + " (" + to_string(e.available) + " bits available)";
            },
            [](const ReadTooWide& e) -> Text { return "cannot read " + to_string(e.width) + " bits into u64"; },
            [](const UnsupportedOperator& e) -> Text { return "operator " + code_text(e.code) + " is not supported"; },
            [](const InvalidDescriptor& e) -> Text { return "invalid descriptor " + code_text(e.code); },
            [](const BitmapOutsideHistory&) -> Text { return "bitmap reference is outside descriptor history"; },
            [](const VaryingReplicationFactors&) -> Text {
                return "compressed delayed replication with varying factors is not implemented";
            },
            [](const VaryingNewReference& e) -> Text {
                return "new reference value for " + code_text(e.element) + " differs between subsets (" +
                       to_string(e.increment_width) + "-bit increments); compressed reference values must be equal";
            },
            [](const ValuesLimitExceeded& e) -> Text {
                return "decoding produced more than " + to_string(e.limit) + " values";
            },
            [](const StepsLimitExceeded& e) -> Text {
                return "decoding walked more than " + to_string(e.limit) +
                       " descriptors, more than section 4 can hold data for; the message repeats a group without end";
            },
            [](const ExpansionLimitExceeded& e) -> Text {
                return "descriptor expansion exceeded " + to_string(e.limit) + " codes";
            },
            [](const NestingLimitExceeded& e) -> Text { return pass_name(e.pass) + " exceeded recursion depth"; },
            [](const auto&) -> Text { return std::nullopt; },
        },
        error.payload);
}

}  // namespace

// Data faults are checked first and returned with the prefix; only when data_fault_text gives
// nullopt does the second visit run.
std::string describe(const BufrError& error) {
    using namespace error_kind;
    using std::to_string;
    // _quorvel has always shown these after the prefix of table parse errors.
    if (auto fault = data_fault_text(error)) return parse_text(*fault);
    // The catch-all is reached by no kind, since each data fault has already returned above; it
    // only keeps the visitor complete over the variant.
    return std::visit(
        Overloaded{
            [](const MessageTooShort&) { return std::string("message is too short to be BUFR"); },
            [](const MissingMarker&) { return std::string("missing BUFR marker"); },
            [](const UnsupportedEdition& e) {
                return "unsupported BUFR edition " + to_string(e.edition) +
                       "; only edition 4 is implemented";
            },
            [](const LengthMismatch& e) {
                return "declared length " + to_string(e.declared) +
                       " does not match buffer length " + to_string(e.actual);
            },
            [](const TruncatedSection& e) {
                return "section " + to_string(e.section) + " at offset " + to_string(e.offset) +
                       " is truncated";
            },
            [](const BadTerminator&) { return std::string("section 5 terminator is not 7777"); },
            [](const OddDescriptorArea&) {
                return std::string("section 3 descriptor area has odd byte count");
            },
            [](const SequenceNotFound& e) {
                return "descriptor " + code_text(e.code) + " was not found in Table D";
            },
            [](const IncompleteDelayedReplication& e) {
                return "delayed replication descriptor " + code_text(e.code) +
                       " is missing its replication factor or replicated descriptors";
            },
            [](const UnsupportedReplication& e) {
                return "unsupported replication descriptor " + code_text(e.code);
            },
            [](const ElementNotFound& e) {
                return "descriptor " + code_text(e.code) + " was not found in Table B";
            },
            [](const Unwritable& e) {
                // Subset 2, value 7 of descriptor 12101 gives "cannot write subset 2, value 7
                // (descriptor 012101): " followed by the problem text unchanged.
                return "cannot write subset " + to_string(e.subset) + ", value " + to_string(e.position) +
                       " (descriptor " + code_text(e.descriptor) + "): " + e.problem;
            },
            [](const Parse& e) { return parse_text(e.message); },
            [](const Io& e) { return "io error: " + e.error; },
            [](const NoTables& e) { return e.message; },
            [](const auto&) { return std::string(); },  // the faults of data_fault_text()
        },
        error.payload);
}

std::string describe_in_package(const BufrError& error) {
    using std::to_string;
    // These two checks must come before data_fault_text, which would otherwise word NotEnoughBits
    // its own way; UnsupportedEdition would get describe's edition-4 text.
    if (const auto* e = std::get_if<error_kind::UnsupportedEdition>(&error.payload))
        return "unsupported BUFR edition " + to_string(e->edition) + " (editions 2, 3 and 4 are read)";
    if (const auto* e = std::get_if<error_kind::NotEnoughBits>(&error.payload))
        return "section 4 ends before the data its descriptors call for: " + to_string(e->width) +
               " bits wanted at bit " + to_string(e->position) + ", " + to_string(e->available) +
               " bits in section 4";
    // Other data faults come without the prefix describe would add.
    if (auto fault = data_fault_text(error)) return *fault;
    // Every remaining kind shares describe's text.
    return describe(error);
}

}  // namespace quorvel
