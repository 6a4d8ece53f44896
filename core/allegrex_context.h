// The architectural state of the guest processor: integer unit, FPU and VFPU.
// Separately built corpus libraries access these fields directly, so their
// order and widths never change.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ambrel {

// Indices into AllegrexContext::vfpu_ctrl (control register 128 + k is word k).
enum VfpuControl : uint32_t {
    kVfpuPrefixS = 0,
    kVfpuPrefixT = 1,
    kVfpuPrefixD = 2,
    kVfpuCc = 3,
    kVfpuRng0 = 8,
};

inline constexpr uint32_t kVfpuPrefixReset = 0xE4;
inline constexpr uint32_t kFcr31Condition = 1u << 23;

// The constants a source prefix can select, indexed by (abs bit << 2) | swizzle:
// 0, 1, 2, 1/2, 3, 1/3, 1/4, 1/6 as single-precision bits.
inline constexpr uint32_t kVfpuPrefixConstants[8] = {
    0x00000000u, 0x3F800000u, 0x40000000u, 0x3F000000u,
    0x40400000u, 0x3EAAAAABu, 0x3E800000u, 0x3E2AAAABu,
};

// Lane `lane` of a source prefix word p over input lanes v[0..n-1]: a
// constant, or an input lane (0 for a swizzle at or beyond n) with its sign
// cleared by the abs bit; the negate bit then flips the sign of either.
inline float vfpu_prefix_lane(uint32_t p, const float* v, uint32_t n, uint32_t lane) {
    const uint32_t swizzle = (p >> (2 * lane)) & 3;
    const uint32_t abs_bit = (p >> (8 + lane)) & 1;
    uint32_t bits;
    if ((p >> (12 + lane)) & 1) {
        bits = kVfpuPrefixConstants[(abs_bit << 2) | swizzle];
    } else {
        bits = swizzle < n ? std::bit_cast<uint32_t>(v[swizzle]) : 0u;
        if (abs_bit) {
            bits &= 0x7FFFFFFFu;
        }
    }
    if ((p >> (16 + lane)) & 1) {
        bits ^= 0x80000000u;
    }
    return std::bit_cast<float>(bits);
}

// One lane of a source prefix of a size fixed at compile time. Translated code
// inlines this object, so it holds exactly these two pointers in this order:
// the prefix word and the source values as they were before the prefix.
template <uint32_t N>
struct VfpuSourcePrefixLane {
    static_assert(N == 1 || N == 3 || N == 4, "source prefixes are compiled for sizes 1, 3 and 4");

    const uint32_t* prefix;
    const float* values;

    float operator()(uint32_t lane) const { return vfpu_prefix_lane(*prefix, values, N, lane); }
};

// Round to nearest with ties to even, as the FPU's default rounding mode does.
inline double round_half_even(double d) {
    const double f = __builtin_floor(d);
    const double g = d - f;
    if (g < 0.5) {
        return f;
    }
    if (g > 0.5) {
        return f + 1.0;
    }
    return __builtin_fmod(f, 2.0) != 0.0 ? f + 1.0 : f;
}

// Binary single-precision arithmetic as the guest code sees it. x86 gives
// the NaN of its first operand when both are NaNs, but the compiler may swap
// the operands of + and *, so the result is fixed here: the host's result,
// except that a NaN operand gives the first NaN operand, made quiet.
inline float first_nan_operand(float a, float b) {
    const uint32_t bits = a != a ? std::bit_cast<uint32_t>(a) : std::bit_cast<uint32_t>(b);
    return std::bit_cast<float>(bits | 0x00400000u);
}

inline float guest_add(float a, float b) {
    const float r = a + b;
    return r == r || (a == a && b == b) ? r : first_nan_operand(a, b);
}

inline float guest_sub(float a, float b) {
    const float r = a - b;
    return r == r || (a == a && b == b) ? r : first_nan_operand(a, b);
}

inline float guest_mul(float a, float b) {
    const float r = a * b;
    return r == r || (a == a && b == b) ? r : first_nan_operand(a, b);
}

inline float guest_div(float a, float b) {
    const float r = a / b;
    return r == r || (a == a && b == b) ? r : first_nan_operand(a, b);
}

struct AllegrexContext {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
    uint32_t pc;
    float fpr[32];
    uint32_t fcr31;
    float vfpr[128];
    uint32_t vfpu_ctrl[16];

    // Round.w.s (0), trunc.w.s (1), ceil.w.s (2), floor.w.s (3); any other
    // mode uses the rounding mode in fcr31 bits 0-1 (cvt.w.s passes 4).
    uint32_t fpu_float_to_word(float x, uint32_t mode) const;

    // Storage index of single VFPU register r: matrix m is 16 consecutive
    // entries, column by column.
    static constexpr uint32_t vfpu_index(uint32_t r) {
        return (r & 0x1F) * 4 + ((r >> 5) & 3);
    }

    // --- VFPU operand access, prefixes and operations (vfpu.cpp, vfpu_ops.cpp) ---

    // Registers are 7-bit numbers, n is the operand size (1 to 4). Vector
    // buffers hold 4 floats, matrix buffers 16 (vector k at out[4k]).
    void read_vfpu_vector(float* out, uint32_t r, uint32_t n) const;
    void write_vfpu_vector(const float* in, uint32_t r, uint32_t n);
    void read_vfpu_matrix(float* out, uint32_t r, uint32_t n) const;
    void write_vfpu_matrix(const float* in, uint32_t r, uint32_t n);

    // which: 0 the source prefix S, 1 the second-source prefix T; any other
    // value applies nothing. Neither reads nor applying changes a prefix word.
    void read_vfpu_vector_with_source_prefix(float* out, uint32_t r, uint32_t n,
                                             uint32_t which) const;
    void apply_vfpu_source_prefix(float* values, uint32_t n, uint32_t which) const;

    template <uint32_t N, uint32_t Which>
    void apply_vfpu_source_prefix_ct(float* values) const {
        static_assert(Which < 2, "only S and T are source prefixes");
        if (vfpu_ctrl[Which] == kVfpuPrefixReset) {
            return;
        }
        float in[N];
        for (uint32_t i = 0; i < N; ++i) {
            in[i] = values[i];
        }
        const VfpuSourcePrefixLane<N> lane{&vfpu_ctrl[Which], in};
        for (uint32_t i = 0; i < N; ++i) {
            values[i] = lane(i);
        }
    }

    // Saturates and masks by D, writes vector r, then resets all three prefixes.
    void write_vfpu_vector_with_destination_prefix(const float* in, uint32_t r, uint32_t n);

    static float vfpu_dot_psp(const float* a, const float* b, uint32_t n);
    // Both buffers hold four lanes; the mode byte picks the summation.
    static float vfpu_dot_prefixed(const float* a, const float* b, uint32_t n);
    // 0: the PSP's truncating summation; 1: a fused multiply-add chain.
    static uint8_t& vfpu_dot_mode();

    void execute_vfpu_cross_quat(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    void execute_vfpu_horizontal(uint32_t vd, uint32_t vs, uint32_t n, bool average);
    void execute_vfpu_vminmax(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n, bool maximum);
    void execute_vfpu_vocp(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vmscl(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    // Takes no prefix and resets them all.
    void execute_vfpu_vmmul(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    // m is the matrix size, n the vector's.
    void execute_vfpu_vtfm(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n, uint32_t m);
    // kind: 3 identity, 6 zero, 7 one.
    void execute_vfpu_matrix_init(uint32_t vd, uint32_t n, uint32_t kind);
    void execute_vfpu_vmmov(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vf2h(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vh2f(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vi2uc(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vi2s(uint32_t vd, uint32_t vs, uint32_t n);
    void execute_vfpu_vt5650(uint32_t vd, uint32_t vs, uint32_t n);
    // kind: 1 vrndi, 2 vrndf1, 3 vrndf2.
    void execute_vfpu_vrnd(uint32_t vd, uint32_t n, uint32_t kind);
    // kind: 0 vuc2i, 1 vc2i, 2 vus2i, 3 vs2i.
    void execute_vfpu_vx2i(uint32_t vd, uint32_t vs, uint32_t n, uint32_t kind);
    void execute_vfpu_vrot(uint32_t vd, uint32_t vs, uint32_t n, uint32_t imm5);
    void execute_vfpu_vscl(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    void execute_vfpu_vdot(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    void execute_vfpu_vhdp(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n);
    // kind: 5 vscmp, 6 vsge, 7 vslt.
    void execute_vfpu_compare3(uint32_t vd, uint32_t vs, uint32_t vt, uint32_t n, uint32_t kind);
    // condition 0-15; writes only the condition codes.
    void execute_vfpu_vcmp(uint32_t vs, uint32_t vt, uint32_t n, uint32_t condition);
    // cc_index 0-5 one code for all lanes, 6 one code per lane, 7 no move.
    void execute_vfpu_vcmov(uint32_t vd, uint32_t vs, uint32_t n, uint32_t cc_index, bool if_false);
};

// The prefixes' state after every VFPU instruction that consumes them.
inline void reset_vfpu_prefixes(AllegrexContext& ctx) {
    ctx.vfpu_ctrl[kVfpuPrefixS] = kVfpuPrefixReset;
    ctx.vfpu_ctrl[kVfpuPrefixT] = kVfpuPrefixReset;
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0;
}

static_assert(sizeof(AllegrexContext) == 212 * 4, "AllegrexContext is 212 words");
static_assert(offsetof(AllegrexContext, gpr) == 0);
static_assert(offsetof(AllegrexContext, hi) == 128);
static_assert(offsetof(AllegrexContext, lo) == 132);
static_assert(offsetof(AllegrexContext, pc) == 136);
static_assert(offsetof(AllegrexContext, fpr) == 140);
static_assert(offsetof(AllegrexContext, fcr31) == 268);
static_assert(offsetof(AllegrexContext, vfpr) == 272);
static_assert(offsetof(AllegrexContext, vfpu_ctrl) == 784);

}  // namespace ambrel
