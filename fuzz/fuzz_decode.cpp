// libFuzzer target: decode the first message of any buffer with a fixed table
// set: the bundled WMO BUFR4 v45 tables plus a few entries that reach the
// decoder's limits (a sequence that contains itself, a zero-width element).
// It is also decoded with alike subsets read as planned, the plan kept from
// input to input, which must give the walk's values or its error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/decoded_value.hpp"
#include "data/decoder.hpp"
#include "data/replay.hpp"
#include "batch/column_sink.hpp"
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

// Both sinks must see the same values: as many, with the same subset
// boundaries, one boundary per subset, in order; and every text a record names exists.
void check_sinks_agree(const quorvel::FirstMessage& first) {
    const quorvel::DataDescription description = quorvel::data_description(first.message);
    quorvel::DecodedValuesSink records(tables());
    const bool records_ok = quorvel::decode_section4(description, tables(), first.section4, records).ok();
    quorvel::ValueColumns columns;
    quorvel::ValueColumnsSink column_sink(columns);
    column_sink.next_message(tables());
    const bool columns_ok = quorvel::decode_section4(description, tables(), first.section4, column_sink).ok();
    if (records_ok != columns_ok) __builtin_trap();
    if (!records_ok) return;
    const quorvel::DecodedValues& values = records.values;
    if (values.size() != columns.size()) __builtin_trap();
    if (values.subset_starts.size() != description.subsets) __builtin_trap();
    if (columns.subset_starts.size() != description.subsets) __builtin_trap();
    for (std::size_t s = 0; s < description.subsets; ++s) {
        if (values.subset_starts[s] != columns.subset_starts[s]) __builtin_trap();
        if (values.subset_starts[s] > values.size()) __builtin_trap();
        if (s > 0 && values.subset_starts[s] < values.subset_starts[s - 1]) __builtin_trap();
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const quorvel::DecodedValue& v = values[i];
        if (v.raw_text != quorvel::DecodedValue::no_text && v.raw_text >= values.texts.size()) __builtin_trap();
        if (v.descriptor != columns.descriptor[i]) __builtin_trap();
    }
}

bool same_values(const quorvel::DecodedValues& a, const quorvel::DecodedValues& b) {
    if (a.size() != b.size() || a.subset_starts != b.subset_starts) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const quorvel::DecodedValue& x = a[i];
        const quorvel::DecodedValue& y = b[i];
        if (x.descriptor != y.descriptor || x.name != y.name || x.raw != y.raw || x.raw_meaning != y.raw_meaning)
            return false;
        // Bit for bit: NaN never comes out, and the same sum must be made the same way.
        if (x.raw_value.has_value() != y.raw_value.has_value() ||
            (x.raw_value && std::memcmp(&*x.raw_value, &*y.raw_value, sizeof(double)) != 0))
            return false;
        const std::string* tx = a.text_of(x);
        const std::string* ty = b.text_of(y);
        if ((tx == nullptr) != (ty == nullptr) || (tx != nullptr && *tx != *ty)) return false;
    }
    return true;
}

void check_replay_agrees(const quorvel::FirstMessage& first) {
    static quorvel::DecodePlan plan;
    const quorvel::DataDescription description = quorvel::data_description(first.message);
    quorvel::DecodedValuesSink walked(tables()), replayed(tables());
    quorvel::Status walk = quorvel::decode_section4(description, tables(), first.section4, walked);
    quorvel::ElementLookup elements;
    quorvel::Status replay =
        quorvel::decode_section4_replaying(description, tables(), first.section4, replayed, elements, plan);
    if (walk.ok() != replay.ok()) __builtin_trap();
    if (!walk.ok() && quorvel::describe(walk.error()) != quorvel::describe(replay.error())) __builtin_trap();
    if (walk.ok() && !same_values(walked.values, replayed.values)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = quorvel::first_message(quorvel::Bytes(data, size));
    if (!first.ok()) return 0;
    check_sinks_agree(first.value());
    check_replay_agrees(first.value());
    return 0;
}
