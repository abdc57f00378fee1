// What section 4 holds after the last bit its descriptors read. A producer rounds
// the data up to whole octets (edition 3 to an even section length too) with zero
// bits; anything more is data no descriptor accounts for, which a reader passes
// over and a checker reports.
#pragma once

#include <cstddef>

#include "message/bufr_message.hpp"

namespace quorvel {

struct DataTail {
    std::size_t octets_after = 0;  // whole octets after the one holding the last bit read
    bool bits_set = false;         // a one somewhere after the last bit read
};

// The tail of `data` (section 4's data octets) after its first `bits_read` bits.
DataTail data_tail(Bytes data, std::size_t bits_read);

// A sink that keeps where the data ended is told how many bits the walk read.
template <class Sink>
void tell_data_end(Sink& sink, std::size_t bits_read) {
    if constexpr (requires { sink.data_end(std::size_t{0}); }) sink.data_end(bits_read);
}

}  // namespace quorvel
