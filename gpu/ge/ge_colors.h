// The GE's 16-bit colour layouts widened to RGBA8 (red in the low byte), as
// vertex colours, texels and CLUT entries all use them.
#pragma once

#include <cstdint>

namespace kelvane::gpu::ge_colors {

// 5- and 6-bit channels widen by value x 255 / (2^n - 1) with the remainder
// dropped, 4-bit channels by value x 17.
inline uint32_t expand5(uint32_t v) { return v * 255 / 31; }
inline uint32_t expand6(uint32_t v) { return v * 255 / 63; }
inline uint32_t expand4(uint32_t v) { return v * 17; }

inline uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

inline uint32_t color_565(uint32_t v) {
    return rgba(expand5(v & 0x1F), expand6((v >> 5) & 0x3F), expand5((v >> 11) & 0x1F), 255);
}
inline uint32_t color_5551(uint32_t v) {
    return rgba(expand5(v & 0x1F), expand5((v >> 5) & 0x1F), expand5((v >> 10) & 0x1F),
                (v & 0x8000) != 0 ? 255 : 0);
}
inline uint32_t color_4444(uint32_t v) {
    return rgba(expand4(v & 0xF), expand4((v >> 4) & 0xF), expand4((v >> 8) & 0xF),
                expand4((v >> 12) & 0xF));
}

}  // namespace kelvane::gpu::ge_colors
