/*
 * Builds a whole encoded message around already packed section 4 data. check_header first rejects
 * editions outside 2 to 4, centres too wide for one octet and descriptors too wide for two octets.
 * write_message then appends "BUFR", a placeholder total length and the edition, and writes
 * sections 1 to 4 through Octets. For each section, begin_section leaves a length to fill in and
 * end_section pads it and writes that length back. The total length is filled in last, after
 * "7777". carried_octets is the reading side: it cuts the octets write_message copies back
 * verbatim out of a parsed message.
 */
#include "writing/message_writer.hpp"

#include <string>

namespace quorvel {

namespace {

constexpr std::size_t section1_fields_edition4 = 22;  // octets of section 1 up to the typical second
constexpr std::size_t section1_fields_edition3 = 17;  // up to the typical minute (editions 2 and 3)
// 16777215, the largest number a 3-octet length field holds; both section and total lengths are
// checked against it.
constexpr std::size_t max_length = (std::size_t{1} << 24) - 1;

bool even_sections(std::uint8_t edition) { return edition < 4; }

// Appends big-endian integers; u8 keeps only the low 8 bits, so u16(0x1234) gives 0x12 0x34 and
// any higher bits of the argument are dropped.
class Octets {
public:
    std::vector<std::uint8_t> bytes;

    void u8(std::uint64_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
    void u16(std::uint64_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(std::uint64_t v) {
        u8(v >> 16);
        u16(v & 0xFFFF);
    }
    void append(std::span<const std::uint8_t> more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    // Starts a section: a length to fill in and, for sections 2 to 4, a reserved octet.
    std::size_t begin_section(bool reserved_octet) {
        // The start is the offset of the length octets themselves, so the length end_section
        // computes counts them and the reserved octet: an empty section 2 is 4 octets.
        const std::size_t start = bytes.size();
        u24(0);
        if (reserved_octet) u8(0);
        return start;
    }
    // Pads the section (editions 2 and 3: to an even length) and fills in its length.
    Status end_section(std::size_t start, std::uint8_t edition, std::uint8_t section) {
        // Padding comes before measuring so the length includes it: an edition 3 section of 17
        // octets gets one zero and says 18.
        if (even_sections(edition) && (bytes.size() - start) % 2 != 0) u8(0);
        const std::size_t length = bytes.size() - start;
        if (length > max_length)
            return parse_error("section " + std::to_string(section) + " would be " + std::to_string(length) +
                               " octets, more than its 3-octet length can say");
        bytes[start] = static_cast<std::uint8_t>(length >> 16);
        bytes[start + 1] = static_cast<std::uint8_t>(length >> 8);
        bytes[start + 2] = static_cast<std::uint8_t>(length);
        return {};
    }
};

std::uint8_t year_of_century(std::uint16_t year) {
    // The inverse of year_from_year_of_century (2000 + YY), so that a message read is written back.
    if (year >= 2000 && year <= 2255) return static_cast<std::uint8_t>(year - 2000);
    // Years 2000 to 2255 map to 0 to 255 (2100 gives 100); other years keep two digits, 1999
    // giving 99.
    return static_cast<std::uint8_t>(year % 100);
}

// The fields written, plus the 3 length octets, come to section1_fields_edition4 (19 + 3) or
// section1_fields_edition3 (14 + 3), the offsets carried_octets relies on.
void write_section1_fields(Octets& o, const BufrMessage& m) {
    const std::uint8_t section2_flag = m.local_section_present ? 0x80 : 0;
    o.u8(m.master_table_number);
    if (m.edition >= 4) {
        o.u16(m.originating_centre);
        o.u16(m.originating_subcentre);
        o.u8(m.update_sequence_number);
        o.u8(section2_flag);
        o.u8(m.data_category);
        o.u8(m.international_data_subcategory);
        o.u8(m.local_data_subcategory);
        o.u8(m.master_tables_version_number);
        o.u8(m.local_tables_version_number);
        o.u16(m.typical_year);
        o.u8(m.typical_month);
        o.u8(m.typical_day);
        o.u8(m.typical_hour);
        o.u8(m.typical_minute);
        o.u8(m.typical_second);
    } else {
        // One octet each, sub-centre first; check_header has already refused values above 255.
        o.u8(m.originating_subcentre);
        o.u8(m.originating_centre);
        o.u8(m.update_sequence_number);
        o.u8(section2_flag);
        o.u8(m.data_category);
        o.u8(m.local_data_subcategory);
        o.u8(m.master_tables_version_number);
        o.u8(m.local_tables_version_number);
        o.u8(year_of_century(m.typical_year));
        o.u8(m.typical_month);
        o.u8(m.typical_day);
        o.u8(m.typical_hour);
        o.u8(m.typical_minute);
    }
}

std::uint16_t pack_descriptor(std::uint32_t code) {
    // F takes 2 bits, X 6 and Y 8: 301011 gives 3, 1, 11 and packs to 0xC10B.
    const std::uint32_t f = code / 100000, x = code / 1000 % 100, y = code % 1000;
    return static_cast<std::uint16_t>((f << 14) | (x << 8) | y);
}

// Whether a header field holds a value its octets can say, for the fields editions 2 and 3 narrow.
Status check_header(const BufrMessage& m) {
    if (m.edition < 2 || m.edition > 4) return BufrError{error_kind::UnsupportedEdition{m.edition}};
    if (m.edition < 4 && (m.originating_centre > 255 || m.originating_subcentre > 255))
        return parse_error("edition " + std::to_string(m.edition) + " keeps centre and sub-centre in one octet; " +
                           std::to_string(m.originating_centre) + "/" + std::to_string(m.originating_subcentre) +
                           " do not fit");
    for (const std::uint32_t code : m.unexpanded_descriptors) {
        // The limits are the bit widths pack_descriptor gives F, X and Y; a larger part would
        // spill into its neighbour's bits.
        if (code / 100000 > 3 || code / 1000 % 100 > 63 || code % 1000 > 255)
            return invalid_descriptor(code);
    }
    return {};
}

}  // namespace

CarriedOctets carried_octets(const BufrMessage& m, Bytes message) {
    CarriedOctets carried;
    const std::size_t fields = m.edition >= 4 ? section1_fields_edition4 : section1_fields_edition3;
    // Section 0 is 8 octets, so section 1 starts at 8 and its local tail at 8 plus the fixed
    // fields.
    if (m.section1_length > fields) carried.section1_local = message.subspan(8 + fields, m.section1_length - fields);
    // A section 2 shorter than its own 4-octet header carries nothing.
    if (m.local_section_present && m.section2_length >= 4)
        carried.section2 = message.subspan(8 + m.section1_length + 4, m.section2_length - 4);
    return carried;
}

Result<std::uint16_t> subsets_for_section3(std::size_t subsets) {
    // Section 3 gives the count in two octets.
    if (subsets > UINT16_MAX)
        return parse_error(std::to_string(subsets) + " subsets are more than section 3 can say (65535)");
    return static_cast<std::uint16_t>(subsets);
}

Result<std::vector<std::uint8_t>> write_message(const BufrMessage& m, const CarriedOctets& carried,
                                                std::span<const std::uint8_t> data) {
    QV_TRY(check_header(m));
    Octets o;
    // 64 covers section 0, the fixed fields and the section headers; each descriptor takes 2
    // octets.
    o.bytes.reserve(64 + carried.section1_local.size() + carried.section2.size() +
                    2 * m.unexpanded_descriptors.size() + data.size());
    o.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("BUFR"), 4));
    o.u24(0);  // the total length, filled in at the end
    o.u8(m.edition);

    const std::size_t section1 = o.begin_section(false);
    write_section1_fields(o, m);
    o.append(carried.section1_local);
    QV_TRY(o.end_section(section1, m.edition, 1));

    // Present exactly when section 1's 0x80 flag was set from the same field.
    if (m.local_section_present) {
        const std::size_t section2 = o.begin_section(true);
        o.append(carried.section2);
        QV_TRY(o.end_section(section2, m.edition, 2));
    }

    const std::size_t section3 = o.begin_section(true);
    o.u16(m.number_of_subsets);
    o.u8((m.observed_data ? 0x80 : 0) | (m.compressed_data ? 0x40 : 0));
    for (const std::uint32_t code : m.unexpanded_descriptors) o.u16(pack_descriptor(code));
    QV_TRY(o.end_section(section3, m.edition, 3));

    const std::size_t section4 = o.begin_section(true);
    o.append(data);
    QV_TRY(o.end_section(section4, m.edition, 4));

    o.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("7777"), 4));
    const std::size_t total = o.bytes.size();
    // Measured after "7777", since the total covers every section and both end markers.
    if (total > max_length)
        return parse_error("the message would be " + std::to_string(total) + " octets, more than section 0 can say");
    o.bytes[4] = static_cast<std::uint8_t>(total >> 16);
    o.bytes[5] = static_cast<std::uint8_t>(total >> 8);
    o.bytes[6] = static_cast<std::uint8_t>(total);
    return std::move(o.bytes);
}

}  // namespace quorvel
