// Copies to memory that is written once and read later, by another pass:
// stores that bypass the caches need not read each line from memory before
// writing it, which halves the traffic of a write-only pass over hundreds of
// megabytes. Processors without such stores get a plain copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVEL_STREAMING_STORES 1
#else
#define QUORVEL_STREAMING_STORES 0
#endif

namespace quorvel {

// Copies `octets` octets from `from` to `to`, bypassing the caches (where the
// processor can) for the 16-octet pieces of `to`; the octets before the first
// and after the last plainly.
inline void copy_streaming(void* to, const void* from, std::size_t octets) {
    if (octets == 0) return;  // an empty column may have no storage at all
#if QUORVEL_STREAMING_STORES
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16;
    if (octets >= head + 16) {
        std::memcpy(to, from, head);
        auto* out = reinterpret_cast<__m128i*>(static_cast<char*>(to) + head);
        const auto* in = reinterpret_cast<const __m128i*>(static_cast<const char*>(from) + head);
        const std::size_t pieces = (octets - head) / 16;
        for (std::size_t i = 0; i < pieces; ++i) _mm_stream_si128(out + i, _mm_loadu_si128(in + i));
        std::memcpy(out + pieces, in + pieces, (octets - head) % 16);
        return;
    }
#endif
    std::memcpy(to, from, octets);
}

// Streaming stores are not ordered with other stores: this one is called
// before what they wrote may be read on another thread.
inline void end_streaming() {
#if QUORVEL_STREAMING_STORES
    _mm_sfence();
#endif
}

}  // namespace quorvel
