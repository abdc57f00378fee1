// libFuzzer target: any valid UTF-8 text as one code table file.
#include <cstdint>
#include <string_view>

#include "platform/utf8.hpp"
#include "tables/table_set.hpp"
#include "tables/text_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quorvel::is_valid_utf8(text)) return 0;
    (void)quorvel::parse_code_table_text(text);
    (void)quorvel::parse_code(text);
    (void)quorvel::quoted_form(text);
    return 0;
}
