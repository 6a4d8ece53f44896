/*
 * Carries out a single decoded instruction by switching on its op: integer, memory and HI/LO work
 * is done in execute_interpreted_instruction, while floating-point and vector ops are passed on to
 * execute_fpu and execute_vfpu. Each handler takes its operands into locals before it writes a
 * result, so a destination register may also be a source. Memory operands go through small load
 * and store helpers that try a direct RAM access first and fall back to the memory object.
 * Failures go through the report helpers, which set the context's pc, notify the runtime and hand
 * false back up to the caller.
 */
#include "core/semantics.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "core/extra_instructions.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace ambrel {

static_assert(std::endian::native == std::endian::little,
              "guest RAM is read directly as little-endian host words");

namespace {

using Op = AllegrexOp;

// ---- general registers

inline void set_gpr(AllegrexContext& ctx, uint32_t index, uint32_t value) {
    // Register 0 must keep reading as zero, so a result aimed at it is dropped. Integer results
    // therefore go through here instead of assigning to gpr directly.
    if (index != 0) {
        ctx.gpr[index] = value;
    }
}

// Sign-extends the 16-bit immediate and returns it unsigned, so adding it wraps modulo 2^32:
// 0xFFFC becomes 0xFFFFFFFC, and adding that subtracts 4.
inline uint32_t simm(const DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm)));
}

inline uint32_t low_mask(uint32_t bits) {
    // A shift by 32 is undefined in C++, so the full-width mask is a case of its own. Ext reaches
    // it when its size field is 31; a count of 0 gives an empty mask, which Ins relies on.
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
}

// ---- guest memory: the fast test of translated code, else the slow paths

inline uint32_t ram_offset(uint32_t address) {
    // The subtraction is unsigned, so an address below the RAM base wraps to a very large offset.
    // One comparison against a limit then tests both ends of RAM.
    return (address & kGuestAddressMask) - kRamBase;
}

inline uint8_t load8(Runtime& rt, uint32_t address) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    // The limit is inclusive: it is the last offset the direct path accepts. The 16-bit and 32-bit
    // helpers compare against limits of their own because a wider access reaches further past its
    // offset.
    if (offset <= view.limit8) {
        return view.ram_base[offset];
    }
    return rt.memory.aot_load8_slow(address);
}

inline uint16_t load16(Runtime& rt, uint32_t address) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit16) {
        uint16_t value;
        // memcpy reads the halfword without requiring the host pointer to be aligned or breaking
        // the aliasing rules.
        std::memcpy(&value, view.ram_base + offset, sizeof value);
        return value;
    }
    return rt.memory.aot_load16_slow(address);
}

inline uint32_t load32(Runtime& rt, uint32_t address) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit32) {
        uint32_t value;
        std::memcpy(&value, view.ram_base + offset, sizeof value);
        return value;
    }
    return rt.memory.aot_load32_slow(address);
}

inline void store8(Runtime& rt, uint32_t address, uint8_t value) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    // Stores have a second condition that loads lack: while force_slow_stores is set, even an
    // address inside RAM goes to the slow path. A new store helper must test it too.
    if (offset <= view.limit8 && !view.force_slow_stores) {
        view.ram_base[offset] = value;
        return;
    }
    rt.memory.aot_store8_slow(address, value);
}

inline void store16(Runtime& rt, uint32_t address, uint16_t value) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit16 && !view.force_slow_stores) {
        std::memcpy(view.ram_base + offset, &value, sizeof value);
        return;
    }
    rt.memory.aot_store16_slow(address, value);
}

inline void store32(Runtime& rt, uint32_t address, uint32_t value) {
    const AotFastView& view = rt.view;
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit32 && !view.force_slow_stores) {
        std::memcpy(view.ram_base + offset, &value, sizeof value);
        return;
    }
    rt.memory.aot_store32_slow(address, value);
}

// ---- floating point

inline uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }
inline float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }


// Moves between registers and memory use raw bits, so an integer or a NaN payload held in a float
// register is carried as a pattern and not converted as a number.
inline uint32_t fpr_bits(const AllegrexContext& ctx, uint32_t index) {
    return bits_of(ctx.fpr[index]);
}

inline void set_fpr_bits(AllegrexContext& ctx, uint32_t index, uint32_t bits) {
    ctx.fpr[index] = float_of(bits);
}

// ---- VFPU operand fields

struct VfpuFields {
    uint32_t vd;
    uint32_t vs;
    uint32_t vt;
    // Element count, 1 to 4, built from two separate bits: bit 15 adds 2 and bit 7 adds 1. With
    // bit 15 set and bit 7 clear, n is 3.
    uint32_t n;
    // Covers the same bits as d and the low part of vt; the op decides which reading applies.
    uint32_t imm5;
    uint32_t c;  // bits 21-25
    uint32_t d;  // bits 16-20
    uint32_t f;  // bits 23-25
};

inline VfpuFields vfpu_fields(uint32_t word) {
    return VfpuFields{
        word & 0x7F,
        (word >> 8) & 0x7F,
        (word >> 16) & 0x7F,
        1 + ((word >> 15) & 1) * 2 + ((word >> 7) & 1),
        (word >> 16) & 0x1F,
        (word >> 21) & 0x1F,
        (word >> 16) & 0x1F,
        (word >> 23) & 7,
    };
}

// NaN is tested first and returned as it is. Negative zero also passes through unchanged, because
// it is neither below 0 nor above 1; case 4 of vfpu_unary differs by turning it into positive
// zero.
inline float clamp_unit_keep_nan(float x) {
    if (std::isnan(x)) {
        return x;
    }
    if (x < 0.0f) {
        return 0.0f;
    }
    return x > 1.0f ? 1.0f : x;
}

// Single precision: the products with pi/2 and 2/pi are rounded before the
// library function sees them, as the PSP computes them.
constexpr float kHalfPi = 1.5707964f;
// Converts an angle in radians to quarter turns, the unit the vector trigonometry works in;
// kHalfPi converts the other way.
constexpr float kTwoOverPi = 0.63661975f;

// Computes one element of a unary vector op selected by d. False means d has no operation here;
// out is then untouched and the caller reports the instruction.
inline bool vfpu_unary(uint32_t d, float x, float& out) {
    switch (d) {
    case 0: out = x; return true;
    // Absolute value and negation work on the sign bit alone, so they also act on NaNs and zeros
    // and keep the remaining bits.
    case 1: out = float_of(bits_of(x) & 0x7FFFFFFFu); return true;
    case 2: out = float_of(bits_of(x) ^ 0x80000000u); return true;
    case 4:
        if (std::isnan(x)) {
            out = x;
        } else if (x > 0.0f) {
            out = x > 1.0f ? 1.0f : x;
        } else {
            // Reached by zero, negative zero and negative numbers, all of which give positive
            // zero.
            out = 0.0f;
        }
        return true;
    case 5:
        if (std::isnan(x)) {
            out = x;
        } else if (x < -1.0f) {
            out = -1.0f;
        } else {
            out = x > 1.0f ? 1.0f : x;
        }
        return true;
    case 16: out = 1.0f / x; return true;
    case 17: out = 1.0f / std::sqrt(x); return true;
    // The argument counts quarter turns: x = 1 is multiplied to pi/2, giving a sine of 1.
    case 18: out = std::sin(x * kHalfPi); return true;
    case 19: out = std::cos(x * kHalfPi); return true;
    case 20: out = std::exp2(x); return true;
    case 21: out = std::log2(x); return true;
    // The sign bit is cleared after the root, so negative zero gives positive zero and the NaN
    // from a negative input comes out with a clear sign.
    case 22: out = float_of(bits_of(std::sqrt(x)) & 0x7FFFFFFFu); return true;
    case 23: out = std::asin(x) * kTwoOverPi; return true;
    case 24: out = -1.0f / x; return true;
    case 26: out = -std::sin(x * kHalfPi); return true;
    case 28: out = 1.0f / std::exp2(x); return true;
    default: return false;
    }
}

// Held as bit patterns so that no decimal conversion can alter them. The index is a 5-bit field,
// so 32 entries cover every possible value and no range check is needed.
constexpr uint32_t kVcstConstants[32] = {
    0x00000000u, 0x7F7FFFFFu, 0x3FB504F3u, 0x3F3504F3u, 0x3F906EBAu, 0x3F22F983u,
    0x3EA2F983u, 0x3F490FDBu, 0x3FC90FDBu, 0x40490FDBu, 0x402DF854u, 0x3FB8AA3Bu,
    0x3EDE5BD9u, 0x3F317218u, 0x40135D8Eu, 0x40C90FDBu, 0x3F060A92u, 0x3E9A209Bu,
    0x40549A78u, 0x3F5DB3D7u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// vf2in / vf2iz / vf2iu / vf2id of one element already scaled. The range
// test is made in double precision: in single precision 2147483647 rounds to
// 2^31, which would let 2^31 itself through to an overflowing conversion.
inline uint32_t vfpu_float_to_int(float x, float scale, uint32_t kind) {
    // NaN fails every comparison below and would reach the integer cast, which is undefined for
    // it, so it gets the largest positive result here.
    if (std::isnan(x)) {
        return 0x7FFFFFFFu;
    }
    // The scaling is done in single precision and only the product is widened. For x = 1.25 and
    // scale 2, y is 2.5: kinds 16 and 17 give 2, kind 18 gives 3, and the default gives 2.
    const float y = x * scale;
    const double wide = static_cast<double>(y);
    if (wide > 2147483647.0) {
        return 0x7FFFFFFFu;
    }
    if (wide <= -2147483648.0) {
        return 0x80000000u;
    }
    double rounded;
    switch (kind) {
    case 16: rounded = round_half_even(wide); break;
    case 17: rounded = std::trunc(wide); break;
    case 18: rounded = std::ceil(wide); break;
    default: rounded = std::floor(wide); break;
    }
    // The cast cannot overflow: the range tests have passed, and floats near 2^31 are already
    // whole numbers, so rounding does not move them past the limit.
    return static_cast<uint32_t>(static_cast<int32_t>(rounded));
}

// Reports text for the instruction at pc; the context's pc names it so that
// the runtime's hook and message see the failing instruction.
bool report_unsupported(Runtime& rt, AllegrexContext& ctx, uint32_t pc, uint32_t word,
                        const std::string& text) {
    ctx.pc = pc;
    rt.unsupported(pc, word, text);
    return false;
}

bool report_not_interpreted(Runtime& rt, AllegrexContext& ctx, const DecodedInstruction& insn,
                            uint32_t pc) {
    const std::string text = insn.mnemonic + " not interpreted";
    return report_unsupported(rt, ctx, pc, insn.word, text);
}

// Like report_unsupported, this sets pc before calling the runtime and returns false, so a caller
// can return its result directly. It must be called before the destination register is written.
bool report_overflow(Runtime& rt, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    ctx.pc = pc;
    rt.arithmetic_overflow(pc, word);
    return false;
}

// The message is built on first use and then kept, so the reference stays valid and repeated
// reports do not build it again. The three functions below work the same way.
const std::string& text_cfc1() {
    static const std::string text = "unsupported CFC1 control register";
    return text;
}
const std::string& text_ctc1() {
    static const std::string text = "unsupported CTC1 control register";
    return text;
}
const std::string& text_vsocp() {
    static const std::string text = "vsocp with triple/quad source";
    return text;
}
const std::string& text_vbfy1() {
    static const std::string text = "vbfy1 with single/triple source";
    return text;
}

// ---- VFPU instructions computed here

bool execute_vfpu(Runtime& rt, AllegrexContext& ctx, const DecodedInstruction& insn,
                  uint32_t pc) {
    const uint32_t word = insn.word;
    const VfpuFields v = vfpu_fields(word);
    const uint32_t n = v.n;

    // Most cases follow one pattern: read the sources with prefixes 0 and 1 applied, compute into
    // a local array, then write through the destination prefix. Rejections return before the
    // write, so the destination vector stays as it was.
    switch (insn.op) {
    case Op::Mfv: {
        const uint32_t r = word & 0xFF;
        uint32_t value = 0;
        // Numbers below 128 name vector elements, which vfpu_index maps to their storage slot.
        // Numbers 128 to 143 name control registers, so 130 reads vfpu_ctrl[2]; anything higher
        // reads as 0.
        if (r < 128) {
            value = bits_of(ctx.vfpr[AllegrexContext::vfpu_index(r)]);
        } else if (r < 144) {
            value = ctx.vfpu_ctrl[r - 128];
        }
        set_gpr(ctx, insn.rt, value);
        return true;
    }
    case Op::Mtv: {
        const uint32_t r = word & 0xFF;
        const uint32_t value = ctx.gpr[insn.rt];
        if (r < 128) {
            ctx.vfpr[AllegrexContext::vfpu_index(r)] = float_of(value);
        } else if (r < 144) {
            ctx.vfpu_ctrl[r - 128] = value;
        }
        return true;
    }
    case Op::Vpfx: {
        const uint32_t which = (word >> 24) & 3;
        // The two source prefixes keep 20 bits and are stored under the same numbers, 0 and 1,
        // that the prefixed reads below pass as their last argument. The destination prefix keeps
        // 12 bits.
        if (which == 0 || which == 1) {
            ctx.vfpu_ctrl[which] = word & 0xFFFFF;
        } else if (which == 2) {
            ctx.vfpu_ctrl[kVfpuPrefixD] = word & 0xFFF;
        } else {
            return report_not_interpreted(rt, ctx, insn, pc);
        }
        return true;
    }
    case Op::Vflush:
        // A word whose upper half is 0xFFFF is greater than this bound and leaves the prefixes as
        // they are; any lower word that decodes to this op resets them.
        if (word <= 0xFFFEFFFFu) {
            reset_vfpu_prefixes(ctx);
        }
        return true;
    case Op::LvS: {
        // The register number is split: bits 16-20 give its low five bits and bits 0-1 its top
        // two. Those two bits also sit inside the immediate, so they are masked off the offset. A
        // low half of 0x0012 adds 64 to the register number and 16 to the address.
        const uint32_t r = ((word >> 16) & 0x1F) | ((word & 3) << 5);
        const uint32_t address = ctx.gpr[insn.rs] + (simm(insn) & ~3u);
        ctx.vfpr[AllegrexContext::vfpu_index(r)] = float_of(load32(rt, address));
        return true;
    }
    case Op::SvS: {
        const uint32_t r = ((word >> 16) & 0x1F) | ((word & 3) << 5);
        const uint32_t address = ctx.gpr[insn.rs] + (simm(insn) & ~3u);
        store32(rt, address, bits_of(ctx.vfpr[AllegrexContext::vfpu_index(r)]));
        return true;
    }
    case Op::LvQ: {
        // Only bit 0 goes into the register number here, as bit 5, yet both low bits are still
        // removed from the offset.
        const uint32_t r = ((word >> 16) & 0x1F) | ((word & 1) << 5);
        const uint32_t address = ctx.gpr[insn.rs] + (simm(insn) & ~3u);
        float values[4];
        // All four words are loaded before the vector is written, so an exception from a later
        // load leaves the registers unchanged.
        for (uint32_t i = 0; i < 4; ++i) {
            values[i] = float_of(load32(rt, address + 4 * i));
        }
        ctx.write_vfpu_vector(values, r, 4);
        return true;
    }
    case Op::SvQ: {
        const uint32_t r = ((word >> 16) & 0x1F) | ((word & 1) << 5);
        const uint32_t address = ctx.gpr[insn.rs] + (simm(insn) & ~3u);
        float values[4] = {};
        ctx.read_vfpu_vector(values, r, 4);
        for (uint32_t i = 0; i < 4; ++i) {
            store32(rt, address + 4 * i, bits_of(values[i]));
        }
        return true;
    }
    case Op::ViimS: {
        // The destination is in the vt field, not vd. Every 16-bit integer is exact in single
        // precision, so nothing is rounded.
        const float values[4] = {static_cast<float>(static_cast<int16_t>(insn.imm)), 0, 0, 0};
        ctx.write_vfpu_vector_with_destination_prefix(values, v.vt, 1);
        return true;
    }
    case Op::VfimS: {
        const float values[4] = {float_of(half_to_float(insn.imm)), 0, 0, 0};
        ctx.write_vfpu_vector_with_destination_prefix(values, v.vt, 1);
        return true;
    }
    case Op::Vbinop: {
        const uint32_t opcode = word >> 26;
        enum { Mul, Add, Sub, Div } kind;
        // Primary opcode 25 means multiply whatever f holds; for other opcodes f selects the
        // operation. An unlisted f is reported before the operands are read.
        if (opcode == 25) {
            kind = Mul;
        } else if (v.f == 0) {
            kind = Add;
        } else if (v.f == 1) {
            kind = Sub;
        } else if (v.f == 7) {
            kind = Div;
        } else {
            return report_not_interpreted(rt, ctx, insn, pc);
        }
        float s[4] = {}, t[4] = {}, out[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, n, 0);
        ctx.read_vfpu_vector_with_source_prefix(t, v.vt, n, 1);
        for (uint32_t i = 0; i < n; ++i) {
            switch (kind) {
            case Mul: out[i] = guest_mul(s[i], t[i]); break;
            case Add: out[i] = guest_add(s[i], t[i]); break;
            case Sub: out[i] = guest_sub(s[i], t[i]); break;
            case Div: out[i] = guest_div(s[i], t[i]); break;
            }
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vunop: {
        float s[4] = {}, out[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            // Every element uses the same d, so an unknown operation is caught on the first one,
            // before the write below.
            if (!vfpu_unary(v.d, s[i], out[i])) {
                return report_not_interpreted(rt, ctx, insn, pc);
            }
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vconst: {
        if (v.d != 6 && v.d != 7) {
            return report_not_interpreted(rt, ctx, insn, pc);
        }
        const float value = v.d == 7 ? 1.0f : 0.0f;
        const float out[4] = {value, value, value, value};
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vidt: {
        float out[4] = {};
        // Produces one row of an identity matrix, its position taken from the low bits of vd: with
        // n = 4 and vd = 6, element 2 becomes 1. For sizes 1 and 3 the chosen index can lie past
        // the written elements, leaving them all zero; the four-entry array keeps it in bounds.
        out[n >= 3 ? (v.vd & 3) : (v.vd & 1)] = 1.0f;
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vcst: {
        // The 5-bit index stays inside the table, and the one constant is repeated in every
        // element.
        const float value = float_of(kVcstConstants[v.imm5]);
        const float out[4] = {value, value, value, value};
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vsgn: {
        float s[4] = {}, out[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            // NaN fails both comparisons, so it gives 0, as do both zeros.
            out[i] = s[i] < 0.0f ? -1.0f : (s[i] > 0.0f ? 1.0f : 0.0f);
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::VcrsT: {
        float s[4] = {}, t[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, 3, 0);
        ctx.read_vfpu_vector_with_source_prefix(t, v.vt, 3, 1);
        // Only the positive products of a cross product are formed; nothing is subtracted. For s =
        // (1, 2, 3) and t = (4, 5, 6) the result is (12, 12, 5). The size is fixed at 3, whatever
        // n says.
        const float out[4] = {guest_mul(s[1], t[2]), guest_mul(s[2], t[0]), guest_mul(s[0], t[1]), 0.0f};
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, 3);
        return true;
    }
    case Op::Vsocp: {
        // Each source element yields two results, so more than two sources would overrun the
        // four-element output.
        if (n > 2) {
            return report_unsupported(rt, ctx, pc, word, text_vsocp());
        }
        float s[4] = {}, out[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            // An input of 0.25 gives the pair 0.75, 0.25, and 1.5 gives 0, 1 after clamping.
            out[2 * i] = clamp_unit_keep_nan(1.0f - s[i]);
            out[2 * i + 1] = clamp_unit_keep_nan(s[i]);
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, 2 * n);
        return true;
    }
    case Op::Vbfy1: {
        // The elements are combined in neighbouring pairs, so the count must be even. The pair (5,
        // 3) becomes sum 8 and difference 2.
        if (n != 2 && n != 4) {
            return report_unsupported(rt, ctx, pc, word, text_vbfy1());
        }
        float s[4] = {}, out[4] = {};
        ctx.read_vfpu_vector_with_source_prefix(s, v.vs, n, 0);
        out[0] = s[0] + s[1];
        out[1] = s[0] - s[1];
        if (n == 4) {
            out[2] = s[2] + s[3];
            out[3] = s[2] - s[3];
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    case Op::Vf2i: {
        float s[4] = {};
        ctx.read_vfpu_vector(s, v.vs, n);
        ctx.apply_vfpu_source_prefix(s, n, 0);
        // The scale is 2 to the power imm5, so imm5 = 8 multiplies by 256 and leaves 8 fraction
        // bits in the integer.
        const float scale = std::ldexp(1.0f, static_cast<int>(v.imm5));
        float out[4] = {};
        // The old destination is loaded first because elements masked by the prefix are skipped in
        // the loop and must be written back unchanged.
        ctx.read_vfpu_vector(out, v.vd, n);
        const uint32_t dprefix = ctx.vfpu_ctrl[kVfpuPrefixD];
        for (uint32_t i = 0; i < n; ++i) {
            // Bits 8-11 of the destination prefix are the write masks of elements 0-3. Only the
            // masks are applied here: the result is an integer pattern, not a float value.
            if (((dprefix >> (8 + i)) & 1) == 0) {
                out[i] = float_of(vfpu_float_to_int(s[i], scale, v.c));
            }
        }
        ctx.write_vfpu_vector(out, v.vd, n);
        // The plain vector write above is used in place of the prefixed one, so the prefixes are
        // reset explicitly. This must come after dprefix has been read.
        reset_vfpu_prefixes(ctx);
        return true;
    }
    case Op::Vi2f: {
        float s[4] = {}, out[4] = {};
        ctx.read_vfpu_vector(s, v.vs, n);
        ctx.apply_vfpu_source_prefix(s, n, 0);
        const float scale = std::ldexp(1.0f, -static_cast<int>(v.imm5));
        for (uint32_t i = 0; i < n; ++i) {
            // The register bits are taken as a signed integer, converted and then scaled down:
            // bits 3 with imm5 = 1 give 1.5. Integers too wide for a float are rounded by the
            // conversion, before the scaling.
            out[i] = static_cast<float>(static_cast<int32_t>(bits_of(s[i]))) * scale;
        }
        ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, n);
        return true;
    }
    // ---- delegated to the context ----
    case Op::Vh2f: ctx.execute_vfpu_vh2f(v.vd, v.vs, n); return true;
    case Op::Vf2h: ctx.execute_vfpu_vf2h(v.vd, v.vs, n); return true;
    case Op::Vx2i: ctx.execute_vfpu_vx2i(v.vd, v.vs, n, v.d & 3); return true;
    // Only d = 28 selects the vi2uc form; every other d that decodes to this op takes the vi2s
    // form.
    case Op::Vi2x:
        if (v.d == 28) {
            ctx.execute_vfpu_vi2uc(v.vd, v.vs, n);
        } else {
            ctx.execute_vfpu_vi2s(v.vd, v.vs, n);
        }
        return true;
    case Op::Vrnd: ctx.execute_vfpu_vrnd(v.vd, n, v.d); return true;
    case Op::Vt5650: ctx.execute_vfpu_vt5650(v.vd, v.vs, n); return true;
    // Shares its helper with Vmconst but passes a fixed selector of 3, where Vmconst takes the
    // selector from bits 16-19 of the word.
    case Op::Vmidt: ctx.execute_vfpu_matrix_init(v.vd, n, 3); return true;
    case Op::Vmconst: ctx.execute_vfpu_matrix_init(v.vd, n, (word >> 16) & 0xF); return true;
    case Op::Vmmov: ctx.execute_vfpu_vmmov(v.vd, v.vs, n); return true;
    case Op::Vocp: ctx.execute_vfpu_vocp(v.vd, v.vs, n); return true;
    case Op::Vhorizontal: ctx.execute_vfpu_horizontal(v.vd, v.vs, n, v.d == 7); return true;
    case Op::Vrot: ctx.execute_vfpu_vrot(v.vd, v.vs, n, v.imm5); return true;
    case Op::Vscl: ctx.execute_vfpu_vscl(v.vd, v.vs, v.vt, n); return true;
    case Op::Vdot: ctx.execute_vfpu_vdot(v.vd, v.vs, v.vt, n); return true;
    case Op::Vhdp: ctx.execute_vfpu_vhdp(v.vd, v.vs, v.vt, n); return true;
    case Op::Vcmp: ctx.execute_vfpu_vcmp(v.vs, v.vt, n, word & 0xF); return true;
    case Op::Vminmax: ctx.execute_vfpu_vminmax(v.vd, v.vs, v.vt, n, v.f == 3); return true;
    case Op::Vcompare3: ctx.execute_vfpu_compare3(v.vd, v.vs, v.vt, n, v.f); return true;
    case Op::Vcmov:
        ctx.execute_vfpu_vcmov(v.vd, v.vs, n, (word >> 16) & 7, ((word >> 19) & 1) != 0);
        return true;
    case Op::Vmscl: ctx.execute_vfpu_vmscl(v.vd, v.vs, v.vt, n); return true;
    case Op::Vmmul: ctx.execute_vfpu_vmmul(v.vd, v.vs, v.vt, n); return true;
    // Two sizes are passed: n from the usual size bits, and a second one from bits 23-24 plus one,
    // giving 1 to 4.
    case Op::Vtfm: ctx.execute_vfpu_vtfm(v.vd, v.vs, v.vt, n, ((word >> 23) & 3) + 1); return true;
    case Op::VcrossQuat: ctx.execute_vfpu_cross_quat(v.vd, v.vs, v.vt, n); return true;
    default: return report_not_interpreted(rt, ctx, insn, pc);
    }
}

// ---- FPU

bool execute_fpu(Runtime& rt, AllegrexContext& ctx, const DecodedInstruction& insn,
                 uint32_t pc) {
    // The FPU formats reuse the decoder's integer fields: fd sits in sa, fs in rd and ft in rt.
    // Both operands are fetched before the switch, even for moves that ignore them, so fd may
    // equal fs or ft.
    const uint32_t fd = insn.sa;
    const uint32_t fs = insn.rd;
    const uint32_t ft = insn.rt;
    const float a = ctx.fpr[fs];
    const float b = ctx.fpr[ft];

    switch (insn.op) {
    case Op::Mfc1: set_gpr(ctx, insn.rt, fpr_bits(ctx, fs)); return true;
    case Op::Mtc1: set_fpr_bits(ctx, fs, ctx.gpr[insn.rt]); return true;
    case Op::Cfc1:
        // Register 31 is the one control register handled; any other number is reported with the
        // general register untouched.
        if (insn.rd != 31) {
            return report_unsupported(rt, ctx, pc, insn.word, text_cfc1());
        }
        set_gpr(ctx, insn.rt, ctx.fcr31);
        return true;
    case Op::Ctc1:
        if (insn.rd != 31) {
            return report_unsupported(rt, ctx, pc, insn.word, text_ctc1());
        }
        // Keeps bits 0-16, 23 and 24; the rest are cleared, so a later Cfc1 reads them back as
        // zero.
        ctx.fcr31 = ctx.gpr[insn.rt] & 0x0181FFFFu;
        return true;
    case Op::AddS: ctx.fpr[fd] = guest_add(a, b); return true;
    case Op::SubS: ctx.fpr[fd] = guest_sub(a, b); return true;
    case Op::DivS: ctx.fpr[fd] = guest_div(a, b); return true;
    // Multiplication goes through fpu_multiply and not straight to guest_mul, because infinity
    // times zero needs a particular NaN.
    case Op::MulS: ctx.fpr[fd] = fpu_multiply(a, b); return true;
    case Op::SqrtS: ctx.fpr[fd] = std::sqrt(a); return true;
    // Sign changes and moves work on the bits, so NaN payloads are kept.
    case Op::AbsS: set_fpr_bits(ctx, fd, bits_of(a) & 0x7FFFFFFFu); return true;
    case Op::NegS: set_fpr_bits(ctx, fd, bits_of(a) ^ 0x80000000u); return true;
    case Op::MovS: set_fpr_bits(ctx, fd, bits_of(a)); return true;
    // The result is an integer stored as bits in the float register, not a float value. The last
    // argument, 0 to 4, is what tells the five conversions apart.
    case Op::RoundWS: set_fpr_bits(ctx, fd, ctx.fpu_float_to_word(a, 0)); return true;
    case Op::TruncWS: set_fpr_bits(ctx, fd, ctx.fpu_float_to_word(a, 1)); return true;
    case Op::CeilWS: set_fpr_bits(ctx, fd, ctx.fpu_float_to_word(a, 2)); return true;
    case Op::FloorWS: set_fpr_bits(ctx, fd, ctx.fpu_float_to_word(a, 3)); return true;
    case Op::CvtWS: set_fpr_bits(ctx, fd, ctx.fpu_float_to_word(a, 4)); return true;
    case Op::CvtSW:
        // The inverse reading: the source register holds integer bits. Values beyond 24
        // significant bits may be rounded, so 16777217 cannot be represented exactly.
        ctx.fpr[fd] = static_cast<float>(static_cast<int32_t>(bits_of(a)));
        return true;
    case Op::CCondS:
        // Only the condition bit changes. It must be cleared as well as set, or an earlier true
        // result would survive a false comparison.
        if (fpu_compare_condition(ctx, insn)) {
            ctx.fcr31 |= kFcr31Condition;
        } else {
            ctx.fcr31 &= ~kFcr31Condition;
        }
        return true;
    default: return report_not_interpreted(rt, ctx, insn, pc);
    }
}

}  // namespace

bool fpu_compare_condition(const AllegrexContext& ctx, const DecodedInstruction& insn) {
    // The whole word can be passed because fpu_condition looks only at its low three bits.
    return fpu_condition(ctx.fpr[insn.rd & 31], ctx.fpr[insn.rt & 31], insn.word);
}

bool execute_interpreted_instruction(Runtime& runtime, AllegrexContext& c,
                                     const DecodedInstruction& insn, uint32_t pc) {
    // Read before the switch for every op, including those where these fields mean something else.
    // The cases use these copies, so writing rd or rt cannot disturb a source that shares its
    // register.
    const uint32_t rs = c.gpr[insn.rs];
    const uint32_t rt = c.gpr[insn.rt];
    const uint32_t sa = insn.sa;

    switch (insn.op) {
    case Op::Nop:
    // Cache operations have no effect here and count as done.
    case Op::Cache: return true;

    case Op::Addiu: set_gpr(c, insn.rt, rs + simm(insn)); return true;
    case Op::Slti:
        set_gpr(c, insn.rt, static_cast<int32_t>(rs) < static_cast<int32_t>(simm(insn)) ? 1 : 0);
        return true;
    // The immediate is sign-extended and then compared as unsigned, so 0xFFFF stands for
    // 0xFFFFFFFF and an rs of 5 sets the result to 1.
    case Op::Sltiu: set_gpr(c, insn.rt, rs < simm(insn) ? 1 : 0); return true;
    // The logical ops use the immediate field directly, without the sign extension that simm gives
    // the arithmetic ones.
    case Op::Andi: set_gpr(c, insn.rt, rs & insn.imm); return true;
    case Op::Ori: set_gpr(c, insn.rt, rs | insn.imm); return true;
    case Op::Xori: set_gpr(c, insn.rt, rs ^ insn.imm); return true;
    case Op::Lui: set_gpr(c, insn.rt, static_cast<uint32_t>(insn.imm) << 16); return true;

    case Op::Add:
    case Op::Sub: {
        const int64_t a = static_cast<int32_t>(rs);
        const int64_t b = static_cast<int32_t>(rt);
        const int64_t exact = insn.op == Op::Add ? a + b : a - b;
        // The 64-bit result is exact, so it differs from its own 32-bit truncation just when the
        // operation overflows: 0x7FFFFFFF + 1 is 2147483648 but truncates to -2147483648. The
        // destination is then left unwritten. Addu and Subu wrap instead.
        if (exact != static_cast<int32_t>(exact)) {
            return report_overflow(runtime, c, pc, insn.word);
        }
        set_gpr(c, insn.rd, static_cast<uint32_t>(exact));
        return true;
    }
    case Op::Addu: set_gpr(c, insn.rd, rs + rt); return true;
    case Op::Subu: set_gpr(c, insn.rd, rs - rt); return true;
    case Op::And: set_gpr(c, insn.rd, rs & rt); return true;
    case Op::Or: set_gpr(c, insn.rd, rs | rt); return true;
    case Op::Xor: set_gpr(c, insn.rd, rs ^ rt); return true;
    case Op::Nor: set_gpr(c, insn.rd, ~(rs | rt)); return true;
    case Op::Slt:
        set_gpr(c, insn.rd, static_cast<int32_t>(rs) < static_cast<int32_t>(rt) ? 1 : 0);
        return true;
    case Op::Sltu: set_gpr(c, insn.rd, rs < rt ? 1 : 0); return true;
    case Op::Max:
        set_gpr(c, insn.rd, static_cast<int32_t>(rs) > static_cast<int32_t>(rt) ? rs : rt);
        return true;
    case Op::Min:
        set_gpr(c, insn.rd, static_cast<int32_t>(rs) < static_cast<int32_t>(rt) ? rs : rt);
        return true;
    case Op::Movz:
        // When the condition fails, the destination keeps its old value; it is not zeroed.
        if (rt == 0) {
            set_gpr(c, insn.rd, rs);
        }
        return true;
    case Op::Movn:
        if (rt != 0) {
            set_gpr(c, insn.rd, rs);
        }
        return true;

    case Op::Sll: set_gpr(c, insn.rd, rt << sa); return true;
    case Op::Srl: set_gpr(c, insn.rd, rt >> sa); return true;
    case Op::Sra:
        set_gpr(c, insn.rd, static_cast<uint32_t>(static_cast<int32_t>(rt) >> sa));
        return true;
    case Op::Rotr: set_gpr(c, insn.rd, std::rotr(rt, static_cast<int>(sa))); return true;
    // Only the low five bits of the register count, so 33 shifts by 1. The mask also keeps the C++
    // shift below 32, where it is defined.
    case Op::Sllv: set_gpr(c, insn.rd, rt << (rs & 31)); return true;
    case Op::Srlv: set_gpr(c, insn.rd, rt >> (rs & 31)); return true;
    case Op::Srav:
        set_gpr(c, insn.rd, static_cast<uint32_t>(static_cast<int32_t>(rt) >> (rs & 31)));
        return true;
    case Op::Rotrv: set_gpr(c, insn.rd, std::rotr(rt, static_cast<int>(rs & 31))); return true;

    // A zero input gives 32, and so does Clo for a word of all ones.
    case Op::Clz: set_gpr(c, insn.rd, static_cast<uint32_t>(std::countl_zero(rs))); return true;
    case Op::Clo: set_gpr(c, insn.rd, static_cast<uint32_t>(std::countl_one(rs))); return true;
    // The rd field holds the size minus one. With rs = 0x12345678, sa = 8 and rd = 7, the result
    // is 0x56.
    case Op::Ext: set_gpr(c, insn.rt, (rs >> sa) & low_mask(insn.rd + 1)); return true;
    case Op::Ins: {
        // For Ins the rd field is the last bit position, not a size. With sa = 8 and rd = 15 the
        // size is 8, so inserting 0xAB into 0x12345678 gives 0x1234AB78. If rd is below sa, the
        // size is 0, the mask is empty and rt keeps its value.
        const uint32_t size = insn.rd >= sa ? insn.rd - sa + 1 : 0;
        const uint32_t mask = low_mask(size);
        set_gpr(c, insn.rt, ((rs & mask) << sa) | (rt & ~(mask << sa)));
        return true;
    }
    case Op::Seb:
        set_gpr(c, insn.rd, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(rt))));
        return true;
    case Op::Seh:
        set_gpr(c, insn.rd, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rt))));
        return true;
    case Op::Bitrev: set_gpr(c, insn.rd, reverse_bits(rt)); return true;
    case Op::Wsbh:
        // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433, while Wsbw reverses
        // the whole word to 0x44332211.
        set_gpr(c, insn.rd, ((rt & 0x00FF00FFu) << 8) | ((rt >> 8) & 0x00FF00FFu));
        return true;
    case Op::Wsbw: set_gpr(c, insn.rd, byte_swap(rt)); return true;
    case Op::Sync: runtime.memory.memory_barrier(); return true;

    case Op::Mfhi: set_gpr(c, insn.rd, c.hi); return true;
    case Op::Mflo: set_gpr(c, insn.rd, c.lo); return true;
    case Op::Mthi: c.hi = rs; return true;
    case Op::Mtlo: c.lo = rs; return true;
    case Op::Mult: set_hi_lo(c, signed_product(rs, rt)); return true;
    case Op::Multu: set_hi_lo(c, unsigned_product(rs, rt)); return true;
    // HI and LO are joined into one 64-bit accumulator so that carries cross between them: LO =
    // 0xFFFFFFFF plus a product of 1 gives HI + 1 and LO = 0. The sum wraps modulo 2^64, and no
    // overflow is reported.
    case Op::Madd: set_hi_lo(c, hi_lo(c) + signed_product(rs, rt)); return true;
    case Op::Maddu: set_hi_lo(c, hi_lo(c) + unsigned_product(rs, rt)); return true;
    case Op::Msub: set_hi_lo(c, hi_lo(c) - signed_product(rs, rt)); return true;
    case Op::Msubu: set_hi_lo(c, hi_lo(c) - unsigned_product(rs, rt)); return true;
    // The quotient goes to LO and the remainder to HI. A zero divisor is handled in the helper and
    // gives fixed results, so it never reaches the host's division.
    case Op::Div: divide_signed(c, rs, rt); return true;
    case Op::Divu: divide_unsigned(c, rs, rt); return true;

    case Op::Lb:
        // The byte is sign-extended before it fills the register, so 0x80 loads as 0xFFFFFF80; Lbu
        // would give 0x00000080.
        set_gpr(c, insn.rt, static_cast<uint32_t>(static_cast<int32_t>(
                                static_cast<int8_t>(load8(runtime, rs + simm(insn))))));
        return true;
    case Op::Lbu: set_gpr(c, insn.rt, load8(runtime, rs + simm(insn))); return true;
    case Op::Lh:
        set_gpr(c, insn.rt, static_cast<uint32_t>(static_cast<int32_t>(
                                static_cast<int16_t>(load16(runtime, rs + simm(insn))))));
        return true;
    case Op::Lhu: set_gpr(c, insn.rt, load16(runtime, rs + simm(insn))); return true;
    case Op::Lw: set_gpr(c, insn.rt, load32(runtime, rs + simm(insn))); return true;
    case Op::Sb: store8(runtime, rs + simm(insn), static_cast<uint8_t>(rt)); return true;
    case Op::Sh: store16(runtime, rs + simm(insn), static_cast<uint16_t>(rt)); return true;
    case Op::Sw: store32(runtime, rs + simm(insn), rt); return true;
    case Op::Lwl:
        // The current rt is passed in because a left or right load replaces only part of the
        // register and the remaining bytes must be merged from it.
        set_gpr(c, insn.rt, runtime.memory.aot_load_word_left(rs + simm(insn), rt));
        return true;
    case Op::Lwr:
        set_gpr(c, insn.rt, runtime.memory.aot_load_word_right(rs + simm(insn), rt));
        return true;
    case Op::Swl: runtime.memory.aot_store_word_left(rs + simm(insn), rt); return true;
    case Op::Swr: runtime.memory.aot_store_word_right(rs + simm(insn), rt); return true;
    // Here the rt field numbers a float register, so the rt value read at the top is not used.
    case Op::Lwc1: set_fpr_bits(c, insn.rt, load32(runtime, rs + simm(insn))); return true;
    case Op::Swc1: store32(runtime, rs + simm(insn), fpr_bits(c, insn.rt)); return true;

    // Each op handled in execute_fpu must also be listed here; one that is missing falls to the
    // default and is reported as not interpreted.
    case Op::Mfc1:
    case Op::Mtc1:
    case Op::Cfc1:
    case Op::Ctc1:
    case Op::AddS:
    case Op::SubS:
    case Op::MulS:
    case Op::DivS:
    case Op::SqrtS:
    case Op::AbsS:
    case Op::MovS:
    case Op::NegS:
    case Op::RoundWS:
    case Op::TruncWS:
    case Op::CeilWS:
    case Op::FloorWS:
    case Op::CvtWS:
    case Op::CvtSW:
    case Op::CCondS: return execute_fpu(runtime, c, insn, pc);

    case Op::Extra:
        // The helper works from the raw word and its outcome is not passed on: this case answers
        // true whenever the call returns.
        execute_extra_instruction(runtime, c, pc, insn.word);
        return true;

    // The vector ops need the same double entry: a case in execute_vfpu is reached only if its op
    // appears in this list.
    case Op::Mfv:
    case Op::Mtv:
    case Op::Vpfx:
    case Op::ViimS:
    case Op::VfimS:
    case Op::Vh2f:
    case Op::Vf2h:
    case Op::Vf2i:
    case Op::Vi2f:
    case Op::Vx2i:
    case Op::Vi2x:
    case Op::Vrnd:
    case Op::Vt5650:
    case Op::Vmidt:
    case Op::Vmmov:
    case Op::Vmconst:
    case Op::Vidt:
    case Op::Vcst:
    case Op::Vocp:
    case Op::Vhorizontal:
    case Op::Vrot:
    case Op::Vtfm:
    case Op::Vconst:
    case Op::Vbinop:
    case Op::Vscl:
    case Op::Vdot:
    case Op::Vhdp:
    case Op::Vcmp:
    case Op::Vminmax:
    case Op::Vcompare3:
    case Op::Vcmov:
    case Op::Vunop:
    case Op::Vmmul:
    case Op::Vmscl:
    case Op::VcrossQuat:
    case Op::VcrsT:
    case Op::LvS:
    case Op::SvS:
    case Op::LvQ:
    case Op::SvQ:
    case Op::Vsgn:
    case Op::Vsocp:
    case Op::Vbfy1:
    case Op::Vflush: return execute_vfpu(runtime, c, insn, pc);

    default: return report_not_interpreted(runtime, c, insn, pc);
    }
}

}  // namespace ambrel
