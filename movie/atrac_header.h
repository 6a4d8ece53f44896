// The RIFF/WAVE header of an ATRAC3 or ATRAC3plus file (AT3): codec, frame
// size, where the frames lie, and the skip, end and loop points in samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "movie/decoders.h"

namespace kelvane::audio {

struct AtracHeader {
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    uint32_t block_align = 0;
    std::vector<uint8_t> extradata;  // ATRAC3 only: the format block's bytes 18 to 31
    uint32_t file_size = 0;          // the RIFF chunk size + 8
    uint32_t data_offset = 0;        // the first byte of the data chunk's payload
    uint32_t data_size = 0;
    int32_t end_sample = 0;  // the last playable sample
    int32_t loop_start = -1;
    int32_t loop_end = -1;
    uint32_t skip = 0;  // samples at the start of the data that are not played
};

// Reads the header from the file's first bytes (at most 4096 are looked at;
// at least 12 are needed). 0 and `out` filled, or the library's error code:
// 0x80630006 not RIFF/WAVE, no fmt or data chunk, or no playable samples;
// 0x80630004 a format other than ATRAC; 0x80630008 a bad channel count or
// frame size; 0x80630011 a chunk before the data running past the bytes.
uint32_t parse_atrac_header(std::span<const uint8_t> bytes, AtracHeader& out);

}  // namespace kelvane::audio
