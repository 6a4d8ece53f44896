// The RIFF/WAVE header of an ATRAC3 or ATRAC3plus file (AT3): codec, frame
// size, where the frames lie, and the skip, end and loop points in samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "movie/decoders.h"

namespace kelvane::audio {

// The library's error codes.
namespace atrac_error {
inline constexpr uint32_t no_data = 0x80630001;
inline constexpr uint32_t no_free_slot = 0x80630003;
inline constexpr uint32_t unknown_format = 0x80630004;
inline constexpr uint32_t bad_id = 0x80630005;
inline constexpr uint32_t bad_file = 0x80630006;
inline constexpr uint32_t bad_parameters = 0x80630008;
inline constexpr uint32_t no_context = 0x80630010;
inline constexpr uint32_t bad_size = 0x80630011;
inline constexpr uint32_t bad_sample = 0x80630015;
inline constexpr uint32_t no_loop = 0x80630021;
inline constexpr uint32_t no_second_buffer = 0x80630022;
inline constexpr uint32_t all_decoded = 0x80630024;
}  // namespace atrac_error

// The header looks at no more than this many bytes of the file.
inline constexpr uint32_t atrac_header_limit = 4096;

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
