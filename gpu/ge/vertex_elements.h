// Element conversions and skinning shared by the general and the fast vertex
// decoders. Both must give the same bytes, so both use these, and every file
// that includes this one builds with -ffp-contract=off: a fused multiply-add
// would round differently from the GE.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "gpu/ge/draw_records.h"
#include "gpu/ge/ge_colors.h"

namespace kelvane::gpu::vertex_elements {

using namespace ge_colors;

inline constexpr float kByteScale = 1.0f / 128.0f;
inline constexpr float kShortScale = 1.0f / 32768.0f;

// Element size of a 2-bit format: none, byte, half-word, word.
inline constexpr uint32_t element_size(uint32_t format) {
    constexpr uint32_t sizes[4] = {0, 1, 2, 4};
    return sizes[format & 3];
}

inline uint16_t read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Texture coordinates of format 1-3 from the bytes at p.
inline void read_texcoords(const uint8_t* p, uint32_t format, bool through, Vertex& v) {
    switch (format) {
    case 1:
        v.u = static_cast<float>(p[0]) * kByteScale;
        v.v = static_cast<float>(p[1]) * kByteScale;
        break;
    case 2: {
        const float scale = through ? 1.0f : kShortScale;
        v.u = static_cast<float>(read16(p)) * scale;
        v.v = static_cast<float>(read16(p + 2)) * scale;
        break;
    }
    case 3:
        v.u = std::bit_cast<float>(read32(p));
        v.v = std::bit_cast<float>(read32(p + 4));
        break;
    default:
        break;
    }
}

// The stored colour of format 4-7 at p, widened to RGBA8.
inline uint32_t read_color(const uint8_t* p, uint32_t format) {
    switch (format) {
    case 4:
        return color_565(read16(p));
    case 5:
        return color_5551(read16(p));
    case 6:
        return color_4444(read16(p));
    case 7:
        return read32(p);
    default:
        return 0xFFFFFFFFu;
    }
}

// A normal of format 1-3: signed bytes / 128, signed half-words / 32768 or
// floats, in every mode.
inline void read_normal(const uint8_t* p, uint32_t format, Vertex& v) {
    switch (format) {
    case 1:
        v.nx = static_cast<float>(static_cast<int8_t>(p[0])) * kByteScale;
        v.ny = static_cast<float>(static_cast<int8_t>(p[1])) * kByteScale;
        v.nz = static_cast<float>(static_cast<int8_t>(p[2])) * kByteScale;
        break;
    case 2:
        v.nx = static_cast<float>(static_cast<int16_t>(read16(p))) * kShortScale;
        v.ny = static_cast<float>(static_cast<int16_t>(read16(p + 2))) * kShortScale;
        v.nz = static_cast<float>(static_cast<int16_t>(read16(p + 4))) * kShortScale;
        break;
    case 3:
        v.nx = std::bit_cast<float>(read32(p));
        v.ny = std::bit_cast<float>(read32(p + 4));
        v.nz = std::bit_cast<float>(read32(p + 8));
        break;
    default:
        break;
    }
}

// A position of format 1-3. Through mode keeps integers unscaled, and its
// 16-bit depth is unsigned.
inline void read_position(const uint8_t* p, uint32_t format, bool through, Vertex& v) {
    switch (format) {
    case 1: {
        const float scale = through ? 1.0f : kByteScale;
        v.x = static_cast<float>(static_cast<int8_t>(p[0])) * scale;
        v.y = static_cast<float>(static_cast<int8_t>(p[1])) * scale;
        v.z = static_cast<float>(static_cast<int8_t>(p[2])) * scale;
        break;
    }
    case 2:
        if (through) {
            v.x = static_cast<float>(static_cast<int16_t>(read16(p)));
            v.y = static_cast<float>(static_cast<int16_t>(read16(p + 2)));
            v.z = static_cast<float>(read16(p + 4));
        } else {
            v.x = static_cast<float>(static_cast<int16_t>(read16(p))) * kShortScale;
            v.y = static_cast<float>(static_cast<int16_t>(read16(p + 2))) * kShortScale;
            v.z = static_cast<float>(static_cast<int16_t>(read16(p + 4))) * kShortScale;
        }
        break;
    case 3:
        v.x = std::bit_cast<float>(read32(p));
        v.y = std::bit_cast<float>(read32(p + 4));
        v.z = std::bit_cast<float>(read32(p + 8));
        break;
    default:
        break;
    }
}

// One weight of format 1-3.
inline float read_weight(const uint8_t* p, uint32_t format, uint32_t index) {
    switch (format) {
    case 1:
        return static_cast<float>(p[index]) * kByteScale;
    case 2:
        return static_cast<float>(read16(p + 2 * index)) * kShortScale;
    case 3:
        return std::bit_cast<float>(read32(p + 4 * index));
    default:
        return 0.0f;
    }
}

// Replaces position and normal by the sums over the non-zero weights of each
// weighted bone transform; a NaN weight counts as non-zero. Every product is
// rounded before it is added, grouped left to right. One out-of-line body
// serves both decoders: inlined twice, the compiler may order the operands
// of an addition differently, and which NaN an addition passes on depends on
// that order.
void skin(const float* weights, uint32_t weight_count, const float* bones, Vertex& v);

}  // namespace kelvane::gpu::vertex_elements
