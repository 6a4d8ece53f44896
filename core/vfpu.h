// Helpers shared by the VFPU operand access, the VFPU operations and the
// interpreter: register lane layout, prefix words applied by value, and the
// half-precision conversions.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace ambrel {

// Storage index (into AllegrexContext::vfpr) of lane i of vector register r
// of size n: start lane and transposition come from bits 5-6 of r.
uint32_t vfpu_vector_index(uint32_t r, uint32_t n, uint32_t i);

// Storage index of element j of vector k of matrix register r of size n.
uint32_t vfpu_matrix_index(uint32_t r, uint32_t n, uint32_t k, uint32_t j);

// The same indices worked out once for every register and size 1 to 4, so
// that operand access is a table read: vector[n - 1][r][i] and
// matrix[n - 1][r][4k + j] (entries beyond the size are 0).
struct VfpuLaneTables {
    uint8_t vector[4][128][4];
    uint8_t matrix[4][128][16];
};
extern const VfpuLaneTables kVfpuLanes;

// n is 1 to 4.
inline const uint8_t* vfpu_vector_lanes(uint32_t r, uint32_t n) { return kVfpuLanes.vector[n - 1][r & 0x7F]; }
inline const uint8_t* vfpu_matrix_lanes(uint32_t r, uint32_t n) { return kVfpuLanes.matrix[n - 1][r & 0x7F]; }

// The PSP's dot product of N lanes: each product exact, truncated (toward
// zero) to 27 bits below the largest product's exponent as the exponent
// fields add up, the truncated terms summed exactly and the sum truncated to
// single precision; a term with a zero or subnormal factor drops out, and
// with an infinity or NaN among the inputs the result is a plain sum of the
// rounded products. A product of two singles is exact in double precision
// and scaling it by a power of two stays exact, so each term is one
// multiplication and one truncating conversion.
template <uint32_t N>
inline float vfpu_dot_truncating_n(const float* a, const float* b) {
    constexpr int32_t kAbsent = -1000;
    int32_t exponent[N];
    double product[N];
    int32_t e_max = kAbsent;
    bool special = false;
    for (uint32_t k = 0; k < N; ++k) {
        const uint32_t x = std::bit_cast<uint32_t>(a[k]);
        const uint32_t y = std::bit_cast<uint32_t>(b[k]);
        const int32_t ex = static_cast<int32_t>((x >> 23) & 0xFF);
        const int32_t ey = static_cast<int32_t>((y >> 23) & 0xFF);
        special = special || ex == 0xFF || ey == 0xFF;
        const bool present = ex != 0 && ey != 0;
        exponent[k] = present ? ex + ey - 127 : kAbsent;
        product[k] = present ? static_cast<double>(a[k]) * static_cast<double>(b[k]) : 0.0;
        e_max = std::max(e_max, exponent[k]);
    }
    if (special) {
        float t = 0.0f;
        for (uint32_t i = 0; i < N; ++i) {
            t = t + a[i] * b[i];
        }
        return t;
    }
    if (e_max == kAbsent) {
        return 0.0f;
    }
    // 2^(152 - e_max): a term's 48-bit mantissa product comes out shifted
    // right by e_max - e + 21 bits, as a (signed) integer below 2^27.
    const double scale = std::bit_cast<double>(static_cast<uint64_t>(152 - e_max + 1023) << 52);
    int64_t sum = 0;
    for (uint32_t k = 0; k < N; ++k) {
        sum += static_cast<int64_t>(product[k] * scale);
    }
    if (sum == 0) {
        return 0.0f;
    }

    const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
    const uint64_t abs_sum = sum < 0 ? 0 - static_cast<uint64_t>(sum) : static_cast<uint64_t>(sum);
    const int32_t z = std::countl_zero(abs_sum);
    const int32_t e = e_max - z;
    if (e <= -38) {
        return std::bit_cast<float>(sign);
    }
    if (e >= 217) {
        return std::bit_cast<float>(sign | 0x7F800000u);
    }
    const uint64_t mantissa = abs_sum >= (uint64_t{1} << 24) ? abs_sum >> (40 - z) : abs_sum << (z - 40);
    // Biased exponent e + 38 is 1 to 254 here.
    const uint32_t bits = (static_cast<uint32_t>(mantissa) & 0x7FFFFF) +
                          (static_cast<uint32_t>(e + 38) << 23) + sign;
    return std::bit_cast<float>(bits);
}

// n lanes, at most 4.
inline float vfpu_dot_truncating(const float* a, const float* b, uint32_t n) {
    switch (n) {
    case 0: return 0.0f;
    case 1: return vfpu_dot_truncating_n<1>(a, b);
    case 2: return vfpu_dot_truncating_n<2>(a, b);
    case 3: return vfpu_dot_truncating_n<3>(a, b);
    default: return vfpu_dot_truncating_n<4>(a, b);
    }
}

// Applies prefix word `word` to lanes 0 to n - 1 (at most 4) of values, all
// lanes computed from the values as they were before.
void vfpu_apply_prefix_word(float* values, uint32_t n, uint32_t word);

// Destination saturation: 1 clamps to [0, 1] (a NaN and -0 give +0), 3 to
// [-1, 1] (a NaN gives -1); 0 and 2 leave x.
float vfpu_saturate(float x, uint32_t mode);

// IEEE half (low 16 bits) to single-precision bits, as vfim.s loads it: a
// NaN's payload moves to the top of the single-precision mantissa.
uint32_t half_to_float(uint32_t half);

// The conversion of vh2f: as half_to_float, except that the mantissa of an
// infinity or NaN stays in the low bits.
uint32_t vfpu_half_to_float(uint32_t half);

// The conversion of vf2h: single-precision bits to a half, rounded to nearest
// with ties away from zero; subnormal singles become signed zeros.
uint32_t vfpu_float_to_half(uint32_t bits);

}  // namespace ambrel
