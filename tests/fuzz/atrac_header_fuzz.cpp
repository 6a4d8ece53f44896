// The AT3 header reader on arbitrary file starts: no read outside the bytes,
// and every accepted header describes a playable range.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "movie/atrac_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvane::audio::AtracHeader header;
    if (kelvane::audio::parse_atrac_header(std::span<const uint8_t>(data, size), header) != 0) return 0;
    const bool sane = header.end_sample >= 0 && header.block_align > 0 &&
                      (header.channels == 1 || header.channels == 2) && header.data_offset <= size &&
                      (header.loop_start < 0 || header.loop_end <= header.end_sample);
    if (!sane) std::abort();
    return 0;
}
