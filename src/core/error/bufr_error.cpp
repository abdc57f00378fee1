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
            [](const Parse& e) { return "csv/table parse error: " + e.message; },
            [](const Io& e) { return "io error: " + e.error; },
        },
        error.payload);
}

}  // namespace quorvel
