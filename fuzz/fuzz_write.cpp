// libFuzzer target: the first message of any buffer that decodes (any edition,
// the bundled WMO BUFR4 v45 tables) is written back from its values; what is
// written must read back to the same header and values. A message the writer
// cannot write back (values a reader accepts beyond their field, say) must end
// in the writer's error, never in a message that reads differently. It is also
// written with a subset plan kept from input to input, which must give the same
// octets or the same error. A compressed message's values are also written as the
// engine gives them, scaled values only, taken value by value and a column at a
// time: the same octets or the same error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "data/message_values.hpp"
#include "message/message_scanner.hpp"
#include "tables/table_set.hpp"
#include "writing/encoder.hpp"
#include "writing/message_writer.hpp"

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR must name the source tree"
#endif

namespace {

const quorvel::TableSet& tables() {
    static const quorvel::TableSet set = [] {
        auto loaded = quorvel::TableSet::from_bufr4_45(std::string(QUORVEL_SOURCE_DIR) +
                                                       "/python/quorvel/tables/wmo_bufr4_v45");
        if (!loaded.ok()) std::abort();
        return std::move(loaded).value();
    }();
    return set;
}

quorvel::Bytes data_of(quorvel::Bytes message, const quorvel::BufrMessage& m) {
    return message.subspan(m.section4_data_offset, m.section4_data_length);
}

bool same_values(const quorvel::DecodedValues& a, const quorvel::DecodedValues& b) {
    if (a.size() != b.size() || a.subsets() != b.subsets()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const quorvel::DecodedValue& x = a[i];
        const quorvel::DecodedValue& y = b[i];
        if (x.descriptor != y.descriptor || x.raw_value != y.raw_value) return false;
        if (x.raw_value && x.raw != y.raw) return false;  // a missing value's raw value says nothing
        const std::string* tx = a.text_of(x);
        const std::string* ty = b.text_of(y);
        if ((tx == nullptr) != (ty == nullptr) || (tx != nullptr && *tx != *ty)) return false;
    }
    return true;
}

// The values of a decoded message as the engine's rows give them: scaled values and
// texts, no raw values.
struct ScaledValues {
    quorvel::DecodedValuesSource source;

    std::size_t subsets() const { return source.subsets(); }
    std::size_t size(std::size_t subset) const { return source.size(subset); }
    void at(std::size_t subset, std::size_t i, quorvel::SourceValue& v) const {
        source.at(subset, i, v);
        v.raw.reset();
    }
    std::optional<std::int64_t> new_reference(std::size_t subset, std::size_t k) const {
        return source.new_reference(subset, k);
    }
};

// ScaledValues that also give their numbers a column at a time.
struct ScaledColumns : ScaledValues {
    struct Column {
        const ScaledColumns* values;
        std::size_t i;
        bool descriptors_are(std::uint32_t d) const {
            quorvel::SourceValue v;
            for (std::size_t s = 0; s < values->subsets(); ++s) {
                values->at(s, i, v);
                if (v.descriptor != d) return false;
            }
            return true;
        }
        double value(std::size_t s) const {
            quorvel::SourceValue v;
            values->at(s, i, v);
            return v.value.value_or(std::nan(""));
        }
    };
    Column column(std::size_t i) const { return {this, i}; }
};

// A compressed message written from ScaledValues and from ScaledColumns: the same octets or error.
void columns_write_as_values(const quorvel::BufrMessage& header, const quorvel::DecodedValues& values) {
    if (!header.compressed_data) return;
    for (std::size_t s = 1; s < values.subsets(); ++s)  // columns are given for subsets of one size
        if (quorvel::DecodedValuesSource(values).size(s) != quorvel::DecodedValuesSource(values).size(0)) return;
    const quorvel::DataDescription description = quorvel::data_description(header);
    const ScaledValues one_by_one{quorvel::DecodedValuesSource(values)};
    const ScaledColumns by_columns{{quorvel::DecodedValuesSource(values)}};
    auto a = quorvel::encode_section4(description, tables(), one_by_one);
    auto b = quorvel::encode_section4(description, tables(), by_columns);
    if (a.ok() != b.ok()) __builtin_trap();
    if (a.ok() && a.value() != b.value()) __builtin_trap();
    if (!a.ok() && quorvel::describe(a.error()) != quorvel::describe(b.error())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvel::Bytes buffer(data, size);
    const auto found = quorvel::scan_messages(buffer);
    if (found.empty() || found[0].frame_error) return 0;
    const quorvel::Bytes message = buffer.subspan(found[0].offset, found[0].length);
    auto header = quorvel::parse_message_any_edition(message, quorvel::OddDescriptorOctet::pass_over);
    if (!header.ok()) return 0;
    auto values = quorvel::decode_message_values(header.value(), tables(), data_of(message, header.value()));
    if (!values.ok()) return 0;
    columns_write_as_values(header.value(), values.value());
    quorvel::ElementLookup elements;
    auto written = quorvel::write_bufr_message(header.value(), quorvel::carried_octets(header.value(), message),
                                               tables(), quorvel::DecodedValuesSource(values.value()), elements);
    static quorvel::SubsetPlan plan;
    auto planned = quorvel::write_bufr_message(header.value(), quorvel::carried_octets(header.value(), message),
                                               tables(), quorvel::DecodedValuesSource(values.value()), elements, &plan);
    if (written.ok() != planned.ok()) __builtin_trap();
    if (written.ok() && written.value() != planned.value()) __builtin_trap();
    if (!written.ok() && quorvel::describe(written.error()) != quorvel::describe(planned.error())) __builtin_trap();
    if (!written.ok()) {
        (void)quorvel::describe(written.error());
        return 0;
    }
    auto reread = quorvel::parse_message_any_edition(written.value());
    if (!reread.ok()) __builtin_trap();
    auto again = quorvel::decode_message_values(reread.value(), tables(), data_of(written.value(), reread.value()));
    if (!again.ok()) __builtin_trap();
    if (!same_values(values.value(), again.value())) __builtin_trap();
    if (reread.value().unexpanded_descriptors != header.value().unexpanded_descriptors) __builtin_trap();
    return 0;
}
