// libFuzzer target: split any buffer into messages and parse each slice.
#include <cstddef>
#include <cstdint>
#include <span>

#include "message/bufr_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvel::Bytes buffer(data, size);
    auto slices = quorvel::split_messages(buffer);
    // A buffer that does not split is not an error here; only the whole-buffer parse below still
    // runs.
    if (slices.ok()) {
        for (const auto& slice : slices.value()) {
            auto message = quorvel::parse_message(quorvel::slice_bytes(buffer, slice));
            if (message.ok()) {
                const auto& m = message.value();
                // Invariants later stages rely on.
                if (m.section4_data_offset + m.section4_data_length > m.total_length) __builtin_trap();
                // Section 3 has seven octets before its descriptors, which take two octets each,
                // so a 13-octet section holds (13 - 7) / 2 = 3.
                if (m.unexpanded_descriptors.size() != (m.section3_length - 7) / 2) __builtin_trap();
            }
        }
    }
    (void)quorvel::parse_message(buffer);
    return 0;
}
