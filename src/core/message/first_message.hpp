// The message the decode entry functions work on: the first one a buffer holds.
#pragma once

#include "message/bufr_message.hpp"

namespace quorvel {

struct FirstMessage {
    BufrMessage message;
    Bytes section4;  // the data of section 4, a view into the caller's buffer
};

// Every frame of the buffer is checked, not only the first; later messages are
// never parsed.
Result<FirstMessage> first_message(Bytes buffer);

}  // namespace quorvel
