// libFuzzer target: any text as an element.table.
#include <cstdint>
#include <string_view>

#include "tables/table_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::TableSet tables;
    (void)quorvel::load_element_table_text(tables, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
