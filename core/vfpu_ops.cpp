/*
 * Carries out VFPU instructions on the registers and control words of an AllegrexContext. A
 * typical operation copies its operands into local buffers, runs them through the pending S and T
 * prefix words, computes by value, and stores through the D prefix, which also resets the
 * prefixes. Because sources are read before results are stored, vd may overlap vs or vt. Several
 * matrix, transform and cross-product forms let the prefixes reach only the last vector or lane
 * they compute. A size outside 1 to 4 usually returns early and leaves the prefixes pending.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/allegrex_context.h"
#include "core/vfpu.h"

namespace ambrel {

namespace {

// VFPU angles count quarter turns, so an input of 1 stands for this many radians.
constexpr float kHalfPi = 1.5707964f;

uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }
float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// Checked before sizes are used in n - 1 indexes and shift counts, which would wrap for zero.
bool valid_size(uint32_t n) { return n >= 1 && n <= 4; }

// An exponent field of all ones means an infinity or a NaN.
bool special_exponent(float x) { return ((bits_of(x) >> 23) & 0xFF) == 0xFF; }

bool fused_dot_mode() { return AllegrexContext::vfpu_dot_mode() == 1; }

// A raw read of n lanes into a zeroed four-lane buffer, then the prefix word
// over all four lanes, so lanes beyond n may receive constants or copies.
void read_four_lane(const AllegrexContext& ctx, float* out, uint32_t r, uint32_t n, uint32_t word) {
    // The raw read fills only n lanes, so the rest have to be zeroed first for the four-lane
    // prefix pass to see +0 there.
    std::fill(out, out + 4, 0.0f);
    ctx.read_vfpu_vector(out, r, n);
    vfpu_apply_prefix_word(out, 4, word);
}

// A lane whose pending S or T swizzle reads beyond the operand's size yields
// +0 whatever the arithmetic would give.
bool absent_lane(uint32_t s_word, uint32_t t_word, uint32_t n, uint32_t lane) {
    const auto absent = [&](uint32_t word) {
        // With the constant bit (12 + lane) set, the two swizzle bits pick a constant rather than
        // a lane, so nothing is absent. For n = 2, the word 0xE6 has 2 in lane 0's field, so lane
        // 0 is absent.
        return ((word >> (12 + lane)) & 1) == 0 && ((word >> (2 * lane)) & 3) >= n;
    };
    return absent(s_word) || absent(t_word);
}

// Both sources through their prefixes, one result per lane from the pair of
// lanes, written through the destination prefix; an absent lane gives +0.
template <typename Lane>
void per_lane_of_two(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n,
                     Lane lane) {
    float s[4] = {};
    float t[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    ctx.read_vfpu_vector_with_source_prefix(t, vt, n, 1);
    // The words are still pending here; the destination write at the end resets them, so they have
    // to be taken before it.
    const uint32_t s_word = ctx.vfpu_ctrl[kVfpuPrefixS];
    const uint32_t t_word = ctx.vfpu_ctrl[kVfpuPrefixT];
    float d[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        d[i] = absent_lane(s_word, t_word, n, i) ? 0.0f : lane(s[i], t[i]);
    }
    ctx.write_vfpu_vector_with_destination_prefix(d, vd, n);
}

// Fused chain: the first product rounded, then one fused multiply-add per lane.
float fused_dot(const float* a, const float* b, uint32_t n) {
    // Needs n of at least 1, since lane 0 is read unconditionally.
    float t = a[0] * b[0];
    for (uint32_t k = 1; k < n; ++k) {
        t = std::fma(a[k], b[k], t);
    }
    return t;
}

float dot_by_mode(const float* a, const float* b, uint32_t n) {
    return fused_dot_mode() ? fused_dot(a, b, n) : AllegrexContext::vfpu_dot_psp(a, b, n);
}

// Matrix results: every vector but the last is stored as computed; the last
// vector's lanes keep vd's old value where D masks them and are saturated by
// D otherwise (only when `saturate`).
void finish_matrix(AllegrexContext& ctx, float* result, uint32_t vd, uint32_t n, bool saturate) {
    // write_vfpu_matrix stores every lane without looking at D, so a masked lane is preserved by
    // copying its old value into the result before the store.
    float old[16] = {};
    ctx.read_vfpu_matrix(old, vd, n);
    const uint32_t d = ctx.vfpu_ctrl[kVfpuPrefixD];
    float* last = result + 4 * (n - 1);
    for (uint32_t j = 0; j < n; ++j) {
        if ((d >> (8 + j)) & 1) {
            last[j] = old[4 * (n - 1) + j];
        } else if (saturate) {
            last[j] = vfpu_saturate(last[j], d >> (2 * j));
        }
    }
    ctx.write_vfpu_matrix(result, vd, n);
    reset_vfpu_prefixes(ctx);
}

// Integer key of a float that orders like the value, NaNs included.
int64_t ordered_key(float x) {
    const uint32_t bits = bits_of(x);
    // Turns sign and magnitude into a signed number: both zeros give 0, -1.0 gives -0x3F800000,
    // and a positive NaN lands above +infinity because its mantissa is nonzero.
    const int64_t magnitude = bits & 0x7FFFFFFF;
    return (bits >> 31) ? -magnitude : magnitude;
}

}  // namespace

uint32_t half_to_float(uint32_t half) {
    const uint32_t s = (half >> 15) & 1;
    const uint32_t e = (half >> 10) & 0x1F;
    const uint32_t f = half & 0x3FF;
    if (e == 31) {
        return (s << 31) | (f << 13) | 0x7F800000u;
    }
    if (e == 0) {
        if (f == 0) {
            return s << 31;
        }
        // A subnormal half is f * 2^-24. p is the position of its top set bit, which becomes the
        // implicit one and is masked away after the shift. For f = 0x300, p is 9, so the exponent
        // field is 112, the mantissa 0x400000 and the value 1.5 * 2^-15.
        const uint32_t p = 31 - static_cast<uint32_t>(std::countl_zero(f));
        return (s << 31) | ((103 + p) << 23) | ((f << (23 - p)) & 0x7FFFFF);
    }
    // The added constant is 112 << 23, the difference between the two exponent biases (127 - 15).
    // The half 0x3C00 has e = 15, which becomes 127, giving 1.0.
    return (s << 31) + ((e << 23) | (f << 13)) + 0x38000000u;
}

uint32_t vfpu_half_to_float(uint32_t half) {
    const uint32_t e = (half >> 10) & 0x1F;
    if (e == 31) {
        // The mantissa is not shifted here: 0x7E00 becomes 0x7F800200, where half_to_float gives
        // 0x7FC00000.
        return (((half >> 15) & 1) << 31) + (half & 0x3FF) + 0x7F800000u;
    }
    return half_to_float(half);
}

uint32_t vfpu_float_to_half(uint32_t x) {
    const uint32_t s = (x >> 16) & 0x8000;
    const uint32_t e = (x >> 23) & 0xFF;
    const uint32_t f = x & 0x7FFFFF;
    if (e == 0) {
        return s;
    }
    if (e == 255) {
        // A NaN keeps its low nine mantissa bits; the forced top mantissa bit stops it from
        // turning into an infinity when those are zero.
        return f == 0 ? (s | 0x7C00) : (s | 0x7E00 | (x & 0x1FF));
    }
    // An exponent field above 142 means a magnitude of at least 2^16, beyond the half range.
    if (e > 142) {
        return s | 0x7C00;
    }
    // Below 2^-14 the result is a subnormal half. Below 2^-25 even rounding cannot reach the
    // smallest one, so only the sign remains.
    if (e < 113) {
        if (e < 102) {
            return s;
        }
        const uint32_t m = f | 0x800000;
        // The last bit shifted out is added back, which rounds ties away from zero. At exactly
        // 2^-25, e is 102: the shift by 24 gives 0, the bit below it is 1, and the result is the
        // smallest subnormal.
        const uint32_t q = (m >> (126 - e)) + ((m >> (125 - e)) & 1);
        // Rounding up to 0x400 leaves the subnormal range, and that pattern is the smallest normal
        // half.
        return q >= 0x400 ? (s | 0x400) : (s | q);
    }
    const uint32_t q = (f >> 13) + ((x >> 12) & 1);
    // Rounding carried out of the ten mantissa bits, so the mantissa becomes zero and the exponent
    // goes up by one. 65520.0 has e = 142 and carries, which makes it an infinity.
    if (q == 0x400) {
        return e == 142 ? (s | 0x7C00) : (s | ((e - 111) << 10));
    }
    return s | q | ((e - 112) << 10);
}

// Gives a cross product for three lanes and a quaternion product for four. The lanes before the
// last use the raw operands; only the last one uses the prefixed copies.
void AllegrexContext::execute_vfpu_cross_quat(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    // The single-lane form stores zero directly, so the D prefix does not affect it, though it is
    // still used up.
    if (n == 1) {
        vfpr[vfpu_index(vd)] = 0.0f;
        reset_vfpu_prefixes(*this);
        return;
    }
    float s[4] = {};
    float t[4] = {};
    read_vfpu_vector(s, vs, n);
    read_vfpu_vector(t, vt, n);
    const uint32_t t_word = vfpu_ctrl[kVfpuPrefixT];
    float sp[4];
    read_four_lane(*this, sp, vs, n, vfpu_ctrl[kVfpuPrefixS]);
    const bool fused = fused_dot_mode();
    float d[4] = {};

    // d[0] stays 0. The other lane multiplies lane 2 of the prefixed S operand, which lies past
    // the operand's size and is 0 unless the prefix puts something there, by lane 0 of vt under
    // T's lane 2 constant and absolute-value bits.
    if (n == 2) {
        float t2 = t[0];
        if ((t_word >> 14) & 1) {
            t2 = float_of(kVfpuPrefixConstants[((t_word >> 10) & 1) << 2]);
        } else if ((t_word >> 10) & 1) {
            t2 = std::fabs(t2);
        }
        d[1] = sp[2] * t2;
    } else if (n == 3) {
        float tp[4];
        // Replaces T's swizzle and negation bits but keeps its absolute-value and constant bits.
        // 0xB1 swaps lanes 0 and 1, and 0x20000 negates lane 1, so with no other T bits tp starts
        // with t[1], -t[0]. The sum of its products with sp is then s[0] * t[1] - s[1] * t[0].
        read_four_lane(*this, tp, vt, n, (t_word & 0xFFF0FF00u) | 0x200B1u);
        if (fused) {
            d[0] = s[1] * t[2] - t[1] * s[2];
            d[1] = (s[0] * -t[2]) + (s[2] * t[0]);
            d[2] = tp[0] * sp[0] - (-tp[1]) * sp[1];
        } else {
            const float a0[2] = {s[1], s[2]};
            const float b0[2] = {t[2], -t[1]};
            const float a1[2] = {s[2], s[0]};
            const float b1[2] = {t[0], -t[2]};
            d[0] = vfpu_dot_psp(a0, b0, 2);
            d[1] = vfpu_dot_psp(a1, b1, 2);
            d[2] = vfpu_dot_psp(sp, tp, 2);
        }
    } else {
        float tp[4];
        // The swizzle 0xE4 keeps the lanes in place and 0x70000 negates the first three, so the
        // last sum is s[3] * t[3] less the other three products.
        read_four_lane(*this, tp, vt, n, (t_word & 0xFFF0FF00u) | 0x700E4u);
        const float q0[4] = {t[3], t[2], -t[1], t[0]};
        const float q1[4] = {-t[2], t[3], t[0], t[1]};
        const float q2[4] = {t[1], -t[0], t[3], t[2]};
        d[0] = dot_by_mode(s, q0, 4);
        d[1] = dot_by_mode(s, q1, 4);
        d[2] = dot_by_mode(s, q2, 4);
        d[3] = dot_by_mode(sp, tp, 4);
    }

    // The PSP computes the last lane last and applies lane 0's D fields there.
    const uint32_t dst = vfpu_ctrl[kVfpuPrefixD];
    // Lane 0's saturation and mask bits move to lane n - 1, and the other lanes are stored
    // unmodified. For n = 3, D = 0x103 becomes 0x430.
    vfpu_ctrl[kVfpuPrefixD] = ((dst & 3) << (2 * n - 2)) | (((dst >> 8) & 1) << (n + 7));
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

// Sums the lanes by a dot product with a vector of constants: T is rewritten so that each of its
// lanes is a constant, one for a plain sum and a size-dependent weight for an average.
void AllegrexContext::execute_vfpu_horizontal(uint32_t vd, uint32_t vs, uint32_t n, bool average) {
    if (!valid_size(n)) {
        return;
    }
    float s[4];
    read_four_lane(*this, s, vs, n, vfpu_ctrl[kVfpuPrefixS]);
    const uint32_t t_word = vfpu_ctrl[kVfpuPrefixT];
    // Indexed by n. The high four bits turn on the constants, the next four are the absolute-value
    // bits, which add 4 to the constant's number, and the low byte repeats its low two bits.
    // 0xFF55 for n = 3 therefore selects constant 5 in each lane.
    static constexpr uint32_t kAverage[5] = {0, 0xF000, 0xF0FF, 0xFF55, 0xFFAA};
    float t[4] = {};
    // The plain sum keeps T's pending absolute-value bits, so these can still change which
    // constant a lane gets; the average overwrites them.
    vfpu_apply_prefix_word(t, 4, average ? (t_word & 0xFFFFF000u) | kAverage[n]
                                         : (t_word & 0xFFFF0F00u) | 0xF055u);
    float result;
    if (fused_dot_mode()) {
        result = 0.0f;
        for (uint32_t k = 0; k < 4; ++k) {
            result = result + s[k] * t[k];
        }
    } else {
        result = vfpu_dot_psp(s, t, 4);
    }
    // One result lane is written, so only lane 0's D fields apply.
    write_vfpu_vector_with_destination_prefix(&result, vd, 1);
}

void AllegrexContext::execute_vfpu_vminmax(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n,
                                           bool maximum) {
    if (!valid_size(n)) {
        return;
    }
    per_lane_of_two(*this, vd, vs, vt, n, [maximum](float s, float t) {
        // For finite inputs a tie returns s, so with zeros of opposite sign the first operand's
        // sign survives.
        if (!special_exponent(s) && !special_exponent(t)) {
            if (maximum) {
                return t > s ? t : s;
            }
            return s > t ? t : s;
        }
        // Infinities and NaNs order by their bit patterns.
        const uint32_t sb = bits_of(s);
        const uint32_t tb = bits_of(t);
        bool t_larger;
        // Between two negative patterns the larger one is the lower value, so the comparison is
        // reversed. With s = -infinity (0xFF800000) and t = -1 (0xBF800000), t counts as the
        // larger. In the other cases a signed comparison of the bits already orders them.
        if ((sb >> 31) && (tb >> 31)) {
            t_larger = tb < sb;
        } else {
            t_larger = static_cast<int32_t>(tb) > static_cast<int32_t>(sb);
        }
        return (t_larger == maximum) ? t : s;
    });
}

void AllegrexContext::execute_vfpu_vocp(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    const uint32_t s_word = vfpu_ctrl[kVfpuPrefixS];
    const uint32_t t_word = vfpu_ctrl[kVfpuPrefixT];
    float s[4] = {};
    read_vfpu_vector(s, vs, n);
    // Forcing all four negation bits gives -s whatever sign S asked for. T is rewritten below to
    // the constant 1 in each lane, unless its absolute-value bits pick another, so 0.25 becomes
    // 0.75.
    vfpu_apply_prefix_word(s, n, s_word | 0xF0000u);
    float t[4] = {};
    vfpu_apply_prefix_word(t, 4, (t_word & 0xFFFF0F00u) | 0xF055u);
    float d[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // This test uses the pending words, not the rewritten ones, so a T swizzle past the size
        // still zeroes the lane although its value is otherwise unused.
        if (absent_lane(s_word, t_word, n, i)) {
            d[i] = 0.0f;
        } else if (std::isnan(s[i])) {
            // The forced negation also flipped a NaN's sign bit; this makes the NaN positive.
            d[i] = std::fabs(s[i]);
        } else {
            d[i] = s[i] + t[i];
        }
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vmscl(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float m[16] = {};
    read_vfpu_matrix(m, vs, n);
    const float t = vfpr[vfpu_index(vt)];
    float result[16] = {};
    // The rows before the last are scaled by the raw factor, untouched by the prefixes.
    for (uint32_t k = 0; k + 1 < n; ++k) {
        for (uint32_t j = 0; j < n; ++j) {
            result[4 * k + j] = m[4 * k + j] * t;
        }
    }
    float* last = m + 4 * (n - 1);
    // The row is zero past n, so a swizzle over four lanes can bring in zeros. finish_matrix
    // stores only the first n lanes.
    vfpu_apply_prefix_word(last, 4, vfpu_ctrl[kVfpuPrefixS]);
    const uint32_t r = (vt >> 5) & 3;
    float tv[4] = {};
    tv[0] = t;
    tv[r] = t;
    // Multiplying by 0x55 repeats the lane number in all four swizzle fields: r = 2 gives 0xAA.
    // Each lane then reads the factor at lane r, while T's other bits stay in force.
    vfpu_apply_prefix_word(tv, 4, (vfpu_ctrl[kVfpuPrefixT] & 0xFFFFFF00u) | (r * 0x55u));
    for (uint32_t j = 0; j < 4; ++j) {
        result[4 * (n - 1) + j] = last[j] * tv[j];
    }
    finish_matrix(*this, result, vd, n, true);
}

namespace {

// Element (i, j) of the product is the sum over k, from +0 in the order of
// k, of element k of vector i of vs times element k of vector j of vt.
template <uint32_t N>
void matrix_product(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt) {
    const uint8_t* left = vfpu_matrix_lanes(vs, N);
    const uint8_t* right = vfpu_matrix_lanes(vt, N);
    float a[16];
    float b[16];
    float out[16];
#pragma GCC unroll 16
    // Copies whole strides of four. For N below 4 the padding entries of the lane tables are 0, so
    // they load slot 0 into elements that the product does not use.
    for (uint32_t e = 0; e < 4 * N; ++e) {
        a[e] = ctx.vfpr[left[e]];
        b[e] = ctx.vfpr[right[e]];
    }
#pragma GCC unroll 4
    for (uint32_t j = 0; j < N; ++j) {
#pragma GCC unroll 4
        for (uint32_t i = 0; i < N; ++i) {
            float sum = 0.0f;
#pragma GCC unroll 4
            for (uint32_t k = 0; k < N; ++k) {
                sum += a[4 * i + k] * b[4 * j + k];
            }
            // Vector i of vs becomes element i of each result vector, and j selects the vector.
            // Nothing is stored until the whole product is done, because vd may share slots with
            // the sources.
            out[4 * j + i] = sum;
        }
    }
    const uint8_t* result = vfpu_matrix_lanes(vd, N);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < N; ++k) {
#pragma GCC unroll 4
        for (uint32_t j = 0; j < N; ++j) {
            ctx.vfpr[result[4 * k + j]] = out[4 * k + j];
        }
    }
    // This product applies none of the prefixes, but it still uses them up.
    reset_vfpu_prefixes(ctx);
}

}  // namespace

void AllegrexContext::execute_vfpu_vmmul(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    switch (n) {
    case 1: return matrix_product<1>(*this, vd, vs, vt);
    case 2: return matrix_product<2>(*this, vd, vs, vt);
    case 3: return matrix_product<3>(*this, vd, vs, vt);
    case 4: return matrix_product<4>(*this, vd, vs, vt);
    // Other sizes leave the registers alone but still drop the pending prefixes.
    default: reset_vfpu_prefixes(*this); return;
    }
}

namespace {

// The rows but the last over the matrix's size M; the last row, over all
// four lanes, is the one the prefixes reach. n is the vector's size: with
// the last lane beyond it, that lane is 1 (the homogeneous forms).
template <uint32_t M>
void transform(AllegrexContext& ctx, uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    constexpr uint32_t last = M - 1;
    const uint8_t* rows = vfpu_matrix_lanes(vs, M);
    // The lanes of vt are located as for a register of the matrix's size M, even when fewer than M
    // of them are read.
    const uint8_t* source = vfpu_vector_lanes(vt, M);
    float matrix[16] = {};
    float vec[4] = {};
    float out[4];
#pragma GCC unroll 4
    for (uint32_t k = 0; k < M; ++k) {
#pragma GCC unroll 4
        for (uint32_t j = 0; j < M; ++j) {
            matrix[4 * k + j] = ctx.vfpr[rows[4 * k + j]];
        }
    }
    for (uint32_t i = 0; i < n && i < M; ++i) {
        vec[i] = ctx.vfpr[source[i]];
    }
    // With M = 4 and n = 3 the vector becomes x, y, z, 1, so the matrix's fourth column acts as a
    // translation. Lanes between n and the last stay 0.
    if (last >= n) {
        vec[last] = 1.0f;
    }
#pragma GCC unroll 4
    for (uint32_t i = 0; i < last; ++i) {
        float sum = 0.0f;
#pragma GCC unroll 4
        for (uint32_t k = 0; k < M; ++k) {
            sum += matrix[4 * i + k] * vec[k];
        }
        out[i] = sum;
    }
    float row[4] = {matrix[4 * last], matrix[4 * last + 1], matrix[4 * last + 2], matrix[4 * last + 3]};
    // These calls change the buffers in place, so they have to follow the loop above, which needs
    // the unprefixed vector. All four lanes take part, so for M below 4 a prefix can add terms
    // from the zero padding.
    ctx.apply_vfpu_source_prefix(row, 4, 0);
    ctx.apply_vfpu_source_prefix(vec, 4, 1);
    float sum = 0.0f;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 4; ++k) {
        sum += row[k] * vec[k];
    }
    out[last] = sum;
    // The PSP computes the last element last: only it sees the prefixes,
    // so element 0's write mask and saturation move to it.
    const uint32_t dprefix = ctx.vfpu_ctrl[kVfpuPrefixD];
    // For M = 3, D = 0x101 becomes 0x410: lane 2 is masked and has mode 1. The fields of the other
    // lanes are dropped.
    ctx.vfpu_ctrl[kVfpuPrefixD] = ((dprefix & 0x100) << last) | ((dprefix & 3) << (2 * last));
    // With no mask or saturation left, the lanes are stored directly and the prefixes reset by
    // hand.
    if (ctx.vfpu_ctrl[kVfpuPrefixD] != 0) {
        ctx.write_vfpu_vector_with_destination_prefix(out, vd, M);
        return;
    }
    const uint8_t* result = vfpu_vector_lanes(vd, M);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < M; ++i) {
        ctx.vfpr[result[i]] = out[i];
    }
    reset_vfpu_prefixes(ctx);
}

}  // namespace

void AllegrexContext::execute_vfpu_vtfm(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n, uint32_t m) {
    // m is the matrix size and n the vector size, which may differ; an m outside 1 to 3 is handled
    // as 4.
    switch (m) {
    case 1: return transform<1>(*this, vd, vs, vt, n);
    case 2: return transform<2>(*this, vd, vs, vt, n);
    case 3: return transform<3>(*this, vd, vs, vt, n);
    default: return transform<4>(*this, vd, vs, vt, n);
    }
}

void AllegrexContext::execute_vfpu_matrix_init(uint32_t vd, uint32_t n, uint32_t kind) {
    if (!valid_size(n) || (kind != 3 && kind != 6 && kind != 7)) {
        return;
    }
    float result[16] = {};
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t j = 0; j < n; ++j) {
            // Kind 3 is the identity, 6 all zeros and 7 all ones.
            result[4 * k + j] = kind == 7 || (kind == 3 && j == k) ? 1.0f : 0.0f;
        }
    }
    const uint32_t s_word = vfpu_ctrl[kVfpuPrefixS];
    for (uint32_t j = 0; j < 4; ++j) {
        // The last row is rebuilt from prefix constants 0 and 1. S's absolute-value bit adds 4 to
        // the constant's number and its negation bit flips the sign, while its swizzle and
        // constant-select bits are not consulted.
        const uint32_t b = (kind == 7 || (kind == 3 && j == n - 1)) ? 1 : 0;
        uint32_t bits = kVfpuPrefixConstants[(((s_word >> (8 + j)) & 1) << 2) | b];
        if ((s_word >> (16 + j)) & 1) {
            bits ^= 0x80000000u;
        }
        result[4 * (n - 1) + j] = float_of(bits);
    }
    // D can mask lanes of the last row here but does not saturate them.
    finish_matrix(*this, result, vd, n, false);
}

void AllegrexContext::execute_vfpu_vmmov(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float result[16] = {};
    read_vfpu_matrix(result, vs, n);
    // Only the last vector goes through S; the others are copied as raw values.
    vfpu_apply_prefix_word(result + 4 * (n - 1), 4, vfpu_ctrl[kVfpuPrefixS]);
    finish_matrix(*this, result, vd, n, true);
}

void AllegrexContext::execute_vfpu_vf2h(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4];
    read_four_lane(*this, s, vs, n, vfpu_ctrl[kVfpuPrefixS]);
    float d[4] = {};
    // The even lane goes to the low half and the odd lane to the high half: 1.0 and 2.0 pack to
    // 0x40003C00. For odd n the missing partner is 0 unless the prefix supplies a value.
    d[0] = float_of((vfpu_float_to_half(bits_of(s[1])) << 16) | vfpu_float_to_half(bits_of(s[0])));
    if (n > 2) {
        d[1] = float_of((vfpu_float_to_half(bits_of(s[3])) << 16) | vfpu_float_to_half(bits_of(s[2])));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n <= 2 ? 1 : 2);
}

void AllegrexContext::execute_vfpu_vh2f(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    float d[4] = {};
    // Each word expands to two lanes and a register holds four, so lanes 2 and 3 of a larger
    // source are ignored.
    const uint32_t words = n >= 2 ? 2 : 1;
    for (uint32_t w = 0; w < words; ++w) {
        const uint32_t word = bits_of(s[w]);
        d[2 * w] = float_of(vfpu_half_to_float(word & 0xFFFF));
        d[2 * w + 1] = float_of(vfpu_half_to_float(word >> 16));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n == 1 ? 2 : 4);
}

void AllegrexContext::execute_vfpu_vi2uc(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t lane = bits_of(s[i]);
        // A negative integer becomes 0; otherwise the byte is the eight bits just below the sign.
        // 0x40000000 gives 0x80 and 0x7FFFFFFF gives 0xFF.
        const uint32_t byte = (lane >> 31) ? 0 : (lane >> 23) & 0xFF;
        word |= byte << (8 * i);
    }
    const float result = float_of(word);
    write_vfpu_vector_with_destination_prefix(&result, vd, 1);
}

void AllegrexContext::execute_vfpu_vi2s(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    // Two lanes share a result word. An odd n leaves the high half of the last word zero.
    const uint32_t m = (n + 1) / 2;
    float d[4] = {};
    for (uint32_t j = 0; j < m; ++j) {
        // Takes the upper 16 bits by plain truncation, with no rounding or clamping.
        const uint32_t low = bits_of(s[2 * j]) >> 16;
        const uint32_t high = 2 * j + 1 < n ? bits_of(s[2 * j + 1]) >> 16 : 0;
        d[j] = float_of(low | (high << 16));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, m);
}

void AllegrexContext::execute_vfpu_vt5650(uint32_t vd, uint32_t vs, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    const auto pack = [](uint32_t w) {
        // Keeps the top five, six and five bits of the three low bytes, with the lowest byte
        // ending in the lowest bits, and drops the fourth byte. 0x0000FF00 gives 0x07E0.
        return ((w >> 8) & 0xF800) | ((w >> 5) & 0x7E0) | ((w >> 3) & 0x1F);
    };
    const uint32_t m = (n + 1) / 2;
    float d[4] = {};
    for (uint32_t j = 0; j < m; ++j) {
        const uint32_t low = pack(bits_of(s[2 * j]));
        const uint32_t high = 2 * j + 1 < n ? pack(bits_of(s[2 * j + 1])) : 0;
        d[j] = float_of(low | (high << 16));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, m);
}

void AllegrexContext::execute_vfpu_vrnd(uint32_t vd, uint32_t n, uint32_t kind) {
    if (!valid_size(n)) {
        return;
    }
    uint32_t s0 = vfpu_ctrl[kVfpuRng0];
    uint32_t s1 = vfpu_ctrl[kVfpuRng0 + 1];
    uint32_t s2 = vfpu_ctrl[kVfpuRng0 + 2];
    uint32_t s3 = vfpu_ctrl[kVfpuRng0 + 3];
    float d[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // An all-zero state would yield zero forever, since shifts and exclusive-ors of zero stay
        // zero, so it is replaced by nonzero constants.
        if ((s0 | s1 | s2 | s3) == 0) {
            s0 = 0x9E3779B9u;
            s1 = 0x243F6A88u;
            s2 = 0xB7E15162u;
            s3 = 0x85EBCA6Bu;
        }
        // One xorshift step: the oldest word s3 and the newest s0 make the new word, and the
        // others move along by one.
        const uint32_t t = s3 ^ (s3 << 11);
        const uint32_t r = s0 ^ (s0 >> 19) ^ t ^ (t >> 8);
        s3 = s2;
        s2 = s1;
        s1 = s0;
        s0 = r;
        uint32_t out = r;
        // Putting 23 random bits under a fixed exponent gives a float in [1, 2) for kind 2 and in
        // [2, 4) for kind 3. Other kinds return the raw word.
        if (kind == 2) {
            out = (r & 0x7FFFFF) | 0x3F800000u;
        } else if (kind == 3) {
            out = (r & 0x7FFFFF) | 0x40000000u;
        }
        d[i] = float_of(out);
    }
    // The state moves on by n steps whether or not D masks the lanes.
    vfpu_ctrl[kVfpuRng0] = s0;
    vfpu_ctrl[kVfpuRng0 + 1] = s1;
    vfpu_ctrl[kVfpuRng0 + 2] = s2;
    vfpu_ctrl[kVfpuRng0 + 3] = s3;
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vx2i(uint32_t vd, uint32_t vs, uint32_t n, uint32_t kind) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    uint32_t d[4] = {};
    uint32_t count = 4;
    const uint32_t lane0 = bits_of(s[0]);
    switch (kind & 3) {
    case 0:
        for (uint32_t i = 0; i < 4; ++i) {
            // Repeating the byte four times before the shift spreads it over the positive integer
            // range: 0xFF gives 0x7FFFFFFF and 0x80 gives 0x40404040.
            d[i] = (((lane0 >> (8 * i)) & 0xFF) * 0x01010101u) >> 1;
        }
        break;
    case 1:
        for (uint32_t i = 0; i < 4; ++i) {
            d[i] = ((lane0 >> (8 * i)) & 0xFF) << 24;
        }
        break;
    default: {
        // Kind 2 leaves the sign bit clear, so 0xFFFF becomes 0x7FFF8000; kind 3 puts the value's
        // top bit in the sign.
        const uint32_t shift = (kind & 3) == 2 ? 15 : 16;
        const uint32_t lanes = n > 1 ? 2 : 1;
        for (uint32_t w = 0; w < lanes; ++w) {
            const uint32_t word = bits_of(s[w]);
            d[2 * w] = (word & 0xFFFF) << shift;
            d[2 * w + 1] = (word >> 16) << shift;
        }
        count = n == 1 ? 2 : 4;
        break;
    }
    }
    float result[4];
    for (uint32_t i = 0; i < 4; ++i) {
        result[i] = float_of(d[i]);
    }
    write_vfpu_vector_with_destination_prefix(result, vd, count);
}

void AllegrexContext::execute_vfpu_vrot(uint32_t vd, uint32_t vs, uint32_t n, uint32_t imm5) {
    // The size is not checked here; lanes beyond four do not exist.
    const uint32_t lanes = std::min(n, 4u);
    const float a = vfpr[vfpu_index(vs)];
    float prefixed = a;
    apply_vfpu_source_prefix(&prefixed, 1, 0);
    // S affects the sine alone; the cosine starts from the raw angle.
    float sine = std::sin(prefixed * kHalfPi);
    float cosine = std::cos(a * kHalfPi);
    if ((imm5 >> 4) & 1) {
        sine = -sine;
    }
    // Bits 2-3 give the sine's lane and bits 0-1 the cosine's. For imm5 = 0x12 the result is
    // -sine, 0, cosine, 0. When both name the same lane, the sine fills every lane and the cosine
    // then replaces that one.
    const uint32_t ps = (imm5 >> 2) & 3;
    const uint32_t pc = imm5 & 3;
    float d[4] = {};
    if (ps == pc) {
        for (uint32_t i = 0; i < lanes; ++i) {
            d[i] = sine;
        }
    } else if (ps < lanes) {
        d[ps] = sine;
    }
    // With vs among vd's own lanes the PSP takes the cosine of the value it
    // has just placed there.
    const uint32_t source = vfpu_index(vs);
    for (uint32_t k = 0; k < lanes; ++k) {
        // d holds the sine or 0 here, not yet the cosine, so an overlap with a zero lane gives a
        // cosine of 1.
        if (vfpu_vector_index(vd, n, k) == source) {
            cosine = std::cos(d[k] * kHalfPi);
            break;
        }
    }
    if (pc < lanes) {
        d[pc] = cosine;
    }
    // The cosine's lane is exempt from D's mask and saturation; the other lanes keep theirs.
    vfpu_ctrl[kVfpuPrefixD] &= ~((3u << (2 * pc)) | (1u << (8 + pc)));
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vscl(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    const float t = vfpr[vfpu_index(vt)];
    const uint32_t t_word = vfpu_ctrl[kVfpuPrefixT];
    float d[4] = {};
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t bits;
        // T's swizzle is ignored because vt is a single value used for each lane, so the
        // absolute-value bit alone selects constant 0 or 4. The sign is changed last, on the bits,
        // so absolute value and negation together give a negative factor.
        if ((t_word >> (12 + j)) & 1) {
            bits = kVfpuPrefixConstants[((t_word >> (8 + j)) & 1) << 2];
        } else {
            bits = bits_of(t);
            if ((t_word >> (8 + j)) & 1) {
                bits &= 0x7FFFFFFFu;
            }
        }
        if ((t_word >> (16 + j)) & 1) {
            bits ^= 0x80000000u;
        }
        d[j] = guest_mul(s[j], float_of(bits));
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

void AllegrexContext::execute_vfpu_vdot(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    float s[4];
    float t[4];
    // All four lanes are filled because vfpu_dot_prefixed also looks beyond n and widens the sum
    // when it finds a nonzero lane there.
    read_four_lane(*this, s, vs, n, vfpu_ctrl[kVfpuPrefixS]);
    read_four_lane(*this, t, vt, n, vfpu_ctrl[kVfpuPrefixT]);
    const float result = vfpu_dot_prefixed(s, t, n);
    write_vfpu_vector_with_destination_prefix(&result, vd, 1);
}

void AllegrexContext::execute_vfpu_vhdp(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n) {
    if (!valid_size(n)) {
        return;
    }
    const uint32_t last = n - 1;
    const uint32_t s_word =
        (vfpu_ctrl[kVfpuPrefixS] & ~(3u << (2 * last))) | (1u << (2 * last)) | (1u << (11 + n));
    float s[4];
    float t[4];
    read_four_lane(*this, s, vs, n, s_word);
    read_four_lane(*this, t, vt, n, vfpu_ctrl[kVfpuPrefixT]);
    float result = vfpu_dot_prefixed(s, t, n);
    if (std::isnan(result)) {
        result = std::fabs(result);
    }
    write_vfpu_vector_with_destination_prefix(&result, vd, 1);
}

void AllegrexContext::execute_vfpu_compare3(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n,
                                            uint32_t kind) {
    if (!valid_size(n) || kind < 5 || kind > 7) {
        return;
    }
    per_lane_of_two(*this, vd, vs, vt, n, [kind](float s, float t) {
        const bool unordered = std::isnan(s) || std::isnan(t);
        // Kinds 6 and 7 both give 0 when an input is a NaN, so one is not the complement of the
        // other.
        if (kind == 6) {
            return !unordered && s >= t ? 1.0f : 0.0f;
        }
        if (kind == 7) {
            return !unordered && s < t ? 1.0f : 0.0f;
        }
        const float diff = s - t;
        // The difference is a NaN when an input is one, and also for two equal infinities. The
        // keys then decide: equal infinities give 0, and +infinity against a positive NaN gives
        // -1.
        if (!std::isnan(diff)) {
            return diff > 0.0f ? 1.0f : diff < 0.0f ? -1.0f : 0.0f;
        }
        const int64_t ks = ordered_key(s);
        const int64_t kt = ordered_key(t);
        return ks > kt ? 1.0f : ks < kt ? -1.0f : 0.0f;
    });
}

void AllegrexContext::execute_vfpu_vcmp(uint32_t vs, uint32_t vt, uint32_t n, uint32_t condition) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    float t[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    read_vfpu_vector_with_source_prefix(t, vt, n, 1);
    uint32_t cc = vfpu_ctrl[kVfpuCc];
    bool any = false;
    bool all = true;
    for (uint32_t i = 0; i < n; ++i) {
        const float a = s[i];
        const float b = t[i];
        bool result;
        // Codes 0 to 7 are constants and comparisons of the two operands; 8 to 15 test the first
        // operand alone. A NaN satisfies both "not equal" codes, 5 and 12.
        switch (condition & 15) {
        case 0: result = false; break;
        case 1: result = a == b; break;
        case 2: result = a < b; break;
        case 3: result = a <= b; break;
        case 4: result = true; break;
        case 5: result = a != b; break;
        case 6: result = a >= b; break;
        case 7: result = a > b; break;
        case 8: result = a == 0.0f; break;
        case 9: result = std::isnan(a); break;
        case 10: result = std::isinf(a); break;
        case 11: result = !std::isfinite(a); break;
        case 12: result = a != 0.0f; break;
        case 13: result = !std::isnan(a); break;
        case 14: result = !std::isinf(a); break;
        default: result = std::isfinite(a); break;
        }
        cc = (cc & ~(1u << i)) | (static_cast<uint32_t>(result) << i);
        any = any || result;
        all = all && result;
    }
    // Bits 0-3 hold the lane results, bit 4 whether one held and bit 5 whether all did. Lane bits
    // from n up keep their earlier values. Starting from 0, true and false for n = 2 give 0x11.
    cc = (cc & ~0x30u) | (static_cast<uint32_t>(any) << 4) | (static_cast<uint32_t>(all) << 5);
    vfpu_ctrl[kVfpuCc] = cc;
    // There is no destination write to reset the prefixes, so it is done here.
    reset_vfpu_prefixes(*this);
}

void AllegrexContext::execute_vfpu_vcmov(uint32_t vd, uint32_t vs, uint32_t n, uint32_t cc_index,
                                         bool if_false) {
    if (!valid_size(n)) {
        return;
    }
    float s[4] = {};
    float d[4] = {};
    read_vfpu_vector_with_source_prefix(s, vs, n, 0);
    // The old contents of vd act as the second operand and go through T, so even an untaken move
    // can change vd.
    read_vfpu_vector_with_source_prefix(d, vd, n, 1);
    const uint32_t cc = vfpu_ctrl[kVfpuCc];
    const uint32_t index = cc_index & 7;
    // Indexes 0 to 5 let one condition bit decide for the whole vector, 4 and 5 being the "any"
    // and "all" bits. Index 6 decides lane by lane, and 7 moves nothing.
    if (index < 6) {
        if ((((cc >> index) & 1) != 0) != if_false) {
            std::copy(s, s + n, d);
        }
    } else if (index == 6) {
        for (uint32_t i = 0; i < n; ++i) {
            if ((((cc >> i) & 1) != 0) != if_false) {
                d[i] = s[i];
            }
        }
    }
    write_vfpu_vector_with_destination_prefix(d, vd, n);
}

}  // namespace ambrel
