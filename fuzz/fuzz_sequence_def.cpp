// libFuzzer target: any valid UTF-8 text as a sequence.def (the file reader
// refuses invalid UTF-8 before parsing).
#include <cstdint>
#include <string_view>

#include "platform/utf8.hpp"
#include "tables/table_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quorvel::is_valid_utf8(text)) return 0;
    quorvel::TableSet tables;
    (void)quorvel::load_sequence_def_text(tables, text);
    return 0;
}
