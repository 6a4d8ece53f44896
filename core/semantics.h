// The effect of one decoded, non-branch Allegrex instruction on the CPU
// context and guest memory, for the fallback interpreter. Branches, jumps and
// their delay slots are resolved by the interpreter itself.
#pragma once

#include <bit>
#include <cstdint>

#include "core/allegrex_context.h"
#include "core/decoder.h"

namespace ambrel {

class Runtime;

// pc is the instruction's own address (for a delay slot, the branch address
// plus 4). Answers false after reporting an instruction that cannot run, or
// an arithmetic overflow, to the runtime; the context's pc then names the
// instruction and nothing of it has been written. Exceptions of guest memory
// pass through.
bool execute_interpreted_instruction(Runtime& runtime, AllegrexContext& ctx,
                                     const DecodedInstruction& insn, uint32_t pc);

// Pieces of the integer unit shared by the plain executor and the
// interpreter's blocks.
inline uint32_t byte_swap(uint32_t x) {
    return (x << 24) | ((x & 0xFF00u) << 8) | ((x >> 8) & 0xFF00u) | (x >> 24);
}

inline uint32_t reverse_bits(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return byte_swap(x);
}

inline uint64_t hi_lo(const AllegrexContext& ctx) {
    return (static_cast<uint64_t>(ctx.hi) << 32) | ctx.lo;
}

inline void set_hi_lo(AllegrexContext& ctx, uint64_t value) {
    ctx.hi = static_cast<uint32_t>(value >> 32);
    ctx.lo = static_cast<uint32_t>(value);
}

inline uint64_t signed_product(uint32_t a, uint32_t b) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) *
                                 static_cast<int64_t>(static_cast<int32_t>(b)));
}

inline uint64_t unsigned_product(uint32_t a, uint32_t b) {
    return static_cast<uint64_t>(a) * static_cast<uint64_t>(b);
}

// div and divu, with the PSP's results for a zero divisor and for the one
// quotient that overflows.
inline void divide_signed(AllegrexContext& ctx, uint32_t rs, uint32_t rt) {
    const int32_t a = static_cast<int32_t>(rs);
    const int32_t b = static_cast<int32_t>(rt);
    if (b == 0) {
        ctx.lo = a >= 0 ? 0xFFFFFFFFu : 1u;
        ctx.hi = rs;
    } else if (a == INT32_MIN && b == -1) {
        ctx.lo = 0x80000000u;
        ctx.hi = 0;
    } else {
        ctx.lo = static_cast<uint32_t>(a / b);
        ctx.hi = static_cast<uint32_t>(a % b);
    }
}

inline void divide_unsigned(AllegrexContext& ctx, uint32_t rs, uint32_t rt) {
    if (rt == 0) {
        ctx.lo = 0xFFFFFFFFu;
        ctx.hi = rs;
    } else {
        ctx.lo = rs / rt;
        ctx.hi = rs % rt;
    }
}

// c.cond.s of a against b for condition 0-7 (the word's 8-15 behave as 0-7
// and raise nothing).
inline bool fpu_condition(float a, float b, uint32_t condition) {
    const bool unordered = a != a || b != b;
    switch (condition & 7) {
    case 0: return false;
    case 1: return unordered;
    case 2: return !unordered && a == b;
    case 3: return unordered || a == b;
    case 4: return !unordered && a < b;
    case 5: return unordered || a < b;
    case 6: return !unordered && a <= b;
    default: return unordered || a <= b;
    }
}

// c.cond.s: fs is the rd field, ft the rt field, the condition the low four
// bits of the word.
bool fpu_compare_condition(const AllegrexContext& ctx, const DecodedInstruction& insn);

// mul.s: an infinity times a zero gives the PSP's positive quiet NaN, where
// the host's is negative.
inline float fpu_multiply(float a, float b) {
    const uint32_t x = std::bit_cast<uint32_t>(a) & 0x7FFFFFFFu;
    const uint32_t y = std::bit_cast<uint32_t>(b) & 0x7FFFFFFFu;
    if ((x == 0x7F800000u && y == 0) || (x == 0 && y == 0x7F800000u)) {
        return std::bit_cast<float>(0x7FC00000u);
    }
    return guest_mul(a, b);
}

}  // namespace ambrel
