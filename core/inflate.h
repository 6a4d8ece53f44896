// Decoding of raw DEFLATE streams (RFC 1951, no zlib or gzip wrapper) that
// lie in guest memory, into guest memory.
#pragma once

#include <cstdint>

namespace ambrel {

class GuestMemory;

struct RawDeflateResult {
    enum : uint8_t {
        // The stream's final block ended.
        kComplete = 0,
        // The capacity, or the end of guest memory at the destination, was reached.
        kOutputLimit = 1,
        // The stream is invalid, or an input byte lies outside guest memory.
        kInvalidInput = 2,
    };

    uint8_t status;
    // Decoded bytes stored at the destination.
    uint32_t bytes_written;
    // Input bits used, rounded up to whole bytes; input after the final block
    // is never read.
    uint32_t bytes_consumed;
};

// Decodes the stream that starts at src into at most capacity bytes from dst.
// The stream's length is not known: it is read until its final block ends or
// decoding fails. Every failure is a status; bytes written before it stay.
// Input and output go through the memory's fast and slow paths, so the write
// watch and the VRAM read trace see them like any other guest access.
RawDeflateResult inflate_raw_deflate(GuestMemory& memory, uint32_t dst, uint32_t capacity, uint32_t src);

}  // namespace ambrel
