// DXT1, DXT3 and DXT5 in the GE's block layout: colour indices first, then
// the two colours, then (DXT3, DXT5) the alpha data.
#include <array>
#include <cstring>

#include "core/guest_memory.h"
#include "gpu/ge/texture_texels.h"

namespace kelvane::gpu::texels {

namespace {

struct Channels {
    uint32_t r, g, b;
};

// Block colours keep red in the high bits, the opposite of the 5650 texels.
Channels block_color(uint16_t v) {
    return {ge_colors::expand5((v >> 11) & 0x1F), ge_colors::expand6((v >> 5) & 0x3F),
            ge_colors::expand5(v & 0x1F)};
}

uint32_t opaque(const Channels& c) { return ge_colors::rgba(c.r, c.g, c.b, 0xFF); }

// Four RGB palette entries with alpha 255; the three-colour mode of DXT1
// makes the last one transparent black.
std::array<uint32_t, 4> block_palette(const uint8_t* block, bool three_colour_allowed) {
    uint16_t c0, c1;
    std::memcpy(&c0, block + 4, 2);
    std::memcpy(&c1, block + 6, 2);
    const Channels p0 = block_color(c0);
    const Channels p1 = block_color(c1);
    if (three_colour_allowed && c0 <= c1) {
        return {opaque(p0), opaque(p1), opaque({(p0.r + p1.r) / 2, (p0.g + p1.g) / 2, (p0.b + p1.b) / 2}),
                0x00000000u};
    }
    return {opaque(p0), opaque(p1),
            opaque({(2 * p0.r + p1.r) / 3, (2 * p0.g + p1.g) / 3, (2 * p0.b + p1.b) / 3}),
            opaque({(p0.r + 2 * p1.r) / 3, (p0.g + 2 * p1.g) / 3, (p0.b + 2 * p1.b) / 3})};
}

std::array<uint8_t, 8> dxt5_alphas(uint32_t a0, uint32_t a1) {
    std::array<uint8_t, 8> alpha{};
    alpha[0] = static_cast<uint8_t>(a0);
    alpha[1] = static_cast<uint8_t>(a1);
    if (a0 > a1) {
        for (uint32_t i = 2; i < 8; ++i) {
            alpha[i] = static_cast<uint8_t>(((8 - i) * a0 + (i - 1) * a1) / 7);
        }
    } else {
        for (uint32_t i = 2; i < 6; ++i) {
            alpha[i] = static_cast<uint8_t>(((6 - i) * a0 + (i - 1) * a1) / 5);
        }
        alpha[6] = 0;
        alpha[7] = 255;
    }
    return alpha;
}

// The 16 texels of one block, row by row.
std::array<uint32_t, 16> decode_block(TextureFormat format, const uint8_t* block) {
    const std::array<uint32_t, 4> palette = block_palette(block, format == TextureFormat::dxt1);
    std::array<uint32_t, 16> texels{};
    for (uint32_t row = 0; row < 4; ++row) {
        for (uint32_t column = 0; column < 4; ++column) {
            texels[row * 4 + column] = palette[(block[row] >> (2 * column)) & 3];
        }
    }
    if (format == TextureFormat::dxt3) {
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t row = k / 4, column = k % 4;
            const uint8_t pair = block[8 + 2 * row + column / 2];
            const uint32_t nibble = (column & 1) != 0 ? pair >> 4 : pair & 0xF;
            texels[k] = (texels[k] & 0x00FFFFFFu) | ((nibble * 17) << 24);
        }
    } else if (format == TextureFormat::dxt5) {
        const std::array<uint8_t, 8> alpha = dxt5_alphas(block[14], block[15]);
        uint64_t indices = 0;
        std::memcpy(&indices, block + 8, 6);
        for (uint32_t k = 0; k < 16; ++k) {
            texels[k] = (texels[k] & 0x00FFFFFFu) | (uint32_t{alpha[(indices >> (3 * k)) & 7]} << 24);
        }
    }
    return texels;
}

}  // namespace

bool decode_blocks(const ambrel::GuestMemory& memory, const TextureState& state, std::vector<uint32_t>& out) {
    const uint32_t block_size = state.format == TextureFormat::dxt1 ? 8 : 16;
    const uint32_t across = (state.width + 3u) / 4;
    const uint32_t down = (state.height + 3u) / 4;
    // One host range for the whole texture where guest memory has one; else
    // block by block, each checked before it is read.
    const uint8_t* whole = memory.raw_pointer(state.address, uint64_t{across} * down * block_size);
    uint8_t copy[16];
    for (uint32_t by = 0; by < down; ++by) {
        for (uint32_t bx = 0; bx < across; ++bx) {
            const uint32_t offset = (by * across + bx) * block_size;
            const uint8_t* block = whole != nullptr ? whole + offset : copy;
            if (whole == nullptr) {
                const uint32_t address = state.address + offset;
                if (!memory.contains(address, block_size)) {
                    return false;
                }
                memory.copy_out(address, std::span<uint8_t>(copy, block_size));
            }
            const std::array<uint32_t, 16> texels = decode_block(state.format, block);
            for (uint32_t row = 0; row < 4 && by * 4 + row < state.height; ++row) {
                for (uint32_t column = 0; column < 4 && bx * 4 + column < state.width; ++column) {
                    out[uint64_t{by * 4 + row} * state.width + bx * 4 + column] = texels[row * 4 + column];
                }
            }
        }
    }
    return true;
}

}  // namespace kelvane::gpu::texels
