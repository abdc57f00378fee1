#include <cstring>

#include "message/bufr_message.hpp"

namespace quorvel {

namespace {

constexpr std::size_t section0_length = 8;

BufrError truncated(std::uint8_t section, std::size_t offset) {
    return {error_kind::TruncatedSection{section, offset}};
}

std::uint32_t be24(Bytes b, std::size_t offset) {
    return (std::uint32_t{b[offset]} << 16) | (std::uint32_t{b[offset + 1]} << 8) | b[offset + 2];
}

std::uint16_t be16(Bytes b, std::size_t offset) {
    return static_cast<std::uint16_t>((b[offset] << 8) | b[offset + 1]);
}

bool has_text(Bytes b, std::size_t offset, const char (&text)[5]) {
    return std::memcmp(b.data() + offset, text, 4) == 0;
}

// Section 1 as edition 4 lays it out (octets 4 to 22 of section 1).
struct Edition4Section1 {
    static constexpr std::size_t fields_end = 30;          // octets of the message the fields reach
    static constexpr std::size_t flags = section0_length + 9;  // octet 10: section 2 present

    static Status copy(Bytes b, BufrMessage& m) {
        m.master_table_number = b[11];
        m.originating_centre = be16(b, 12);
        m.originating_subcentre = be16(b, 14);
        m.update_sequence_number = b[16];
        m.data_category = b[18];
        m.international_data_subcategory = b[19];
        m.local_data_subcategory = b[20];
        m.master_tables_version_number = b[21];
        m.local_tables_version_number = b[22];
        QV_ASSIGN(m.typical_year, read_u16(b, 23));
        m.typical_month = b[25];
        m.typical_day = b[26];
        m.typical_hour = b[27];
        m.typical_minute = b[28];
        m.typical_second = b[29];
        return {};
    }
};

// Section 1 as editions 2 and 3 lay it out: 17 octets of fields, single-octet
// sub-centre and centre, one data sub-category, year of century, no seconds.
struct Edition3Section1 {
    static constexpr std::size_t fields_end = 25;
    static constexpr std::size_t flags = section0_length + 7;  // octet 8: section 2 present

    static Status copy(Bytes b, BufrMessage& m) {
        m.master_table_number = b[11];
        m.originating_subcentre = b[12];
        m.originating_centre = b[13];
        m.update_sequence_number = b[14];
        m.data_category = b[16];
        m.local_data_subcategory = b[17];
        m.international_data_subcategory = 255;
        m.master_tables_version_number = b[18];
        m.local_tables_version_number = b[19];
        m.typical_year = year_from_year_of_century(b[20]);
        m.typical_month = b[21];
        m.typical_day = b[22];
        m.typical_hour = b[23];
        m.typical_minute = b[24];
        m.typical_second = 0;
        return {};
    }
};

// Section 2, when section 1 announces it: only its length is read.
Status read_section2(Bytes b, std::size_t start, BufrMessage& m) {
    if (!m.local_section_present) return {};
    QV_ASSIGN(m.section2_length, read_section_length(b, start, 2));
    if (start + m.section2_length > b.size()) return truncated(2, start);
    return {};
}

// Section 3: subsets, flags and the descriptors.
Status read_section3(Bytes b, std::size_t start, BufrMessage& m, OddDescriptorOctet odd) {
    QV_ASSIGN(m.section3_length, read_section_length(b, start, 3));
    if (start + m.section3_length > b.size() || m.section3_length < 7) return truncated(3, start);
    const std::size_t end = start + m.section3_length;
    QV_ASSIGN(m.number_of_subsets, read_u16(b, start + 4));
    // Some producers pad section 3 to an even length, as edition 3 required: a
    // last odd octet of zero is that padding. Any other odd area is an error,
    // unless the caller passes over such an octet.
    std::size_t descriptor_end = end;
    if ((m.section3_length - 7) % 2 != 0) {
        if (b[end - 1] != 0) {
            if (odd == OddDescriptorOctet::refuse) return BufrError{error_kind::OddDescriptorArea{}};
            m.passed_over_octet = end - 1;
        }
        descriptor_end = end - 1;
    }
    const std::uint8_t flags = b[start + 6];
    m.observed_data = (flags & 0x80) != 0;
    m.compressed_data = (flags & 0x40) != 0;
    m.unexpanded_descriptors.reserve((descriptor_end - start - 7) / 2);
    for (std::size_t p = start + 7; p < descriptor_end; p += 2)
        m.unexpanded_descriptors.push_back(unpack_descriptor(be16(b, p)));
    return {};
}

// Section 4 (where its data lies) and the terminator of section 5.
Status read_sections4_and_5(Bytes b, std::size_t start, BufrMessage& m) {
    QV_ASSIGN(m.section4_length, read_section_length(b, start, 4));
    if (start + m.section4_length > b.size()) return truncated(4, start);
    const std::size_t end4 = start + m.section4_length;
    m.section4_data_offset = start + 4;
    m.section4_data_length = m.section4_length >= 4 ? m.section4_length - 4 : 0;
    if (end4 + 4 > b.size()) return truncated(5, end4);
    if (!has_text(b, end4, "7777")) return BufrError{error_kind::BadTerminator{}};
    return {};
}

// Sections 1 to 5 of a message whose section 0 has been checked; the checks
// run in a fixed order and the first that fails decides the error.
template <class Section1>
Result<BufrMessage> parse_sections(Bytes b, std::uint8_t edition, OddDescriptorOctet odd) {
    const std::size_t length = b.size();
    if (length <= 10) return truncated(1, section0_length);

    BufrMessage m;
    m.total_length = length;
    m.edition = edition;
    m.section1_length = be24(b, 8);
    if (section0_length + m.section1_length > length) return truncated(1, section0_length);
    const std::size_t end1 = section0_length + m.section1_length;
    if (length < 18) return truncated(1, section0_length);

    // Any non-zero value of the flags octet announces section 2, not only bit 1.
    m.local_section_present = b[Section1::flags] != 0;
    if (length < 25) return truncated(0, 23);

    QV_TRY(read_section2(b, end1, m));
    const std::size_t start3 = end1 + m.section2_length;
    QV_TRY(read_section3(b, start3, m, odd));
    QV_TRY(read_sections4_and_5(b, start3 + m.section3_length, m));

    // The fixed fields reach their last octet whatever section 1 declares.
    if (length < Section1::fields_end) return truncated(1, section0_length);
    QV_TRY(Section1::copy(b, m));
    return m;
}

// Section 0: the marker, the total length and the edition.
Status check_section0(Bytes b) {
    if (b.size() <= 7) return BufrError{error_kind::MessageTooShort{}};
    if (!has_text(b, 0, "BUFR")) return BufrError{error_kind::MissingMarker{}};
    return {};
}

Status check_declared_length(Bytes b) {
    const std::size_t declared = be24(b, 4);
    if (declared != b.size()) return BufrError{error_kind::LengthMismatch{declared, b.size()}};
    return {};
}

}  // namespace

Result<std::uint32_t> read_section_length(Bytes buffer, std::size_t offset, std::uint8_t section) {
    if (offset > buffer.size() || buffer.size() - offset < 3) return truncated(section, offset);
    return be24(buffer, offset);
}

Result<std::uint16_t> read_u16(Bytes buffer, std::size_t offset) {
    if (offset > buffer.size() || buffer.size() - offset < 2) return truncated(0, offset);
    return be16(buffer, offset);
}

// ecCodes takes every year of century as a year of the 21st century (2000 + YY,
// so 100 gives 2100); the package does the same, so that both give one date.
std::uint16_t year_from_year_of_century(std::uint8_t year_of_century) {
    return static_cast<std::uint16_t>(2000 + year_of_century);
}

std::uint16_t typical_year_in_full(const BufrMessage& message) {
    if (message.typical_year >= 100) return message.typical_year;
    return year_from_year_of_century(static_cast<std::uint8_t>(message.typical_year));
}

Result<BufrMessage> parse_message(Bytes b) {
    QV_TRY(check_section0(b));
    if (b[7] != 4) return BufrError{error_kind::UnsupportedEdition{b[7]}};
    QV_TRY(check_declared_length(b));
    return parse_sections<Edition4Section1>(b, 4, OddDescriptorOctet::refuse);
}

Result<BufrMessage> parse_message_any_edition(Bytes b, OddDescriptorOctet odd) {
    QV_TRY(check_section0(b));
    const std::uint8_t edition = b[7];
    if (edition < 2 || edition > 4) return BufrError{error_kind::UnsupportedEdition{edition}};
    QV_TRY(check_declared_length(b));
    if (edition == 4) return parse_sections<Edition4Section1>(b, 4, odd);
    return parse_sections<Edition3Section1>(b, edition, odd);
}

}  // namespace quorvel
