/*
 * Maps VFPU register numbers to slots of the flat vfpr array, tabulates those slots at compile
 * time, and moves operands between the array and plain float buffers. A source goes from vfpr into
 * a buffer and then through an S or T prefix word. A result goes back through the D prefix, which
 * masks and saturates lanes and then resets the pending prefixes, so sources have to be read
 * before that store. Matrix buffers keep a stride of four floats per vector whatever the size. The
 * dot products work on such buffers, in a mode shared by the whole process.
 */
#include "core/vfpu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/allegrex_context.h"
#include "core/vfpu_dot.h"

namespace ambrel {

namespace {

// Start lane of a vector or matrix register of size n (2 and 4 share a rule).
constexpr uint32_t start_lane(uint32_t r, uint32_t n) {
    if (n == 1) {
        return (r >> 5) & 3;
    }
    // Bit 6 moves a three-lane register by one lane, but a two- or four-lane one by two.
    if (n == 3) {
        return (r >> 6) & 1;
    }
    return (r >> 5) & 2;
}

// Bits 2-4 pick a block of 16 floats and bits 0-1 a vector in it; for n above 1, bit 5 swaps the
// roles of vector and lane. With r = 0x24 and n = 4 the lanes are 16, 20, 24, 28. With r = 0x41
// and n = 4 they start at lane 2 and wrap: 6, 7, 4, 5.
constexpr uint32_t vector_index(uint32_t r, uint32_t n, uint32_t i) {
    const uint32_t m = (r >> 2) & 7;
    const uint32_t c = r & 3;
    if (n == 1) {
        return m * 16 + c * 4 + ((r >> 5) & 3);
    }
    const uint32_t lane = (start_lane(r, n) + i) & 3;
    if ((r >> 5) & 1) {
        return m * 16 + lane * 4 + c;
    }
    return m * 16 + c * 4 + lane;
}

constexpr uint32_t matrix_index(uint32_t r, uint32_t n, uint32_t k, uint32_t j) {
    const uint32_t m = (r >> 2) & 7;
    const uint32_t c = r & 3;
    if (n == 1) {
        return m * 16 + c * 4 + ((r >> 5) & 3);
    }
    // Vectors wrap within the block as lanes do, so a register starting at vector 3 continues at
    // vector 0.
    const uint32_t vector = (c + k) & 3;
    const uint32_t element = (start_lane(r, n) + j) & 3;
    if ((r >> 5) & 1) {
        return m * 16 + element * 4 + vector;
    }
    return m * 16 + vector * 4 + element;
}

constexpr VfpuLaneTables make_lane_tables() {
    VfpuLaneTables tables{};
    for (uint32_t n = 1; n <= 4; ++n) {
        for (uint32_t r = 0; r < 128; ++r) {
            for (uint32_t i = 0; i < n; ++i) {
                tables.vector[n - 1][r][i] = static_cast<uint8_t>(vector_index(r, n, i));
                for (uint32_t j = 0; j < n; ++j) {
                    tables.matrix[n - 1][r][4 * i + j] = static_cast<uint8_t>(matrix_index(r, n, i, j));
                }
            }
        }
    }
    return tables;
}


// n lanes, at most 4.
float dot_truncating(const float* a, const float* b, uint32_t n) {
    switch (n) {
    case 0: return 0.0f;
    case 1: return vfpu_dot::dot_truncating<1>(a, b);
    case 2: return vfpu_dot::dot_truncating<2>(a, b);
    case 3: return vfpu_dot::dot_truncating<3>(a, b);
    default: return vfpu_dot::dot_truncating<4>(a, b);
    }
}

}  // namespace

// constinit guarantees that the table exists before any dynamic initializer runs, so start-up code
// can use it too.
constinit const VfpuLaneTables kVfpuLanes = make_lane_tables();

uint32_t vfpu_vector_index(uint32_t r, uint32_t n, uint32_t i) { return vector_index(r, n, i); }

uint32_t vfpu_matrix_index(uint32_t r, uint32_t n, uint32_t k, uint32_t j) { return matrix_index(r, n, k, j); }

void vfpu_apply_prefix_word(float* values, uint32_t n, uint32_t word) {
    n = std::min(n, 4u);
    if (n == 0 || word == kVfpuPrefixReset) {
        return;
    }
    // A swizzle may read a lane that this loop has already overwritten, so the inputs come from a
    // copy.
    float in[4] = {};
    std::copy(values, values + n, in);
    for (uint32_t i = 0; i < n; ++i) {
        values[i] = vfpu_prefix_lane(word, in, n, i);
    }
}

float vfpu_saturate(float x, uint32_t mode) {
    // Only the low two bits count, so callers can pass a shifted D word unmasked. A NaN fails the
    // first comparison and takes the lower bound, so the operand order matters.
    switch (mode & 3) {
    case 1:
        x = x > 0.0f ? x : 0.0f;
        return x < 1.0f ? x : 1.0f;
    case 3:
        x = x > -1.0f ? x : -1.0f;
        return x < 1.0f ? x : 1.0f;
    default:
        return x;
    }
}

void AllegrexContext::read_vfpu_vector(float* out, uint32_t r, uint32_t n) const {
    n = std::min(n, 4u);
    // The table lookup indexes by n - 1, so zero has to leave before it. Lanes of out from n up
    // stay as they were.
    if (n == 0) {
        return;
    }
    const uint8_t* lanes = vfpu_vector_lanes(r, n);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = vfpr[lanes[i]];
    }
}

void AllegrexContext::write_vfpu_vector(const float* in, uint32_t r, uint32_t n) {
    n = std::min(n, 4u);
    if (n == 0) {
        return;
    }
    const uint8_t* lanes = vfpu_vector_lanes(r, n);
    for (uint32_t i = 0; i < n; ++i) {
        vfpr[lanes[i]] = in[i];
    }
}

void AllegrexContext::read_vfpu_matrix(float* out, uint32_t r, uint32_t n) const {
    n = std::min(n, 4u);
    if (n == 0) {
        return;
    }
    const uint8_t* lanes = vfpu_matrix_lanes(r, n);
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t j = 0; j < n; ++j) {
            out[4 * k + j] = vfpr[lanes[4 * k + j]];
        }
    }
}

void AllegrexContext::write_vfpu_matrix(const float* in, uint32_t r, uint32_t n) {
    n = std::min(n, 4u);
    if (n == 0) {
        return;
    }
    const uint8_t* lanes = vfpu_matrix_lanes(r, n);
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t j = 0; j < n; ++j) {
            vfpr[lanes[4 * k + j]] = in[4 * k + j];
        }
    }
}

void AllegrexContext::read_vfpu_vector_with_source_prefix(float* out, uint32_t r, uint32_t n,
                                                          uint32_t which) const {
    read_vfpu_vector(out, r, n);
    apply_vfpu_source_prefix(out, n, which);
}

void AllegrexContext::apply_vfpu_source_prefix(float* values, uint32_t n, uint32_t which) const {
    if (which >= 2 || vfpu_ctrl[which] == kVfpuPrefixReset) {
        return;
    }
    vfpu_apply_prefix_word(values, n, vfpu_ctrl[which]);
}

void AllegrexContext::write_vfpu_vector_with_destination_prefix(const float* in, uint32_t r,
                                                                uint32_t n) {
    // Bit 8 + i masks lane i and bits 2i and 2i + 1 hold its saturation mode. With D = 0x203, lane
    // 0 is clamped to [-1, 1] and lane 1 keeps its register value.
    const uint32_t d = vfpu_ctrl[kVfpuPrefixD];
    n = std::min(n, 4u);
    if (n != 0) {
        const uint8_t* lanes = vfpu_vector_lanes(r, n);
        for (uint32_t i = 0; i < n; ++i) {
            if ((d >> (8 + i)) & 1) {
                continue;
            }
            vfpr[lanes[i]] = vfpu_saturate(in[i], d >> (2 * i));
        }
    }
    reset_vfpu_prefixes(*this);
}

float AllegrexContext::vfpu_dot_psp(const float* a, const float* b, uint32_t n) {
    return dot_truncating(a, b, n);
}

float AllegrexContext::vfpu_dot_prefixed(const float* a, const float* b, uint32_t n) {
    // A prefix that put a value beyond the operand's size extends the sum.
    if (n <= 3) {
        // Both buffers need four initialized lanes whatever n is, because the lanes past n are
        // inspected here.
        for (uint32_t k = n; k < 4; ++k) {
            if (a[k] != 0.0f || b[k] != 0.0f) {
                n = 4;
                break;
            }
        }
    }
    n = std::min(n, 4u);
    if (vfpu_dot_mode() == 1) {
        if (n == 0) {
            return 0.0f;
        }
        float t = a[0] * b[0];
        for (uint32_t k = 1; k < n; ++k) {
            t = std::fma(a[k], b[k], t);
        }
        return t;
    }
    return vfpu_dot_psp(a, b, n);
}

// One setting for all contexts, returned by reference so that callers can change it; 1 selects the
// fused chain.
uint8_t& AllegrexContext::vfpu_dot_mode() {
    static uint8_t mode = 0;
    return mode;
}

}  // namespace ambrel
