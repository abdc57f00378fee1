#include "error/bufr_error.hpp"

#include <string>
#include <type_traits>

namespace quorvel {

std::string code_text(std::uint32_t code) {
    std::string digits = std::to_string(code);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return digits;
}

namespace {

template <class... Fs>
struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Decode faults and table parse failures share one prefix.
std::string parse_text(const std::string& message) { return "csv/table parse error: " + message; }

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

}  // namespace

std::string describe(const BufrError& error) {
    using namespace error_kind;
    using std::to_string;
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
            [](const NotEnoughBits& e) {
                return parse_text("not enough bits while reading section 4 at bit " + to_string(e.position) +
                                  " for width " + to_string(e.width) + " (" + to_string(e.available) +
                                  " bits available)");
            },
            [](const ReadTooWide& e) { return parse_text("cannot read " + to_string(e.width) + " bits into u64"); },
            [](const UnsupportedOperator& e) {
                return parse_text("operator " + code_text(e.code) + " is not supported");
            },
            [](const InvalidDescriptor& e) { return parse_text("invalid descriptor " + code_text(e.code)); },
            [](const BitmapOutsideHistory&) { return parse_text("bitmap reference is outside descriptor history"); },
            [](const VaryingReplicationFactors&) {
                return parse_text("compressed delayed replication with varying factors is not implemented");
            },
            [](const VaryingNewReference& e) {
                return parse_text("new reference value for " + code_text(e.element) + " differs between subsets (" +
                                  to_string(e.increment_width) +
                                  "-bit increments); compressed reference values must be equal");
            },
            [](const ValuesLimitExceeded& e) {
                return parse_text("decoding produced more than " + to_string(e.limit) + " values");
            },
            [](const StepsLimitExceeded& e) {
                return parse_text("decoding walked more than " + to_string(e.limit) +
                                  " descriptors, more than section 4 can hold data for; the message repeats a "
                                  "group without end");
            },
            [](const ExpansionLimitExceeded& e) {
                return parse_text("descriptor expansion exceeded " + to_string(e.limit) + " codes");
            },
            [](const NestingLimitExceeded& e) { return parse_text(pass_name(e.pass) + " exceeded recursion depth"); },
            [](const Unwritable& e) {
                return "cannot write subset " + to_string(e.subset) + ", value " + to_string(e.position) +
                       " (descriptor " + code_text(e.descriptor) + "): " + e.problem;
            },
            [](const Parse& e) { return parse_text(e.message); },
            [](const Io& e) { return "io error: " + e.error; },
            [](const NoTables& e) { return e.message; },
        },
        error.payload);
}

}  // namespace quorvel
