// Finding messages in a buffer: every "BUFR" marker and the frame section 0
// declares after it, with whatever lies between messages skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "message/bufr_message.hpp"

namespace quorvel {

// A "BUFR" marker found in a buffer: a message frame, or a frame that cannot be
// one (then `frame_error` says why and `length` may be 0).
struct FoundMessage {
    std::size_t source = 0;  // index of the buffer, for a caller that scans several
    std::size_t offset = 0;  // of the "B" in the buffer
    std::size_t length = 0;  // declared total length
    std::uint8_t edition = 0;
    std::optional<BufrError> frame_error;
};

// What a frame must be, and what happens after one that is not.
enum class ScanMode : std::uint8_t {
    // A frame needs its 8 octets of section 0 and a declared length, not 0, that
    // stays inside the buffer; the first frame that fails is the last one found.
    strict,
    // A frame also needs a declared length of 8 or more and to end in "7777"; a
    // frame that fails is reported and the scan goes on after its marker, so one
    // bad frame never hides the messages after it.
    tolerant,
};

// Goes through a buffer frame after frame. After a good frame the scan goes on
// at its end, so a marker inside a message is never taken for another message.
class MessageScanner {
public:
    MessageScanner(Bytes buffer, ScanMode mode) : buffer_(buffer), mode_(mode) {}

    // The next frame, or nothing when no marker is left (or, in strict mode,
    // after a frame that failed).
    std::optional<FoundMessage> next();

private:
    std::optional<BufrError> frame_error(std::size_t marker, std::size_t declared) const;

    Bytes buffer_;
    ScanMode mode_;
    std::size_t start_ = 0;
    bool stopped_ = false;
};

// Every frame of a buffer in tolerant mode, each with `source` as its buffer's index.
std::vector<FoundMessage> scan_messages(Bytes buffer, std::size_t source = 0);

}  // namespace quorvel
