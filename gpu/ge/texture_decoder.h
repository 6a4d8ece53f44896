// Turns a GE texture in guest memory into RGBA8 texels, at once or through a
// snapshot decoded on another thread, and computes the key under which a
// decoded texture is cached.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/ge/draw_records.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

// 0 for the block formats.
uint32_t bits_per_texel(TextureFormat format);
// The four CLUT formats.
bool indexed(TextureFormat format);

// What a later decode needs of one texture, copied from guest memory.
struct TextureSnapshot {
    TextureState state;
    uint32_t row_bytes = 0;
    std::vector<uint8_t> texels;
    std::vector<uint8_t> clut;
};

// Decodes level 0 into width x height RGBA8 words, rows exactly `width`
// long; texels that cannot be read are 0xFF000000. False (and, for a size
// outside 1..1024, `out` untouched) when the texture cannot be decoded.
bool decode_texture(const ambrel::GuestMemory& memory, const TextureState& state,
                    std::vector<uint32_t>& out);
// Copies texels and CLUT; false when the texture cannot be snapshotted (the
// block formats, or bytes without one contiguous host range).
bool snapshot_texture(const ambrel::GuestMemory& memory, const TextureState& state,
                      TextureSnapshot& snapshot);
// Decodes a snapshot on any thread; unswizzles its texels in place.
bool decode_snapshot(TextureSnapshot& snapshot, std::vector<uint32_t>& out);

// The content key of level 0, valid within one run.
uint64_t texture_key(const ambrel::GuestMemory& memory, const TextureState& state);
// The guest bytes of level 0.
uint64_t texture_bytes(const TextureState& state);
// The state with level `level` (1 to 7) in place of level 0.
TextureState texture_level(const TextureState& state, uint32_t level);
// The levels a mipmapping filter samples; 1 without mipmapping.
uint32_t sampled_level_count(const TextureState& state);
// Null when the level can be used, else why not, worded to follow
// "level <n>".
const char* mip_level_problem(const ambrel::GuestMemory& memory, const TextureState& state,
                              uint32_t level);
// About 16 x log2(x), in the GE's 1/16 level steps.
int32_t ge_log16(float x);

// The process-wide switches, read from the environment on first use
// (VESK_NO_FAST_TEXTURE_DECODE, VESK_CHECK_TEXTURE_DECODE,
// VESK_SAMPLED_TEXTURE_KEYS, VESK_NO_BUFFER_REUSE); tests may change them.
struct TextureDecodeSwitches {
    bool no_fast = false;
    bool check = false;
    bool sampled_keys = false;
    bool no_buffer_reuse = false;
};
TextureDecodeSwitches& texture_decode_switches();

// The counters of the decode check.
struct TextureDecodeCheck {
    uint64_t compared = 0;
    uint64_t differed = 0;
};
TextureDecodeCheck& texture_decode_check();

}  // namespace kelvane::gpu
