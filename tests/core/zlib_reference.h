// zlib's raw inflate as the reference of the guest-memory DEFLATE decoder,
// shared by its tests and its fuzz target.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace ambrel::zlib_reference {

struct ZlibInflate {
    int code;
    std::vector<uint8_t> out;
    size_t consumed;
    bool needs_input;
    bool output_full;
};

// Inflates a raw stream into at most limit bytes; throws when zlib cannot start.
inline ZlibInflate zlib_inflate(std::span<const uint8_t> stream, size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        throw std::runtime_error("inflateInit2 failed");
    }
    // One byte more than the limit, so that zlib never sees a null output pointer.
    ZlibInflate result{Z_OK, std::vector<uint8_t>(limit + 1), 0, false, false};
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = result.out.data();
    z.avail_out = static_cast<uInt>(limit);
    do {
        result.code = inflate(&z, Z_NO_FLUSH);
    } while (result.code == Z_OK && z.avail_in != 0 && z.avail_out != 0);
    result.out.resize(z.total_out);
    result.consumed = z.total_in;
    const bool stopped = result.code == Z_STREAM_END || result.code == Z_DATA_ERROR;
    result.needs_input = !stopped && z.avail_in == 0 && z.avail_out != 0;
    result.output_full = !stopped && z.avail_out == 0;
    inflateEnd(&z);
    return result;
}

}  // namespace ambrel::zlib_reference
