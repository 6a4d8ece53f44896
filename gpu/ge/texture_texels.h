// What the texture decoders and the texture key share: texel rows, CLUT
// entries and the block decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "gpu/ge/ge_colors.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu::texels {

inline constexpr uint32_t kBlack = 0xFF000000u;
inline constexpr uint32_t kMaxSize = 1024;
inline constexpr uint32_t kClutEntries = 512;

inline bool valid_size(const TextureState& state) {
    return state.width >= 1 && state.width <= kMaxSize && state.height >= 1 && state.height <= kMaxSize;
}

// The bytes of one texel row in guest memory, truncating.
uint32_t row_bytes(const TextureState& state);

// A 16- or 32-bit texel or CLUT value of direct format 0-3 as RGBA8.
inline uint32_t direct_color(uint32_t format, uint32_t value) {
    switch (format) {
    case 0:
        return ge_colors::color_565(value & 0xFFFF);
    case 1:
        return ge_colors::color_5551(value & 0xFFFF);
    case 2:
        return ge_colors::color_4444(value & 0xFFFF);
    default:
        return value;
    }
}

// The fields of the CLUT mode, each masked to its register width, so an
// entry number always stays below 512.
struct ClutMode {
    uint32_t shift;
    uint32_t mask;
    uint32_t start;
    uint32_t format;

    explicit ClutMode(const TextureState& state)
        : shift(state.clut_shift & 0x1F),
          mask(state.clut_mask & 0xFF),
          start((state.clut_start & 0x1F) << 4),
          format(state.clut_format & 3) {}

    uint32_t entry(uint32_t index) const { return ((index >> shift) & mask) | start; }
    uint32_t entry_bytes() const { return format == 3 ? 4 : 2; }
    // The bits of (index >> shift) AND mask that an index of `bits` bits can
    // set: every entry the texture can reach is start OR a subset of them.
    uint32_t reachable_bits(uint32_t bits) const {
        const uint32_t largest = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        return mask & (largest >> shift);
    }
    // Calls f(entry) for every reachable entry, each once, in a fixed order.
    template <typename F>
    void for_each_entry(uint32_t bits, F&& f) const {
        const uint32_t reach = reachable_bits(bits) & ~start;
        for (uint32_t subset = reach;; subset = (subset - 1) & reach) {
            f(subset | start);
            if (subset == 0) {
                break;
            }
        }
    }
};

// The DXT1/3/5 decoder; false when a block lies outside guest memory, with
// the blocks before it decoded.
bool decode_blocks(const ambrel::GuestMemory& memory, const TextureState& state,
                   std::vector<uint32_t>& out);

}  // namespace kelvane::gpu::texels
