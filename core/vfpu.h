// Helpers shared by the VFPU operand access, the VFPU operations and the
// interpreter: register lane layout, prefix words applied by value, and the
// half-precision conversions.
#pragma once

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
