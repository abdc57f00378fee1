// libFuzzer target: decode the first message of any buffer with a fixed table
// set: the bundled WMO BUFR4 v45 tables plus a few entries that reach the
// decoder's limits (a sequence that contains itself, a zero-width element).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/decoder.hpp"
#include "message/first_message.hpp"
#include "tables/table_set.hpp"

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR must name the source tree"
#endif

namespace {

quorvel::TableSet load_tables() {
    auto loaded = quorvel::TableSet::from_bufr4_45(std::string(QUORVEL_SOURCE_DIR) +
                                                   "/python/quorvel/tables/wmo_bufr4_v45");
    if (!loaded.ok()) std::abort();
    quorvel::TableSet tables = std::move(loaded).value();
    tables.insert_sequence({399999, {399999}});
    tables.insert_sequence({399998, {101000, 31001, 201129, 201000}});
    tables.insert_element({63255, "", "long", "zero width", "Numeric", 0, 0, 0});
    tables.insert_code_table(20003, {{0, "zero"}, {127, "missing"}});
    return tables;
}

const quorvel::TableSet& tables() {
    static const quorvel::TableSet set = load_tables();
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = quorvel::first_message(quorvel::Bytes(data, size));
    if (!first.ok()) return 0;
    auto values = quorvel::decode_message_values(first.value().message, tables(), first.value().section4);
    if (values.ok()) {
        std::size_t texts = 0;
        for (std::size_t i = 0; i < values.value().size(); ++i)
            texts += values.value().text_of(values.value()[i]) != nullptr;
        if (texts > values.value().size()) __builtin_trap();
    }
    return 0;
}
