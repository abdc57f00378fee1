// A CSV reader over text in memory: configurable delimiter and comment byte,
// double-quote quoting with doubled quotes, records ended by CR, LF or CRLF,
// no trimming, a strict field count, and UTF-8 fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/bufr_error.hpp"

namespace quorvel {

struct CsvSettings {
    char delimiter = ',';
    bool has_header = false;            // the first record is read and checked, never returned
    std::optional<char> comment;        // a record whose first byte is this is skipped to the next LF
};

// Where a record starts. `record` counts records from 0 (a header included, comments
// and empty lines not), `line` counts lines from 1, `byte` counts octets from 0.
struct CsvPosition {
    std::uint64_t record = 0;
    std::uint64_t line = 1;
    std::uint64_t byte = 0;
};

class CsvReader {
public:
    CsvReader(std::string_view text, CsvSettings settings);

    // Reads the next data record into `fields` (views valid until the next call).
    // Gives false at the end of the text.
    Result<bool> next(std::vector<std::string_view>& fields);

    // The position of the record last read.
    const CsvPosition& position() const { return record_position_; }

private:
    // A field's octets: in the text, or put together in record_.
    struct FieldSpan {
        bool owned;
        std::size_t begin;
        std::size_t end;
    };

    bool read_record();  // false at the end of the text
    void read_quoted_field();
    std::size_t find_field_end(std::size_t from) const;
    bool at_field_end(std::size_t i) const;
    std::string_view field_text(const FieldSpan& f) const {
        const char* base = f.owned ? record_.data() : text_.data();
        return {base + f.begin, f.end - f.begin};
    }
    Status check_record();
    void skip_to_line_feed();

    std::string_view text_;
    CsvSettings settings_;
    bool all_valid_utf8_ = false;
    std::size_t at_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t records_read_ = 0;
    std::optional<std::size_t> expected_fields_;
    CsvPosition record_position_;
    std::string record_;                 // fields that had to be put together
    std::vector<FieldSpan> fields_;
};

}  // namespace quorvel
