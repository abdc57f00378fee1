// Sections 0 to 5 of one BUFR message: framing and header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/bufr_error.hpp"

namespace quorvel {

using Bytes = std::span<const std::uint8_t>;

// The parsed header of one message. Offsets count from the "B" of "BUFR".
struct BufrMessage {
    std::size_t total_length = 0;
    std::uint8_t edition = 0;
    std::size_t section1_length = 0;
    std::uint8_t master_table_number = 0;
    std::uint16_t originating_centre = 0;
    std::uint16_t originating_subcentre = 0;
    std::uint8_t update_sequence_number = 0;
    bool local_section_present = false;
    std::uint8_t data_category = 0;
    std::uint8_t international_data_subcategory = 0;
    std::uint8_t local_data_subcategory = 0;
    std::uint8_t master_tables_version_number = 0;
    std::uint8_t local_tables_version_number = 0;
    std::uint16_t typical_year = 0;
    std::uint8_t typical_month = 0;
    std::uint8_t typical_day = 0;
    std::uint8_t typical_hour = 0;
    std::uint8_t typical_minute = 0;
    std::uint8_t typical_second = 0;
    std::size_t section2_length = 0;
    std::size_t section3_length = 0;
    std::uint16_t number_of_subsets = 0;
    bool observed_data = false;
    bool compressed_data = false;
    std::vector<std::uint32_t> unexpanded_descriptors;
    // Where a last odd octet of section 3 that is neither padding nor part of a
    // descriptor was passed over (OddDescriptorOctet::pass_over only).
    std::optional<std::size_t> passed_over_octet;
    std::size_t section4_length = 0;
    std::size_t section4_data_offset = 0;
    std::size_t section4_data_length = 0;
};

// Checks that `buffer` holds exactly one edition-4 message and copies its header.
Result<BufrMessage> parse_message(Bytes buffer);

// What to do with a section 3 whose descriptor area ends in one odd octet that
// is not zero padding. The specified reader refuses it; the package reads such
// a message (a few producers write a space there, and ecCodes reads them) and
// warns, when everything else is sound.
enum class OddDescriptorOctet { refuse, pass_over };

// The same for editions 2, 3 and 4. Editions 2 and 3 lay out section 1 in 17
// octets (single-octet centre and sub-centre, a year of century, no seconds);
// their international data sub-category is given as 255 (not present).
Result<BufrMessage> parse_message_any_edition(Bytes buffer, OddDescriptorOctet odd = OddDescriptorOctet::refuse);

// The year a year-of-century field (editions 2 and 3) stands for.
std::uint16_t year_from_year_of_century(std::uint8_t year_of_century);

// The message's typical year in full. Some edition 4 producers write a year of
// century into the four-digit field (ECMWF's 2015 tropical cyclone tracks say 15):
// a year below 100 is read as editions 2 and 3 read theirs.
std::uint16_t typical_year_in_full(const BufrMessage& message);

// Big-endian 24-bit section length at `offset`, or TruncatedSection for `section`.
Result<std::uint32_t> read_section_length(Bytes buffer, std::size_t offset, std::uint8_t section);

// Big-endian 16-bit field at `offset`, or TruncatedSection (section 0, offset).
Result<std::uint16_t> read_u16(Bytes buffer, std::size_t offset);

// Section 3 stores a descriptor in two octets: F in 2 bits, X in 6, Y in 8.
inline std::uint32_t unpack_descriptor(std::uint16_t v) {
    const std::uint32_t f = v >> 14;
    const std::uint32_t x = (v >> 8) & 0x3F;
    const std::uint32_t y = v & 0xFF;
    return f * 100000 + x * 1000 + y;
}

// One message found in a larger buffer: where it starts and its declared length.
struct MessageSlice {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Cuts a buffer into messages by "BUFR" markers and section 0 lengths, skipping
// whatever lies between them.
Result<std::vector<MessageSlice>> split_messages(Bytes buffer);

// The octets of a slice, as a view into `buffer`.
inline Bytes slice_bytes(Bytes buffer, const MessageSlice& slice) {
    return buffer.subspan(slice.offset, slice.length);
}

// Splits the buffer and parses every message, failing on the first bad one.
Result<std::vector<BufrMessage>> parse_all_messages(Bytes buffer);

}  // namespace quorvel
