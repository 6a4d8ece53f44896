// The architectural state of the guest processor: integer unit, FPU and VFPU.
// Separately built corpus libraries access these fields directly, so their
// order and widths never change.
#pragma once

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
};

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
