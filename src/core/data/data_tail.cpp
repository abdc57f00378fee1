/*
 * Measures what follows the last bit read in section 4: the octets wholly after it, and whether
 * any bit is set there or in the unread low bits of the last partly read octet.
 */
#include "data/data_tail.hpp"

#include <algorithm>

namespace quorvel {

DataTail data_tail(Bytes data, std::size_t bits_read) {
    DataTail tail;
    const std::size_t octets_read = std::min((bits_read + 7) / 8, data.size());
    tail.octets_after = data.size() - octets_read;
    const unsigned bits_in_last = static_cast<unsigned>(bits_read % 8);
    if (bits_in_last != 0 && octets_read > 0) {
        // E.g. 13 bits read: octets_read 2, bits_in_last 5, mask 0b111 on octet 1.
        const unsigned unread_mask = (1u << (8 - bits_in_last)) - 1;
        tail.bits_set = (data[octets_read - 1] & unread_mask) != 0;
    }
    tail.bits_set = tail.bits_set || std::any_of(data.begin() + static_cast<std::ptrdiff_t>(octets_read), data.end(),
                                                 [](std::uint8_t octet) { return octet != 0; });
    return tail;
}

}  // namespace quorvel
