/*
 * Checks the interpreter's single-instruction executor by running hand-encoded Allegrex words
 * against table-driven expectations. Small constexpr encoders build a word, a test fills the
 * context owned by a Runtime, and run() decodes and executes the word directly without placing it
 * in guest memory. Results are mostly compared as raw bits, so NaN payloads and the sign of zero
 * count. State lives in the Runtime and carries over between words, so table loops reset or
 * overwrite the context before each case. Words that must be refused go through expect_refused()
 * on a fresh Runtime, because a refusal stops the runtime.
 */
#include "core/semantics.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/allegrex_context.h"
#include "core/decoder.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

// 32 MiB. With RAM starting at 0x08000000 it ends at 0x0A000000, so the 0x08900000 area used by
// the memory tests lies well inside.
constexpr uint32_t kRamSize = 0x2000000;
// Only a label for the executed word: nothing is stored at this address. It matters because
// refusals must report it in ctx.pc and in the stop reason.
constexpr uint32_t kPc = 0x08804010;

// Moves a float into its bit pattern so that comparisons are exact: F(1.0f) is 0x3F800000, +0
// differs from -0, and a NaN equals a NaN with the same bits, none of which holds for a float
// comparison.
constexpr uint32_t F(float x) { return std::bit_cast<uint32_t>(x); }
// The inverse of F. It lets tables give registers exact bit patterns, including signalling NaNs
// that no float literal expresses.
constexpr float B(uint32_t bits) { return std::bit_cast<float>(bits); }

// The quiet NaN with an empty payload and the sign clear; the next constant differs from it only
// in the sign bit. Bitwise checks tell the two apart, which the negate and saturate cases rely on.
constexpr uint32_t kNaN = 0x7FC00000;
constexpr uint32_t kNegNaN = 0xFFC00000;
constexpr uint32_t kInf = 0x7F800000;
constexpr uint32_t kNegInf = 0xFF800000;
constexpr uint32_t kNegZero = 0x80000000;

// ---- instruction encoders

constexpr uint32_t special(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    // The opcode field, bits 26-31, is zero for this group and so does not appear. Fields are not
    // masked, so a register or shift above 31 would spill into its neighbour. For example,
    // special(32, 8, 9, 10) is 0x01095020, an add of registers 8 and 9 into 10.
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The immediate is cut to 16 bits so that negative offsets can be passed as they are. For example,
// itype(35, 8, 9, 0xFFFC) gives 0x8D09FFFC, a load from 4 bytes below register 8.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// For ext and ins the rd and sa places hold bit positions, not registers. sa is the lowest bit; rd
// is the field size minus one for ext, but the highest bit for ins. So ext with 7 and 4 takes the
// eight bits 4-11, and ins with 11 and 4 replaces those same bits.
constexpr uint32_t special3(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa) {
    return (31u << 26) | special(funct, rs, rt, rd, sa);
}
// Allegrex bit-field and byte operations: rd <- op(rt), selected by sa.
constexpr uint32_t bshfl(uint32_t sa, uint32_t rt, uint32_t rd) { return special3(32, 0, rt, rd, sa); }
// Here rs selects the transfer: 0 is mfc1, 2 is cfc1, 4 is mtc1 and 6 is ctc1. rt is the general
// register in both directions, and rd is the FPU or control register.
constexpr uint32_t cop1(uint32_t rs, uint32_t rt, uint32_t rd) {
    return (17u << 26) | (rs << 21) | (rt << 16) | (rd << 11);
}
// Field value 16 selects single precision. The parameters follow the bit order, so the second
// operand comes first: cop1s(1, 2, 1, 3) means f3 = f1 - f2. Swapping ft and fs would go unnoticed
// for add but not for sub or div.
constexpr uint32_t cop1s(uint32_t funct, uint32_t ft, uint32_t fs, uint32_t fd) {
    return (17u << 26) | (16u << 21) | (ft << 16) | (fs << 11) | (fd << 6) | funct;
}

// The vector size is stored as n - 1 in two separate bits, the low one in bit 7 and the high one
// in bit 15. So 1 sets neither, 2 sets bit 7, 3 sets bit 15 and 4 sets both. Values outside 1 to 4
// would encode as a single.
constexpr uint32_t size_bits(uint32_t n) {
    return ((n == 3 || n == 4) ? (1u << 15) : 0u) | ((n == 2 || n == 4) ? (1u << 7) : 0u);
}
// The VFPU0/1/3 and matrix layout: operation in bits 23-25, vt in bits 16-22.
constexpr uint32_t vfpu3op(uint32_t opcode, uint32_t f, uint32_t vt, uint32_t vs, uint32_t vd,
                           uint32_t n) {
    // The register numbers take seven bits each and are not masked. vs starts at bit 8, so the
    // size bits 7 and 15 sit just above vd and vs, and a register number above 127 would change
    // the size.
    return (opcode << 26) | (f << 23) | (vt << 16) | size_bits(n) | (vs << 8) | vd;
}
// VFPU4: c in bits 21-25, d in bits 16-20.
constexpr uint32_t vfpu4(uint32_t c, uint32_t d, uint32_t vs, uint32_t vd, uint32_t n) {
    // Together c and d name the operation for most words. The float and integer conversions
    // instead keep the operation in c and put the power-of-two scale in d, and vcst puts the
    // constant's number there.
    return (52u << 26) | (c << 21) | (d << 16) | size_bits(n) | (vs << 8) | vd;
}
// which is 0 for the S prefix, 1 for T and 2 for D. The value must stay below 2^24, or it would
// change which prefix is written. Bits above the ones a prefix keeps are passed through on
// purpose, to test that they are dropped.
constexpr uint32_t vpfx(uint32_t which, uint32_t value) { return (55u << 26) | (which << 24) | value; }

// Vector registers used by the tables: column 0 of matrices 1, 2 and 3, not
// transposed, starting at row 0, so lane i is vfpr[(r & 0x1F) * 4 + i].
constexpr uint32_t kVs = 4;
// The three registers start at vfpr[16], vfpr[32] and vfpr[48], so sources and destination do not
// overlap and a write to the wrong matrix does not go unseen by landing on the right lanes.
constexpr uint32_t kVt = 8;
constexpr uint32_t kVd = 12;

// General registers used by the tables.
constexpr uint32_t kRs = 8;
// The three general registers are distinct and none is register 0, so a result written to the
// wrong one shows up in the checks on the other two.
constexpr uint32_t kRt = 9;
constexpr uint32_t kRd = 10;

// Gives each case a fresh context. The prefixes need their own reset because an S prefix of 0 is
// not neutral: it makes every lane read lane 0, as the broadcast case in the arithmetic table
// shows. Tests that run vector words without setting prefixes depend on this call.
void clear_context(AllegrexContext& ctx) {
    ctx = AllegrexContext{};
    ambrel::reset_vfpu_prefixes(ctx);
}

// Writes four lanes straight into storage, without going through the register mapping. The mask
// drops bits 5 and 6 of the register number, so this is right only for registers that are not
// transposed and start at row 0. Register 4 fills vfpr[16] to vfpr[19].
void set_lanes(AllegrexContext& ctx, uint32_t r, const std::array<uint32_t, 4>& bits) {
    for (uint32_t i = 0; i < 4; ++i) {
        ctx.vfpr[(r & 0x1F) * 4 + i] = B(bits[i]);
    }
}

// Reads a lane back as bits under the same restriction on r as set_lanes.
uint32_t lane(const AllegrexContext& ctx, uint32_t r, uint32_t i) {
    return F(ctx.vfpr[(r & 0x1F) * 4 + i]);
}

// Compares raw memory, so a field added to the context later is covered without touching this
// function, and lanes holding identical NaN bits count as equal. Contexts compared here should
// start as copies of one another.
bool same_context(const AllegrexContext& a, const AllegrexContext& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Returns what the executor returns: true when the word was carried out, false when it was
// refused. It resets nothing, so registers, pending prefixes and a stopped runtime carry over to
// the next call unless the caller clears them.
bool run(Runtime& rt, uint32_t word, uint32_t pc = kPc) {
    AllegrexContext& ctx = rt.cpu();
    ctx.pc = pc;
    const ambrel::DecodedInstruction insn = ambrel::decode_allegrex(word);
    return ambrel::execute_interpreted_instruction(rt, ctx, insn, pc);
}

// The word is refused: it reports false and stops the runtime with the
// reason, and the context is as before but for the pc, which names the word.
void expect_refused(Runtime& rt, uint32_t word, const std::string& reason) {
    // Does not use run(), because that sets ctx.pc beforehand and would hide whether the executor
    // sets it. Callers build a new Runtime for each word, so the stop state checked below can only
    // come from that word.
    AllegrexContext& ctx = rt.cpu();
    // Taken before execution, with the pc as the one permitted difference. Any register, prefix or
    // control word changed by a refused instruction then fails the comparison.
    AllegrexContext expected = ctx;
    expected.pc = kPc;
    // A value that is not kPc, so the comparison passes only if the executor itself writes the pc
    // when it refuses.
    ctx.pc = 0;
    const ambrel::DecodedInstruction insn = ambrel::decode_allegrex(word);
    EXPECT_FALSE(ambrel::execute_interpreted_instruction(rt, ctx, insn, kPc));
    EXPECT_TRUE(same_context(ctx, expected));
    EXPECT_TRUE(rt.stopped());
    EXPECT_EQ(rt.stop_reason(), reason);
}

// ---- integer instructions

struct Gprs {
    // Initialisers in the tables stop early, and the members left out are 0. An expected {5, 0, 4}
    // therefore also demands that hi and lo are still 0 after the instruction.
    uint32_t rs = 0, rt = 0, rd = 0, hi = 0, lo = 0;
};

// before is loaded and after is checked in full, so source registers and unrelated registers are
// part of the expectation too.
struct IntegerCase {
    const char* name;
    uint32_t word;
    Gprs before;
    Gprs after;
};

// Covers sign extension, wrap-around, shift masking, bit fields and the hi:lo pair. hi and lo act
// as one 64-bit accumulator: madd of 1 * 1 onto 0:0xFFFFFFFF carries to 1:0, and msub of 1 * 1
// from 0:0 borrows to all ones in both halves.
TEST(Semantics, IntegerInstructions) {
    const uint32_t s = kRs, t = kRt, d = kRd;
    // Braces give rs, rt, rd, hi, lo. Variable shifts use rs & 31, so 33 shifts by 1 and 3 becomes
    // 6. Division puts the quotient in lo and the remainder in hi: 7 / -2 gives -3 and 1. Division
    // by zero does not stop the runtime: hi receives the dividend, and lo becomes 1 for a negative
    // dividend in div and all ones otherwise. An ins whose high bit lies below its low bit leaves
    // rt alone.
    const IntegerCase cases[] = {
        {"addiu sign-extends", itype(9, s, d, 0xFFFF), {5, 0, 0}, {5, 0, 4}},
        {"addi does not trap", itype(8, s, d, 1), {0x7FFFFFFF, 0, 0}, {0x7FFFFFFF, 0, 0x80000000}},
        {"slti signed", itype(10, s, d, 0), {0xFFFFFFFF, 0, 7}, {0xFFFFFFFF, 0, 1}},
        {"slti false", itype(10, s, d, 0xFFFF), {0, 0, 7}, {0, 0, 0}},
        {"sltiu immediate as u32", itype(11, s, d, 0xFFFF), {5, 0, 7}, {5, 0, 1}},
        {"sltiu equal", itype(11, s, d, 0xFFFF), {0xFFFFFFFF, 0, 7}, {0xFFFFFFFF, 0, 0}},
        {"andi zero-extends", itype(12, s, d, 0x8001), {0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 0, 0x8001}},
        {"ori", itype(13, s, d, 0x8000), {0x12340000, 0, 0}, {0x12340000, 0, 0x12348000}},
        {"xori", itype(14, s, d, 0xFFFF), {0xFFFF00FF, 0, 0}, {0xFFFF00FF, 0, 0xFFFFFF00}},
        {"lui", itype(15, 0, d, 0x8001), {}, {0, 0, 0x80010000}},
        {"add in range", special(32, s, t, d), {0x7FFFFFFE, 1, 0}, {0x7FFFFFFE, 1, 0x7FFFFFFF}},
        {"add of negatives", special(32, s, t, d), {0x80000001, 0xFFFFFFFF, 0}, {0x80000001, 0xFFFFFFFF, 0x80000000}},
        {"sub in range", special(34, s, t, d), {0x80000000, 0, 5}, {0x80000000, 0, 0x80000000}},
        {"addu wraps", special(33, s, t, d), {0xFFFFFFFF, 2, 0}, {0xFFFFFFFF, 2, 1}},
        {"subu wraps", special(35, s, t, d), {0, 1, 0}, {0, 1, 0xFFFFFFFF}},
        {"and", special(36, s, t, d), {0xF0F0, 0xFF00, 0}, {0xF0F0, 0xFF00, 0xF000}},
        {"or", special(37, s, t, d), {0xF0F0, 0xFF00, 0}, {0xF0F0, 0xFF00, 0xFFF0}},
        {"xor", special(38, s, t, d), {0xF0F0, 0xFF00, 0}, {0xF0F0, 0xFF00, 0x0FF0}},
        {"nor", special(39, s, t, d), {0xF0F0, 0xFF00, 0}, {0xF0F0, 0xFF00, 0xFFFF000F}},
        {"slt signed", special(42, s, t, d), {0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 1, 1}},
        {"sltu unsigned", special(43, s, t, d), {0xFFFFFFFF, 1, 7}, {0xFFFFFFFF, 1, 0}},
        {"max signed", special(44, s, t, d), {0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 1, 1}},
        {"min signed", special(45, s, t, d), {0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 1, 0xFFFFFFFF}},
        {"movz moves on zero", special(10, s, t, d), {42, 0, 7}, {42, 0, 42}},
        {"movz keeps otherwise", special(10, s, t, d), {42, 1, 7}, {42, 1, 7}},
        {"movn moves on non-zero", special(11, s, t, d), {42, 1, 7}, {42, 1, 42}},
        {"movn keeps on zero", special(11, s, t, d), {42, 0, 7}, {42, 0, 7}},
        {"sll", special(0, 0, t, d, 4), {0, 0x80000011, 0}, {0, 0x80000011, 0x00000110}},
        {"srl is logical", special(2, 0, t, d, 31), {0, 0x80000000, 0}, {0, 0x80000000, 1}},
        {"sra is arithmetic", special(3, 0, t, d, 31), {0, 0x80000000, 0}, {0, 0x80000000, 0xFFFFFFFF}},
        {"rotr", special(2, 1, t, d, 8), {0, 0x12345678, 0}, {0, 0x12345678, 0x78123456}},
        {"rotr by 0", special(2, 1, t, d, 0), {0, 0x12345678, 0}, {0, 0x12345678, 0x12345678}},
        {"sllv uses rs & 31", special(4, s, t, d), {33, 3, 0}, {33, 3, 6}},
        {"srlv", special(6, s, t, d), {4, 0x80000000, 0}, {4, 0x80000000, 0x08000000}},
        {"srav", special(7, s, t, d), {36, 0x80000000, 0}, {36, 0x80000000, 0xF8000000}},
        {"rotrv", special(6, s, t, d, 1), {36, 0x12345678, 0}, {36, 0x12345678, 0x81234567}},
        {"clz of 0", special(22, s, 0, d), {0, 0, 7}, {0, 0, 32}},
        {"clz of 1", special(22, s, 0, d), {1, 0, 7}, {1, 0, 31}},
        {"clo of all ones", special(23, s, 0, d), {0xFFFFFFFF, 0, 7}, {0xFFFFFFFF, 0, 32}},
        {"clo of 0xF0000000", special(23, s, 0, d), {0xF0000000, 0, 7}, {0xF0000000, 0, 4}},
        {"clo of 0", special(23, s, 0, d), {0, 0, 7}, {0, 0, 0}},
        {"ext whole word", special3(0, s, t, 31, 0), {0x89ABCDEF, 0, 0}, {0x89ABCDEF, 0x89ABCDEF, 0}},
        {"ext field", special3(0, s, t, 7, 4), {0x12345678, 0, 0}, {0x12345678, 0x67, 0}},
        {"ext top bit", special3(0, s, t, 0, 31), {0x80000000, 5, 0}, {0x80000000, 1, 0}},
        {"ins field", special3(4, s, t, 11, 4), {0xAB, 0xFFFFFFFF, 0}, {0xAB, 0xFFFFFABF, 0}},
        {"ins msb below lsb", special3(4, s, t, 3, 4), {0xAB, 0x12345678, 0}, {0xAB, 0x12345678, 0}},
        {"ins msb far below lsb", special3(4, s, t, 2, 8), {0xAB, 0x12345678, 0}, {0xAB, 0x12345678, 0}},
        {"ins whole word", special3(4, s, t, 31, 0), {0xCAFEF00D, 0x12345678, 0}, {0xCAFEF00D, 0xCAFEF00D, 0}},
        {"ins top bit", special3(4, s, t, 31, 31), {1, 0, 0}, {1, 0x80000000, 0}},
        {"seb", bshfl(16, t, d), {0, 0x1280, 0}, {0, 0x1280, 0xFFFFFF80}},
        {"seh", bshfl(24, t, d), {0, 0x18000, 0}, {0, 0x18000, 0xFFFF8000}},
        {"seh positive", bshfl(24, t, d), {0, 0xFFFF7FFF, 0}, {0, 0xFFFF7FFF, 0x7FFF}},
        {"bitrev", bshfl(20, t, d), {0, 0x12345678, 0}, {0, 0x12345678, 0x1E6A2C48}},
        {"bitrev of 1", bshfl(20, t, d), {0, 1, 0}, {0, 1, 0x80000000}},
        {"wsbh", bshfl(2, t, d), {0, 0x11223344, 0}, {0, 0x11223344, 0x22114433}},
        {"wsbw", bshfl(3, t, d), {0, 0x11223344, 0}, {0, 0x11223344, 0x44332211}},
        {"sync", special(15, 0, 0, 0), {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"mfhi", special(16, 0, 0, d), {0, 0, 0, 7, 9}, {0, 0, 7, 7, 9}},
        {"mflo", special(18, 0, 0, d), {0, 0, 0, 7, 9}, {0, 0, 9, 7, 9}},
        {"mthi", special(17, s, 0, 0), {3, 0, 0, 7, 9}, {3, 0, 0, 3, 9}},
        {"mtlo", special(19, s, 0, 0), {3, 0, 0, 7, 9}, {3, 0, 0, 7, 3}},
        {"mult signed", special(24, s, t, 0), {0xFFFFFFFE, 3, 0}, {0xFFFFFFFE, 3, 0, 0xFFFFFFFF, 0xFFFFFFFA}},
        {"multu", special(25, s, t, 0), {0xFFFFFFFF, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE, 1}},
        {"madd carries into hi", special(28, s, t, 0), {1, 1, 0, 0, 0xFFFFFFFF}, {1, 1, 0, 1, 0}},
        {"madd of a negative product", special(28, s, t, 0), {0xFFFFFFFF, 3, 0, 0, 5}, {0xFFFFFFFF, 3, 0, 0, 2}},
        {"maddu wraps at 2^64", special(29, s, t, 0), {1, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 1, 0, 0, 0}},
        {"maddu is unsigned", special(29, s, t, 0), {0xFFFFFFFF, 2, 0, 0, 0}, {0xFFFFFFFF, 2, 0, 1, 0xFFFFFFFE}},
        {"msub borrows", special(46, s, t, 0), {1, 1, 0, 0, 0}, {1, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"msub of a negative product", special(46, s, t, 0), {0xFFFFFFFF, 1, 0, 0, 0}, {0xFFFFFFFF, 1, 0, 0, 1}},
        {"msubu", special(47, s, t, 0), {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0xFFFFFFFF}},
        {"div truncates", special(26, s, t, 0), {7, 0xFFFFFFFE, 0}, {7, 0xFFFFFFFE, 0, 1, 0xFFFFFFFD}},
        {"div negative dividend", special(26, s, t, 0), {0xFFFFFFF9, 2, 0}, {0xFFFFFFF9, 2, 0, 0xFFFFFFFF, 0xFFFFFFFD}},
        {"div 0x80000000 by -1", special(26, s, t, 0), {0x80000000, 0xFFFFFFFF, 0, 5, 5}, {0x80000000, 0xFFFFFFFF, 0, 0, 0x80000000}},
        {"div negative by 0", special(26, s, t, 0), {0xFFFFFFF9, 0, 0}, {0xFFFFFFF9, 0, 0, 0xFFFFFFF9, 1}},
        {"div positive by 0", special(26, s, t, 0), {7, 0, 0}, {7, 0, 0, 7, 0xFFFFFFFF}},
        {"div 0 by 0", special(26, s, t, 0), {0, 0, 0, 5, 5}, {0, 0, 0, 0, 0xFFFFFFFF}},
        {"divu", special(27, s, t, 0), {0xFFFFFFFF, 2, 0}, {0xFFFFFFFF, 2, 0, 1, 0x7FFFFFFF}},
        {"divu by 0", special(27, s, t, 0), {5, 0, 0}, {5, 0, 0, 5, 0xFFFFFFFF}},
        {"write to register 0 is dropped", special(33, s, t, 0), {1, 2, 0}, {1, 2, 0}},
        {"cache", itype(47, s, 0, 0), {1, 2, 3}, {1, 2, 3}},
    };

    // One Runtime serves the whole table, which works because none of these words may stop it; the
    // check at the end of the loop confirms that after each case.
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        ctx.gpr[kRs] = c.before.rs;
        ctx.gpr[kRt] = c.before.rt;
        ctx.gpr[kRd] = c.before.rd;
        ctx.hi = c.before.hi;
        ctx.lo = c.before.lo;
        // Asserts instead of expecting, because the register checks below would mean nothing after
        // a refused word. A failure here ends the whole test, not just this case.
        ASSERT_TRUE(run(rt, c.word));
        EXPECT_EQ(ctx.gpr[kRs], c.after.rs);
        EXPECT_EQ(ctx.gpr[kRt], c.after.rt);
        EXPECT_EQ(ctx.gpr[kRd], c.after.rd);
        EXPECT_EQ(ctx.hi, c.after.hi);
        EXPECT_EQ(ctx.lo, c.after.lo);
        // Checked after every case, not only after the addu that targets register 0 with the sum
        // 3, so that a handler which writes there through another path is caught too.
        EXPECT_EQ(ctx.gpr[0], 0u);
        // Guards against a word that gives the right registers and returns true but still leaves
        // the runtime stopped.
        EXPECT_FALSE(rt.stopped());
    }
}

// The trapping forms add and sub must refuse when the signed result does not fit in 32 bits, while
// addu, subu and addi wrap in the table above. The refusal must come before the destination is
// written, and it must come even when the destination is register 0.
TEST(Semantics, AddAndSubOverflowTrapWithoutWriting) {
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t rs, rt;
    };
    // Each row leaves the signed range by the smallest step: 0x7FFFFFFF + 1 and 0x7FFFFFFF - (-1)
    // both give 2^31, and 0x80000000 - 1 gives -2^31 - 1. The last row makes the destination a
    // source as well, so an early write would destroy an operand.
    const Case cases[] = {
        {"add to register 0", special(32, kRs, kRt, 0), 0x7FFFFFFF, 1},
        {"add", special(32, kRs, kRt, kRd), 0x7FFFFFFF, 1},
        {"add of negatives", special(32, kRs, kRt, kRd), 0x80000000, 0xFFFFFFFF},
        {"sub", special(34, kRs, kRt, kRd), 0x80000000, 1},
        {"sub of a negative", special(34, kRs, kRt, kRd), 0x7FFFFFFF, 0xFFFFFFFF},
        {"sub into rs", special(34, kRs, kRt, kRs), 0x7FFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop because every case ends with the runtime stopped.
        Runtime rt(kRamSize);
        AllegrexContext& ctx = rt.cpu();
        clear_context(ctx);
        ctx.gpr[kRs] = c.rs;
        ctx.gpr[kRt] = c.rt;
        // A marker in the destination. The whole-context comparison in expect_refused then shows
        // whether the overflowed sum was written before the trap.
        ctx.gpr[kRd] = 0x5A5A5A5A;
        expect_refused(rt, c.word,
                       "Allegrex arithmetic overflow for " + ambrel::hex32(c.word) + " at " + ambrel::hex32(kPc));
    }
}

// ---- loads and stores

struct MemoryCase {
    const char* name;
    uint32_t word;  // base register kRs, data register kRt, FPU register 9
    // Bytes in address order from the start of the area. Missing ones are 0, so {0x00, 0x80} read
    // as a little-endian halfword is 0x8000.
    std::array<uint8_t, 8> before;
    // Matters for loads as well as stores, because lwl and lwr keep part of the old register
    // value.
    uint32_t rt_before;
    uint32_t rt_after;
    // All eight bytes are compared, so a store that is too wide or lands at the wrong offset fails
    // even if the intended bytes are right.
    std::array<uint8_t, 8> after;
    // Zero before and after for the integer cases, which also checks that they leave the FPU
    // register alone.
    uint32_t f9_before = 0;
    uint32_t f9_after = 0;
};

// The word at the aligned address is 0x44332211 (bytes 11 22 33 44) and the
// register 0xAABBCCDD, so every merge shows which bytes came from where.
const MemoryCase kMemoryCases[] = {
    {"lb sign-extends", itype(32, kRs, kRt, 1), {0x00, 0x80}, 0, 0xFFFFFF80, {0x00, 0x80}},
    {"lbu zero-extends", itype(36, kRs, kRt, 1), {0x00, 0x80}, 0, 0x80, {0x00, 0x80}},
    {"lh sign-extends", itype(33, kRs, kRt, 0), {0x00, 0x80}, 0, 0xFFFF8000, {0x00, 0x80}},
    {"lhu zero-extends", itype(37, kRs, kRt, 0), {0x00, 0x80}, 0, 0x8000, {0x00, 0x80}},
    {"lh unaligned", itype(33, kRs, kRt, 1), {0x00, 0x34, 0x12}, 0, 0x1234, {0x00, 0x34, 0x12}},
    {"lw", itype(35, kRs, kRt, 0), {0x11, 0x22, 0x33, 0x44}, 0, 0x44332211, {0x11, 0x22, 0x33, 0x44}},
    {"lw unaligned", itype(35, kRs, kRt, 1), {0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0x55443322,
     {0x11, 0x22, 0x33, 0x44, 0x55}},
    {"lw negative offset", itype(35, kRs, kRt, 0xFFFC), {0x11, 0x22, 0x33, 0x44}, 0, 0x44332211,
     {0x11, 0x22, 0x33, 0x44}},
    {"sb", itype(40, kRs, kRt, 2), {1, 2, 3, 4}, 0xAABBCCDD, 0xAABBCCDD, {1, 2, 0xDD, 4}},
    {"sh", itype(41, kRs, kRt, 1), {1, 2, 3, 4}, 0xAABBCCDD, 0xAABBCCDD, {1, 0xDD, 0xCC, 4}},
    {"sw", itype(43, kRs, kRt, 4), {1, 2, 3, 4, 5, 6, 7, 8}, 0xAABBCCDD, 0xAABBCCDD, {1, 2, 3, 4, 0xDD, 0xCC, 0xBB, 0xAA}},
    {"sw unaligned", itype(43, kRs, kRt, 3), {}, 0xAABBCCDD, 0xAABBCCDD, {0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 0}},
    {"lwl k=1", itype(34, kRs, kRt, 1), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0x2211CCDD, {0x11, 0x22, 0x33, 0x44}},
    {"lwl k=3", itype(34, kRs, kRt, 3), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0x44332211, {0x11, 0x22, 0x33, 0x44}},
    {"lwr k=0", itype(38, kRs, kRt, 0), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0x44332211, {0x11, 0x22, 0x33, 0x44}},
    {"lwr k=1", itype(38, kRs, kRt, 1), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0xAA443322, {0x11, 0x22, 0x33, 0x44}},
    {"swl k=1", itype(42, kRs, kRt, 1), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0xAABBCCDD, {0xBB, 0xAA, 0x33, 0x44}},
    {"swl k=3", itype(42, kRs, kRt, 3), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0xAABBCCDD, {0xDD, 0xCC, 0xBB, 0xAA}},
    {"swr k=2", itype(46, kRs, kRt, 2), {0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0xAABBCCDD, {0x11, 0x22, 0xDD, 0xCC}},
    {"swr k=0", itype(46, kRs, kRt, 4), {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}, 0xAABBCCDD, 0xAABBCCDD,
     {0, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}},
    {"lwc1 keeps the bits", itype(49, kRs, 9, 0), {0x01, 0x00, 0x80, 0x7F}, 0, 0, {0x01, 0x00, 0x80, 0x7F}, 0,
     0x7F800001},
    {"swc1 keeps the bits", itype(57, kRs, 9, 4), {}, 0, 0, {0, 0, 0, 0, 0x01, 0x00, 0xC0, 0xFF}, 0xFFC00001,
     0xFFC00001},
};

// Runs every memory case at RAM (the direct path), at a RAM address with the
// upper segment bits set, at RAM with stores forced through the slow paths,
// in VRAM and in the scratchpad (the slow paths).
TEST(Semantics, LoadsAndStoresInEveryRegion) {
    // One memory region together with the path its accesses should take. The same cases run in
    // each, so the direct and slow paths must agree byte for byte.
    struct Place {
        const char* name;
        uint32_t base;
        bool force_slow_stores;
    };
    // The bases are word-aligned, so any misalignment comes from a case's own offset. The mirror
    // is 0x08900000 with bit 30 set and must reach RAM all the same.
    const Place places[] = {
        {"RAM", 0x08900000, false},
        {"RAM mirror", 0x48900000, false},
        {"RAM, slow stores", 0x08900000, true},
        {"VRAM", 0x04000100, false},
        {"scratchpad", 0x00010100, false},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        if (place.force_slow_stores) {
            // Has to happen before the Runtime below is constructed for this place to run with
            // slow stores.
            setenv("AMBREL_WATCH_WRITE", "", 1);
        }
        Runtime rt(kRamSize);
        // Removed at once so that neither the next place nor a later test inherits it. Unsetting a
        // variable that does not exist does nothing, so the call needs no condition.
        unsetenv("AMBREL_WATCH_WRITE");
        // Without this check, a setting that failed to take effect would make the slow-store pass
        // repeat the direct path and still succeed.
        ASSERT_EQ(rt.memory.forces_slow_stores(), place.force_slow_stores);
        AllegrexContext& ctx = rt.cpu();
        // The partial loads merge by position. With memory 11 22 33 44 and register 0xAABBCCDD,
        // lwl at offset 1 puts bytes 0-1 in the top half, giving 0x2211CCDD, and lwr at offset 1
        // puts bytes 1-3 in the low three bytes, giving 0xAA443322. The stores mirror this: swl at
        // offset 1 writes the top half as BB AA.
        for (const MemoryCase& c : kMemoryCases) {
            SCOPED_TRACE(c.name);
            clear_context(ctx);
            // The negative-offset case reads the word 4 bytes below the base.
            const bool below = (c.word & 0xFFFF) == 0xFFFC;
            const uint32_t area = place.base;
            // Moves the base up by 4 for the case with offset -4, so that every case still touches
            // the bytes at area and the same expected bytes apply.
            ctx.gpr[kRs] = below ? area + 4 : area;
            ctx.gpr[kRt] = c.rt_before;
            ctx.fpr[9] = B(c.f9_before);
            // Writes all eight bytes, which also wipes what the previous case stored there.
            rt.memory.copy_in(area, c.before);
            ASSERT_TRUE(run(rt, c.word));
            std::array<uint8_t, 8> after{};
            rt.memory.copy_out(area, after);
            EXPECT_EQ(after, c.after);
            EXPECT_EQ(ctx.gpr[kRt], c.rt_after);
            // Compared as bits because lwc1 and swc1 must pass NaN patterns such as 0x7F800001
            // through without quieting them.
            EXPECT_EQ(F(ctx.fpr[9]), c.f9_after);
            // None of these instructions updates its base register.
            EXPECT_EQ(ctx.gpr[kRs], below ? area + 4 : area);
        }
    }
}

// A load whose result is thrown away must still perform the access. The valid read alone cannot
// show this, since register 0 stays 0 either way; the failing read in the second half proves it.
TEST(Semantics, LoadIntoRegisterZeroStillReadsMemory) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);
    rt.memory.store32(0x08900000, 0x12345678);
    ctx.gpr[kRs] = 0x08900000;
    ASSERT_TRUE(run(rt, itype(35, kRs, 0, 0)));
    EXPECT_EQ(ctx.gpr[0], 0u);

    // Address 0 is in no readable region. If the executor skipped loads into register 0, this
    // would return quietly instead of throwing.
    ctx.gpr[kRs] = 0;
    EXPECT_THROW(run(rt, itype(35, kRs, 0, 0)), ambrel::Error);
    EXPECT_EQ(ctx.gpr[0], 0u);
}

// Exercises the bounds check of the RAM path for accesses that end exactly at the limit, cross it,
// or start below the base.
TEST(Semantics, AccessesAtTheEndOfRam) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);
    // The first address past RAM, 0x0A000000.
    const uint32_t end = 0x08000000 + kRamSize;
    rt.memory.store32(end - 4, 0xA1B2C3D4);

    ctx.gpr[kRs] = end - 4;
    ASSERT_TRUE(run(rt, itype(35, kRs, kRt, 0)));
    EXPECT_EQ(ctx.gpr[kRt], 0xA1B2C3D4u);
    // Reads the very last byte, at end - 1. Memory is little-endian, so that is the top byte of
    // the stored word, 0xA1.
    ASSERT_TRUE(run(rt, itype(36, kRs, kRt, 3)));
    EXPECT_EQ(ctx.gpr[kRt], 0xA1u);

    // A value that runs past the end throws and leaves the bytes inside as they were.
    ctx.gpr[kRt] = 0x11111111;
    // A halfword at end - 1 has one byte inside and one outside, so checking only the start
    // address would let it through.
    EXPECT_THROW(run(rt, itype(33, kRs, kRt, 3)), ambrel::Error);
    // Two of the four bytes would fit. The store must fail as a whole, which the reload of the
    // last word confirms.
    EXPECT_THROW(run(rt, itype(43, kRs, kRt, 2)), ambrel::Error);
    EXPECT_EQ(rt.memory.load32(end - 4), 0xA1B2C3D4u);
    // The failed halfword load must not have touched its target register.
    EXPECT_EQ(ctx.gpr[kRt], 0x11111111u);

    // An address below RAM wraps to a large offset and takes the slow path.
    ctx.gpr[kRs] = 0x07FFFFFC;
    // The offset from the RAM base is 0x07FFFFFC - 0x08000000, which wraps to 0xFFFFFFFC as an
    // unsigned value. One unsigned comparison with the RAM size therefore rejects addresses below
    // the base as well as above the end.
    EXPECT_THROW(run(rt, itype(35, kRs, kRt, 0)), ambrel::Error);
}

// ---- FPU

struct FpuCase {
    // Operands and results are bit patterns even for the integer conversions, whose integer
    // operand or result sits in an FPU register unchanged.
    const char* name;
    uint32_t word;  // fs = f1, ft = f2, fd = f3
    uint32_t fs, ft;
    uint32_t fd;  // expected bits; for a NaN result only NaN-ness is checked when nan_any
    // The low two bits select the rounding of cvt.w.s: 0 nearest with ties to even, 1 toward zero,
    // 2 toward +infinity and 3 toward -infinity.
    uint32_t fcr31 = 0;
    // For results whose NaN sign and payload can differ between hosts, such as the square root of
    // -1. Cases that must give one exact NaN leave it false.
    bool nan_any = false;
};

TEST(Semantics, FpuArithmeticAndConversions) {
    // round.w.s sends halves upward, so 2.5 gives 3 but -2.5 gives -2, whereas cvt.w.s in its
    // default mode sends 2.5 to 2 and 3.5 to 4. Conversions to integer saturate: 3e9 gives
    // 0x7FFFFFFF, -3e9 gives 0x80000000, and a NaN counts as too large. Infinity times zero must
    // give exactly 0x7FC00000 whatever the signs.
    const FpuCase cases[] = {
        {"add.s", cop1s(0, 2, 1, 3), F(1.5f), F(2.25f), F(3.75f)},
        {"sub.s", cop1s(1, 2, 1, 3), F(1.0f), F(3.0f), F(-2.0f)},
        {"div.s by zero", cop1s(3, 2, 1, 3), F(1.0f), F(0.0f), kInf},
        {"div.s", cop1s(3, 2, 1, 3), F(1.0f), F(4.0f), F(0.25f)},
        {"mul.s", cop1s(2, 2, 1, 3), F(2.0f), F(-3.0f), F(-6.0f)},
        {"mul.s +inf by 0", cop1s(2, 2, 1, 3), kInf, F(0.0f), 0x7FC00000},
        {"mul.s 0 by -inf", cop1s(2, 2, 1, 3), F(0.0f), kNegInf, 0x7FC00000},
        {"mul.s -inf by -0", cop1s(2, 2, 1, 3), kNegInf, kNegZero, 0x7FC00000},
        {"mul.s inf by 2", cop1s(2, 2, 1, 3), kInf, F(2.0f), kInf},
        {"mul.s -0 by 5", cop1s(2, 2, 1, 3), kNegZero, F(5.0f), kNegZero},
        {"sqrt.s", cop1s(4, 0, 1, 3), F(6.25f), 0, F(2.5f)},
        {"sqrt.s of a negative", cop1s(4, 0, 1, 3), F(-1.0f), 0, kNaN, 0, true},
        {"abs.s keeps the payload", cop1s(5, 0, 1, 3), 0xFFC00001, 0, 0x7FC00001},
        {"mov.s keeps a signalling NaN", cop1s(6, 0, 1, 3), 0x7F800001, 0, 0x7F800001},
        {"neg.s of 0", cop1s(7, 0, 1, 3), F(0.0f), 0, kNegZero},
        {"neg.s of a NaN", cop1s(7, 0, 1, 3), kNaN, 0, kNegNaN},
        {"round.w.s half up", cop1s(12, 0, 1, 3), F(2.5f), 0, 3},
        {"round.w.s negative half", cop1s(12, 0, 1, 3), F(-2.5f), 0, static_cast<uint32_t>(-2)},
        {"trunc.w.s", cop1s(13, 0, 1, 3), F(-2.7f), 0, static_cast<uint32_t>(-2)},
        {"ceil.w.s", cop1s(14, 0, 1, 3), F(2.1f), 0, 3},
        {"floor.w.s", cop1s(15, 0, 1, 3), F(-2.1f), 0, static_cast<uint32_t>(-3)},
        {"cvt.w.s ties to even", cop1s(36, 0, 1, 3), F(2.5f), 0, 2},
        {"cvt.w.s ties to even up", cop1s(36, 0, 1, 3), F(3.5f), 0, 4},
        {"cvt.w.s toward zero", cop1s(36, 0, 1, 3), F(-2.7f), 0, static_cast<uint32_t>(-2), 1},
        {"cvt.w.s toward +inf", cop1s(36, 0, 1, 3), F(2.1f), 0, 3, 2},
        {"cvt.w.s toward -inf", cop1s(36, 0, 1, 3), F(2.9f), 0, 2, 3},
        {"cvt.w.s too large", cop1s(36, 0, 1, 3), F(3e9f), 0, 0x7FFFFFFF},
        {"trunc.w.s too small", cop1s(13, 0, 1, 3), F(-3e9f), 0, 0x80000000},
        {"floor.w.s of a NaN", cop1s(15, 0, 1, 3), kNaN, 0, 0x7FFFFFFF},
        {"cvt.s.w", (17u << 26) | (20u << 21) | (1u << 11) | (3u << 6) | 32, 0xFFFFFFFF, 0, F(-1.0f)},
        {"cvt.s.w of INT_MIN", (17u << 26) | (20u << 21) | (1u << 11) | (3u << 6) | 32, 0x80000000, 0,
         0xCF000000},
        {"cvt.s.w rounds", (17u << 26) | (20u << 21) | (1u << 11) | (3u << 6) | 32, 0x7FFFFFFF, 0, 0x4F000000},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const FpuCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        ctx.fpr[1] = B(c.fs);
        ctx.fpr[2] = B(c.ft);
        // A marker that no case expects as its result, so an instruction that never writes f3
        // fails.
        ctx.fpr[3] = B(0x12345678);
        ctx.fcr31 = c.fcr31;
        ASSERT_TRUE(run(rt, c.word));
        if (c.nan_any) {
            EXPECT_TRUE(std::isnan(ctx.fpr[3]));
        } else {
            // Bitwise, so that -0 from multiplying -0 by 5 is not accepted as +0.
            EXPECT_EQ(F(ctx.fpr[3]), c.fd);
        }
        EXPECT_EQ(F(ctx.fpr[1]), c.fs);
        // The control register must come through unchanged: even division by zero, an invalid
        // product or a saturated conversion records nothing in it.
        EXPECT_EQ(ctx.fcr31, c.fcr31);
    }
}

TEST(Semantics, FpuTransfersAndControlRegister) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);

    // A signalling NaN pattern. A transfer that treated the value as a number could quiet it and
    // set bit 22.
    ctx.gpr[kRt] = 0x7F800001;
    ASSERT_TRUE(run(rt, cop1(4, kRt, 5)));  // mtc1
    EXPECT_EQ(F(ctx.fpr[5]), 0x7F800001u);
    ctx.fpr[6] = B(0xFFC00002);
    ASSERT_TRUE(run(rt, cop1(0, kRd, 6)));  // mfc1
    EXPECT_EQ(ctx.gpr[kRd], 0xFFC00002u);

    // All ones shows which bits the register can hold. 0x0181FFFF keeps bits 0-16, 23 and 24; the
    // rest are dropped on the write, and cfc1 then reads back the masked value.
    ctx.gpr[kRt] = 0xFFFFFFFF;
    ASSERT_TRUE(run(rt, cop1(6, kRt, 31)));  // ctc1
    EXPECT_EQ(ctx.fcr31, 0x0181FFFFu);
    ASSERT_TRUE(run(rt, cop1(2, kRd, 31)));  // cfc1
    EXPECT_EQ(ctx.gpr[kRd], 0x0181FFFFu);
    EXPECT_FALSE(rt.stopped());
}

// Tests the comparison twice: once through the helper that returns the condition and once through
// the executor that stores it in fcr31, so the two cannot drift apart.
TEST(Semantics, FpuCompareConditions) {
    struct Pair {
        const char* name;
        uint32_t a, b;
        // Read it against the condition list below: for a < b, 0xF0 sets bits 4-7, so olt, ult,
        // ole and ule hold. Equality gives 0xCC, for eq, ueq, ole and ule. A NaN on either side
        // gives 0xAA, which is exactly the odd, unordered conditions.
        uint8_t true_for;  // bit k: condition k (and k + 8) holds
    };
    // Conditions: 0 f, 1 un, 2 eq, 3 ueq, 4 olt, 5 ult, 6 ole, 7 ule.
    const Pair pairs[] = {
        {"a < b", F(1.0f), F(2.0f), 0xF0},
        {"a > b", F(2.0f), F(1.0f), 0x00},
        {"a = b", F(1.0f), F(1.0f), 0xCC},
        {"+0 and -0", F(0.0f), kNegZero, 0xCC},
        {"NaN first", kNaN, F(1.0f), 0xAA},
        {"NaN second", F(1.0f), kNegNaN, 0xAA},
        {"-inf < +inf", kNegInf, kInf, 0xF0},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const Pair& p : pairs) {
        // Conditions 8 to 15 must give the same truth values as 0 to 7, hence the mask with 7 when
        // the expected bit is looked up.
        for (uint32_t cond = 0; cond < 16; ++cond) {
            SCOPED_TRACE(std::string(p.name) + ", condition " + std::to_string(cond));
            const bool expected = ((p.true_for >> (cond & 7)) & 1) != 0;
            // The condition is the low four bits of the function field, which starts at 48. f4 is
            // the left operand and f7 the right one, so the order matters for the less-than
            // conditions.
            const uint32_t word = cop1s(48 + cond, 7, 4, 0);
            clear_context(ctx);
            ctx.fpr[4] = B(p.a);
            ctx.fpr[7] = B(p.b);
            EXPECT_EQ(ambrel::fpu_compare_condition(ctx, ambrel::decode_allegrex(word)), expected);

            // The flag is set or cleared whatever it was; no other bit moves.
            for (const uint32_t fcr31 : {0x00000003u, 0x0181FFFFu | ambrel::kFcr31Condition}) {
                ctx.fcr31 = fcr31;
                ASSERT_TRUE(run(rt, word));
                // Starting once from a word with the condition flag set shows that a false
                // comparison clears it, and all other bits of the starting value must survive.
                const uint32_t want = expected ? (fcr31 | ambrel::kFcr31Condition)
                                               : (fcr31 & ~ambrel::kFcr31Condition);
                EXPECT_EQ(ctx.fcr31, want);
            }
        }
    }
}

// ---- VFPU transfers and control

TEST(Semantics, VfpuTransfers) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    // The low eight bits name the source: 0 to 127 are vector registers, and 128 upward are
    // control registers, numbered from 128.
    const uint32_t mfv = (18u << 26) | (3u << 21) | (kRt << 16);
    const uint32_t mtv = (18u << 26) | (7u << 21) | (kRt << 16);

    clear_context(ctx);
    ctx.vfpr[AllegrexContext::vfpu_index(0x65)] = B(0x7F800001);
    ASSERT_TRUE(run(rt, mfv | 0x65));
    EXPECT_EQ(ctx.gpr[kRt], 0x7F800001u);
    ctx.vfpu_ctrl[ambrel::kVfpuCc] = 0x2A;
    // 131 is control register 3, which holds the condition codes.
    ASSERT_TRUE(run(rt, mfv | 131));
    EXPECT_EQ(ctx.gpr[kRt], 0x2Au);
    // A stale value in rt, so that the 0 expected next has to be written and cannot be left over
    // from the clear.
    ctx.gpr[kRt] = 0x1234;
    // 200 lies beyond the 16 control registers; reading it gives 0 and is not refused.
    ASSERT_TRUE(run(rt, mfv | 200));
    EXPECT_EQ(ctx.gpr[kRt], 0u);

    clear_context(ctx);
    ctx.gpr[kRt] = 0xFFC00003;
    ASSERT_TRUE(run(rt, mtv | 0x37));
    EXPECT_EQ(F(ctx.vfpr[AllegrexContext::vfpu_index(0x37)]), 0xFFC00003u);
    ctx.gpr[kRt] = 0x9E4;
    ASSERT_TRUE(run(rt, mtv | 128));
    EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixS], 0x9E4u);
    ctx.gpr[kRt] = 0xDEAD;
    // 143 is the last control register, index 15. The next number, 144, is the first that must be
    // ignored.
    ASSERT_TRUE(run(rt, mtv | 143));
    EXPECT_EQ(ctx.vfpu_ctrl[15], 0xDEADu);
    // The pc already equals kPc from the word before, so a full comparison works: writes to 144
    // and to 255 succeed and change nothing at all.
    const AllegrexContext before = ctx;
    ASSERT_TRUE(run(rt, mtv | 144));
    ASSERT_TRUE(run(rt, mtv | 255));
    EXPECT_TRUE(same_context(ctx, before));
}

TEST(Semantics, VfpuPrefixesAndFlush) {
    struct Case {
        const char* name;
        uint32_t word;
        // The S, T and D prefix words in that order, matching the first three control registers.
        std::array<uint32_t, 3> before;
        std::array<uint32_t, 3> after;
    };
    // 0xE4 is 11 10 01 00 in binary, two bits per lane, so lane i reads lane i. A D prefix of 0
    // neither saturates nor masks.
    const std::array<uint32_t, 3> reset = {0xE4, 0xE4, 0};
    // Three different non-neutral values, so a write to the wrong prefix or a partial reset is
    // visible.
    const std::array<uint32_t, 3> odd = {0x12345, 0x6789A, 0xBCD};
    // Writing S or T keeps the low 20 bits and writing D the low 12, so bit 23 of 0x8000E4 is lost
    // and 0xE4 remains. The flush depends on more than its opcode: 0xFFFEFFFF, with bit 16 clear,
    // resets the prefixes, while 0xFFFF0000, with bits 16-31 all set, leaves them.
    const Case cases[] = {
        {"vpfxs keeps 20 bits", vpfx(0, 0xFFFFFF), reset, {0xFFFFF, 0xE4, 0}},
        {"vpfxs with bit 23", vpfx(0, 0x8000E4), odd, {0xE4, 0x6789A, 0xBCD}},
        {"vpfxt keeps 20 bits", vpfx(1, 0xFFFFFF), reset, {0xE4, 0xFFFFF, 0}},
        {"vpfxd keeps 12 bits", vpfx(2, 0xFFFFFF), reset, {0xE4, 0xE4, 0xFFF}},
        {"vflush 0xFC000000 resets", 0xFC000000, odd, reset},
        {"vflush 0xFFFEFFFF resets", 0xFFFEFFFF, odd, reset},
        {"vflush 0xFFFF0000 does nothing", 0xFFFF0000, odd, odd},
        {"vflush 0xFFFFFFFF does nothing", 0xFFFFFFFF, odd, odd},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        for (uint32_t i = 0; i < 3; ++i) {
            ctx.vfpu_ctrl[i] = c.before[i];
        }
        ASSERT_TRUE(run(rt, c.word));
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(ctx.vfpu_ctrl[i], c.after[i]) << "prefix word " << i;
        }
    }
}

// Single-register loads and stores split the register number: bits 0-4 are in the usual rt place,
// and bits 5-6 share the low end of the offset field.
TEST(Semantics, VfpuSingleLoadsAndStores) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);
    const uint32_t area = 0x08900000;
    rt.memory.store32(area + 8, 0x7F800001);
    ctx.gpr[kRs] = area;
    // Loads and stores must not consume pending prefixes, unlike the arithmetic words. This value
    // is checked again after one load and one store.
    ctx.vfpu_ctrl[ambrel::kVfpuPrefixS] = 0x1234;

    // Register bits 5-6 are the word's bits 0-1, which are not part of the offset.
    const uint32_t reg = 0x0B | (2u << 5);
    // The low half is 0x8 | 2: offset 8 and register bits 5-6 equal to 2. The load must read area
    // + 8 and not area + 10.
    ASSERT_TRUE(run(rt, (50u << 26) | (kRs << 21) | (0x0Bu << 16) | 0x8 | 2));
    EXPECT_EQ(F(ctx.vfpr[AllegrexContext::vfpu_index(reg)]), 0x7F800001u);

    ctx.vfpr[AllegrexContext::vfpu_index(0x7F)] = B(0xFFC00005);
    // Stores register 0x7F, made of 0x1F and 3 << 5. The offset part 0xFFF0 is sign-extended to
    // -0x10.
    ASSERT_TRUE(run(rt, (58u << 26) | (kRs << 21) | (0x1Fu << 16) | 0xFFF0 | 3));
    EXPECT_EQ(rt.memory.load32(area - 0x10), 0xFFC00005u);
    EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixS], 0x1234u);

    // In VRAM the accesses take the slow path.
    ctx.gpr[kRs] = 0x04000000;
    ASSERT_TRUE(run(rt, (58u << 26) | (kRs << 21) | (0x1Fu << 16) | 0x20 | 3));
    EXPECT_EQ(rt.memory.load32(0x04000020), 0xFFC00005u);
}

TEST(Semantics, VfpuQuadLoadsAndStores) {
    struct Case {
        const char* name;
        // The transpose flag is kept in bit 8 here so that it stays clear of the five register
        // bits; it is shifted down to bit 0 when the word is built.
        uint32_t reg_bits;  // bits 16-20 and bit 0 of the word
        // Written out by hand instead of computed with the register mapping, so the test does not
        // share a mistake with it.
        std::array<uint32_t, 4> storage;  // vfpr indices of elements 0 to 3
    };
    // Column 1 of matrix 2 is four consecutive entries from 32 + 4. Row 1 starts at 32 + 1 and
    // steps by 4, giving 33, 37, 41 and 45.
    const Case cases[] = {
        // Column 1 of matrix 2.
        {"column", 0x09, {36, 37, 38, 39}},
        // Bit 0 names the transposed register: row 1 of matrix 2.
        {"row", 0x09 | 0x100, {33, 37, 41, 45}},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        const uint32_t area = 0x08900004;  // need not be a multiple of 16
        for (uint32_t i = 0; i < 4; ++i) {
            rt.memory.store32(area + 4 * i, 0x3F800000 + i);
        }
        // The base lies 0x10 below the data so that the load needs its offset of 0x10; an ignored
        // offset would read other memory.
        ctx.gpr[kRs] = area - 0x10;
        const uint32_t fields = (kRs << 21) | ((c.reg_bits & 0x1F) << 16) | (c.reg_bits >> 8);
        ASSERT_TRUE(run(rt, (54u << 26) | fields | 0x10));
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(F(ctx.vfpr[c.storage[i]]), 0x3F800000 + i) << "element " << i;
            // Replaces each loaded element with a new value, so the store below has to fetch from
            // these registers to pass.
            ctx.vfpr[c.storage[i]] = B(0x40000000 + i);
        }
        // Offset 0x20 from the same base is area + 0x10, just past the loaded data, so the loaded
        // words cannot be mistaken for stored ones.
        ASSERT_TRUE(run(rt, (62u << 26) | fields | 0x20));
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rt.memory.load32(area + 0x10 + 4 * i), 0x40000000 + i) << "element " << i;
        }
    }
}

// ---- VFPU instructions computed by the executor

struct VectorCase {
    // Shared row type for the vector tables. Lanes not listed are 0 for sources, and expected must
    // name all four lanes, using kOld where nothing may be written.
    const char* name;
    uint32_t word;
    std::array<uint32_t, 4> s;
    std::array<uint32_t, 4> t;
    std::array<uint32_t, 4> expected;  // vd after; lanes beyond the result keep kOld
    // Overridden by the vidt cases, whose result depends on which column the destination names.
    uint32_t vd = kVd;
    // S, T and D as they stand before the word runs. The defaults are the neutral values.
    std::array<uint32_t, 3> prefixes = {0xE4, 0xE4, 0};
};

constexpr uint32_t kOld = 0x42C60000;  // 99.0: lanes that must not be written
// Writes a negative integer result as bits: I(-2) is 0xFFFFFFFE.
constexpr uint32_t I(int32_t x) { return static_cast<uint32_t>(x); }

// Takes a pointer range so that tables of any length can share it. Every vector word in these
// tables must leave the prefixes neutral afterwards, which is checked for all cases, including
// those that ignore a prefix.
void run_vector_cases(const VectorCase* begin, const VectorCase* end) {
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const VectorCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);
        clear_context(ctx);
        set_lanes(ctx, kVs, c->s);
        set_lanes(ctx, kVt, c->t);
        // Fills the whole destination first, so a pair operation that writes a third lane, or a
        // masked lane that is written anyway, shows up.
        set_lanes(ctx, c->vd, {kOld, kOld, kOld, kOld});
        for (uint32_t i = 0; i < 3; ++i) {
            ctx.vfpu_ctrl[i] = c->prefixes[i];
        }
        ASSERT_TRUE(run(rt, c->word));
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(lane(ctx, c->vd, i), c->expected[i]) << "lane " << i;
        }
        // A prefix applies to one instruction only. If it were left pending, it would silently
        // alter the next vector word a program runs.
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixS], 0xE4u);
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixT], 0xE4u);
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixD], 0u);
        EXPECT_FALSE(rt.stopped()) << rt.stop_reason();
    }
}

TEST(Semantics, VfpuArithmetic) {
    const uint32_t o = kOld;
    // In 0xF00E4, bits 16-19 negate the four T lanes, so 1 + 10 becomes 1 - 10 = -9. In the D
    // prefix 0x855, the low byte gives each lane the mode that clamps to 0..1, and bit 11 masks
    // lane 3: -1 becomes 0, 3 becomes 1, and lane 3 keeps its old value.
    const VectorCase cases[] = {
        {"vadd.q", vfpu3op(24, 0, kVt, kVs, kVd, 4), {F(1), F(2), F(3), F(4)}, {F(10), F(20), F(30), F(40)},
         {F(11), F(22), F(33), F(44)}},
        {"vsub.p", vfpu3op(24, 1, kVt, kVs, kVd, 2), {F(1), F(2), F(3), F(4)}, {F(10), F(20), F(30), F(40)},
         {F(-9), F(-18), o, o}},
        {"vdiv.s", vfpu3op(24, 7, kVt, kVs, kVd, 1), {F(1), 0, 0, 0}, {F(0), 0, 0, 0}, {kInf, o, o, o}},
        {"vdiv.t", vfpu3op(24, 7, kVt, kVs, kVd, 3), {F(1), F(-3), F(5), 0}, {F(4), F(2), kNegZero, 0},
         {F(0.25f), F(-1.5f), kNegInf, o}},
        {"vmul.t", vfpu3op(25, 0, kVt, kVs, kVd, 3), {F(1.5f), F(-2), F(3), F(4)}, {F(2), F(2), F(-0.5f), F(9)},
         {F(3), F(-4), F(-1.5f), o}},
        {"vadd.q through S (lane 0 broadcast)", vfpu3op(24, 0, kVt, kVs, kVd, 4), {F(1), F(2), F(3), F(4)},
         {F(10), F(20), F(30), F(40)}, {F(11), F(21), F(31), F(41)}, kVd, {0x00, 0xE4, 0}},
        {"vadd.q through T negation", vfpu3op(24, 0, kVt, kVs, kVd, 4), {F(1), F(2), F(3), F(4)},
         {F(10), F(20), F(30), F(40)}, {F(-9), F(-18), F(-27), F(-36)}, kVd, {0xE4, 0xF00E4, 0}},
        {"vadd.q through D (saturate, mask lane 3)", vfpu3op(24, 0, kVt, kVs, kVd, 4),
         {F(-1), F(0.25f), F(3), F(4)}, {0, 0, 0, 0}, {F(0), F(0.25f), F(1), o}, kVd, {0xE4, 0xE4, 0x855}},
    };
    run_vector_cases(std::begin(cases), std::end(cases));
}

TEST(Semantics, VfpuUnaryOperations) {
    const uint32_t o = kOld;
    // The one-operand operations share c = 0 and differ only in d.
    auto unop = [](uint32_t d, uint32_t n) { return vfpu4(0, d, kVs, kVd, n); };
    // Edge cases worth keeping: vsat0 turns -0 into +0 while vsat1 keeps it, both pass NaNs
    // through unchanged, and vneg flips the sign bit even of 0 and NaN. vsgn gives 0 for zeros and
    // NaNs but 1 for the subnormal 5e-40, so tiny values must not be flushed first.
    const VectorCase cases[] = {
        {"vmov.q keeps NaN bits", unop(0, 4), {0x7F800001, kNegZero, F(2), 0xFFC00001}, {},
         {0x7F800001, kNegZero, F(2), 0xFFC00001}},
        {"vabs.t", unop(1, 3), {kNegZero, F(-2), 0xFFC00001, 0}, {}, {0, F(2), 0x7FC00001, o}},
        {"vneg.p", unop(2, 2), {0, kNaN, 0, 0}, {}, {kNegZero, kNegNaN, o, o}},
        {"vsat0.q", unop(4, 4), {F(-0.5f), F(2), F(0.5f), kNegNaN}, {}, {0, F(1), F(0.5f), kNegNaN}},
        {"vsat0 of -0", unop(4, 1), {kNegZero, 0, 0, 0}, {}, {0, o, o, o}},
        {"vsat1.q", unop(5, 4), {F(-2), F(2), F(-0.5f), kNaN}, {}, {F(-1), F(1), F(-0.5f), kNaN}},
        {"vsat1 of -0", unop(5, 1), {kNegZero, 0, 0, 0}, {}, {kNegZero, o, o, o}},
        {"vrcp.p", unop(16, 2), {F(4), kNegZero, 0, 0}, {}, {F(0.25f), kNegInf, o, o}},
        {"vrsq.s", unop(17, 1), {F(4), 0, 0, 0}, {}, {F(0.5f), o, o, o}},
        {"vsqrt.p", unop(22, 2), {F(6.25f), F(0), 0, 0}, {}, {F(2.5f), F(0), o, o}},
        {"vnrcp.s", unop(24, 1), {F(4), 0, 0, 0}, {}, {F(-0.25f), o, o, o}},
        {"vzero.t", vfpu4(0, 6, kVs, kVd, 3), {F(5), F(5), F(5), F(5)}, {}, {0, 0, 0, o}},
        {"vone.q", vfpu4(0, 7, kVs, kVd, 4), {}, {}, {F(1), F(1), F(1), F(1)}},
        {"vsgn.q", vfpu4(2, 10, kVs, kVd, 4), {F(-3), kNegZero, kNaN, F(5e-40f)}, {}, {F(-1), 0, 0, F(1)}},
        {"vsgn of -inf", vfpu4(2, 10, kVs, kVd, 1), {kNegInf, 0, 0, 0}, {}, {F(-1), o, o, o}},
    };
    run_vector_cases(std::begin(cases), std::end(cases));

    // vsqrt of a negative gives a NaN with the sign bit clear.
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);
    set_lanes(ctx, kVs, {F(-4), 0, 0, 0});
    ASSERT_TRUE(run(rt, unop(22, 1)));
    // Kept out of the table, which compares exact bits. Only two facts are required here: the
    // result is a NaN, and its sign bit is clear.
    EXPECT_TRUE(std::isnan(B(lane(ctx, kVd, 0))));
    EXPECT_EQ(lane(ctx, kVd, 0) & 0x80000000u, 0u);
}

// The C library's last bit is not pinned; what is checked is that the
// arguments are formed in single precision as the instruction defines them.
TEST(Semantics, VfpuLibraryFunctions) {
    struct Case {
        const char* name;
        uint32_t d;
        float x;
        // Computes the reference value with the same float library calls, so the check does not
        // depend on which C library is in use.
        std::function<float(float)> expected;
    };
    // Angles are in quarter turns: vsin of 1 is sin(pi/2). vasin goes the other way, so 0.5 gives
    // pi/6 * 2/pi, about 0.333. The constants are float literals because forming the product in
    // double precision would round differently.
    const Case cases[] = {
        {"vsin", 18, 1.0f, [](float x) { return std::sin(x * 1.5707964f); }},
        {"vsin of 0.5", 18, 0.5f, [](float x) { return std::sin(x * 1.5707964f); }},
        {"vcos", 19, 0.5f, [](float x) { return std::cos(x * 1.5707964f); }},
        {"vexp2", 20, 0.3f, [](float x) { return std::exp2(x); }},
        {"vlog2", 21, 10.0f, [](float x) { return std::log2(x); }},
        {"vasin", 23, 0.5f, [](float x) { return std::asin(x) * 0.63661975f; }},
        {"vnsin", 26, 0.25f, [](float x) { return -std::sin(x * 1.5707964f); }},
        {"vrexp2", 28, 0.3f, [](float x) { return 1.0f / std::exp2(x); }},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        // The same input in both lanes of a pair also checks that lane 1 is computed in the same
        // way as lane 0.
        set_lanes(ctx, kVs, {F(c.x), F(c.x), 0, 0});
        ASSERT_TRUE(run(rt, vfpu4(0, c.d, kVs, kVd, 2)));
        const float want = c.expected(c.x);
        // Exact equality is possible because both sides are meant to make the same
        // single-precision call with the same argument.
        EXPECT_EQ(lane(ctx, kVd, 0), F(want));
        EXPECT_EQ(lane(ctx, kVd, 1), F(want));
    }
}

TEST(Semantics, VfpuConstantsAndImmediates) {
    const uint32_t o = kOld;
    auto vcst = [](uint32_t k, uint32_t n) { return vfpu4(3, k, 0, kVd, n); };
    // Shares opcode 55 with the prefix words; the value in bits 23-25 tells them apart. The
    // destination sits in bits 16-22, not in the low byte, which the 16-bit immediate occupies.
    auto viim = [](uint32_t imm) { return (55u << 26) | (6u << 23) | (kVd << 16) | imm; };
    auto vfim = [](uint32_t half) { return (55u << 26) | (7u << 23) | (kVd << 16) | half; };
    // vcst numbers without a constant, tested at 20 and 31, give 0. vidt puts 1 in the lane that
    // matches the register's column: column 2 sets lane 2 of a quad, column 3 sets lane 1 of a
    // pair, and a triple at column 3 is all zeros. vfim widens a half float: 0x0001 is 2^-24, so
    // its exponent becomes 127 - 24 = 103, giving 0x33800000, and NaN payloads move up by 13 bits.
    const VectorCase cases[] = {
        {"vcst 0", vcst(0, 1), {}, {}, {0, o, o, o}},
        {"vcst largest finite", vcst(1, 2), {}, {}, {0x7F7FFFFF, 0x7F7FFFFF, o, o}},
        {"vcst sqrt 2", vcst(2, 1), {}, {}, {0x3FB504F3, o, o, o}},
        {"vcst sqrt 1/2", vcst(3, 1), {}, {}, {0x3F3504F3, o, o, o}},
        {"vcst 2/sqrt pi", vcst(4, 1), {}, {}, {0x3F906EBA, o, o, o}},
        {"vcst 2/pi", vcst(5, 1), {}, {}, {0x3F22F983, o, o, o}},
        {"vcst 1/pi", vcst(6, 1), {}, {}, {0x3EA2F983, o, o, o}},
        {"vcst pi/4", vcst(7, 1), {}, {}, {0x3F490FDB, o, o, o}},
        {"vcst pi/2", vcst(8, 1), {}, {}, {0x3FC90FDB, o, o, o}},
        {"vcst pi", vcst(9, 4), {}, {}, {0x40490FDB, 0x40490FDB, 0x40490FDB, 0x40490FDB}},
        {"vcst e", vcst(10, 1), {}, {}, {0x402DF854, o, o, o}},
        {"vcst log2 e", vcst(11, 1), {}, {}, {0x3FB8AA3B, o, o, o}},
        {"vcst log10 e", vcst(12, 1), {}, {}, {0x3EDE5BD9, o, o, o}},
        {"vcst ln 2", vcst(13, 1), {}, {}, {0x3F317218, o, o, o}},
        {"vcst ln 10", vcst(14, 1), {}, {}, {0x40135D8E, o, o, o}},
        {"vcst 2 pi", vcst(15, 1), {}, {}, {0x40C90FDB, o, o, o}},
        {"vcst pi/6", vcst(16, 1), {}, {}, {0x3F060A92, o, o, o}},
        {"vcst log10 2", vcst(17, 1), {}, {}, {0x3E9A209B, o, o, o}},
        {"vcst log2 10", vcst(18, 1), {}, {}, {0x40549A78, o, o, o}},
        {"vcst sqrt 3/2", vcst(19, 1), {}, {}, {0x3F5DB3D7, o, o, o}},
        {"vcst 20", vcst(20, 1), {}, {}, {0, o, o, o}},
        {"vcst 31", vcst(31, 3), {}, {}, {0, 0, 0, o}},
        {"vcst through D", vcst(9, 2), {}, {}, {F(1), o, o, o}, kVd, {0xE4, 0xE4, 0x201}},
        {"vidt.p at column 3", vfpu4(0, 3, 0, 3, 2), {}, {}, {0, F(1), o, o}, 3},
        {"vidt.q at column 2", vfpu4(0, 3, 0, 2, 4), {}, {}, {0, 0, F(1), 0}, 2},
        {"vidt.t at column 3", vfpu4(0, 3, 0, 7, 3), {}, {}, {0, 0, 0, o}, 7},
        {"vidt.s at column 1", vfpu4(0, 3, 0, 5, 1), {}, {}, {0, o, o, o}, 5},
        {"viim.s", viim(0xFFFB), {}, {}, {F(-5), o, o, o}},
        {"viim.s largest", viim(0x7FFF), {}, {}, {F(32767), o, o, o}},
        {"vfim.s 1.0", vfim(0x3C00), {}, {}, {0x3F800000, o, o, o}},
        {"vfim.s -2.0", vfim(0xC000), {}, {}, {0xC0000000, o, o, o}},
        {"vfim.s largest", vfim(0x7BFF), {}, {}, {F(65504), o, o, o}},
        {"vfim.s infinity", vfim(0x7C00), {}, {}, {kInf, o, o, o}},
        {"vfim.s NaN", vfim(0x7E00), {}, {}, {0x7FC00000, o, o, o}},
        {"vfim.s NaN payload moves up", vfim(0x7E01), {}, {}, {0x7F800000 | (0x201 << 13), o, o, o}},
        {"vfim.s smallest subnormal", vfim(0x0001), {}, {}, {0x33800000, o, o, o}},
        {"vfim.s subnormal 0x200", vfim(0x0200), {}, {}, {0x38000000, o, o, o}},
        {"vfim.s largest subnormal", vfim(0x03FF), {}, {}, {0x387FC000, o, o, o}},
        {"vfim.s -0", vfim(0x8000), {}, {}, {kNegZero, o, o, o}},
        {"vfim.s negative subnormal", vfim(0x8001), {}, {}, {0xB3800000, o, o, o}},
    };
    run_vector_cases(std::begin(cases), std::end(cases));
}

TEST(Semantics, VfpuShapeOperations) {
    const uint32_t o = kOld;
    // vcrs gives only the first product of each cross-product term: 2 * 6, 3 * 4 and 1 * 5. vsocp
    // turns each lane x into 1 - x and x, both clamped to 0..1, so a pair fills four lanes: 0.25
    // gives 0.75 and 0.25, 1.5 gives 0 and 1. vbfy1 replaces each pair by its sum and difference,
    // so 3 and 5 become 8 and -2.
    const VectorCase cases[] = {
        {"vcrs.t of x and y", vfpu3op(25, 5, kVt, kVs, kVd, 3), {F(1), 0, 0, 0}, {0, F(1), 0, 0}, {0, 0, F(1), o}},
        {"vcrs.t", vfpu3op(25, 5, kVt, kVs, kVd, 3), {F(1), F(2), F(3), 0}, {F(4), F(5), F(6), 0},
         {F(12), F(12), F(5), o}},
        {"vsocp.p", vfpu4(2, 5, kVs, kVd, 2), {F(0.25f), F(1.5f), 0, 0}, {}, {F(0.75f), F(0.25f), 0, F(1)}},
        {"vsocp.s", vfpu4(2, 5, kVs, kVd, 1), {F(-0.5f), 0, 0, 0}, {}, {F(1), 0, o, o}},
        {"vsocp of a NaN", vfpu4(2, 5, kVs, kVd, 1), {kNaN, 0, 0, 0}, {}, {kNaN, kNaN, o, o}},
        {"vbfy1.p", vfpu4(2, 2, kVs, kVd, 2), {F(1), F(2), F(7), F(7)}, {}, {F(3), F(-1), o, o}},
        {"vbfy1.q", vfpu4(2, 2, kVs, kVd, 4), {F(1), F(2), F(3), F(5)}, {}, {F(3), F(-1), F(8), F(-2)}},
    };
    run_vector_cases(std::begin(cases), std::end(cases));
}

TEST(Semantics, VfpuFloatIntegerConversions) {
    const uint32_t o = kOld;
    // kind selects the rounding: 0 nearest even, 1 toward zero, 2 up and 3 down. The input is
    // multiplied by 2^scale before it is rounded.
    auto vf2i = [](uint32_t kind, uint32_t scale, uint32_t n) { return vfpu4(16 + kind, scale, kVs, kVd, n); };
    // The reverse direction: the integer is divided by 2^scale, so 3 with scale 1 becomes 1.5.
    auto vi2f = [](uint32_t scale, uint32_t n) { return vfpu4(20, scale, kVs, kVd, n); };
    // Scaling comes before rounding, so 1.25 with scale 1 is 2.5 and truncates to 2, not 1 * 2 by
    // chance of order. With scale 31, 1.0 reaches 2^31 and saturates to 0x7FFFFFFF. For vf2iz only
    // the mask half of D counts: 0xA55 keeps lanes 1 and 3 but does not clamp 5 to 1. For vi2f,
    // the S prefix 0x55 selects integer lane 1 everywhere before conversion.
    const VectorCase cases[] = {
        {"vf2in ties to even", vf2i(0, 0, 4), {F(2.5f), F(3.5f), F(-2.5f), kNaN}, {},
         {2, 4, I(-2), 0x7FFFFFFF}},
        {"vf2in rounds", vf2i(0, 0, 2), {F(2.4f), F(-2.6f), 0, 0}, {}, {2, I(-3), o, o}},
        {"vf2iz", vf2i(1, 0, 4), {F(-2.7f), F(2.7f), kNegNaN, 0x4F000000}, {}, {I(-2), 2, 0x7FFFFFFF, 0x7FFFFFFF}},
        {"vf2iu", vf2i(2, 0, 4), {F(2.1f), F(-2.1f), 0xCF000000, F(3e9f)}, {}, {3, I(-2), 0x80000000, 0x7FFFFFFF}},
        {"vf2id", vf2i(3, 0, 4), {F(2.9f), F(-2.1f), F(-3e9f), kNegInf}, {}, {2, I(-3), 0x80000000, 0x80000000}},
        {"vf2iz of infinity", vf2i(1, 0, 1), {kInf, 0, 0, 0}, {}, {0x7FFFFFFF, o, o, o}},
        {"vf2iz scaled", vf2i(1, 1, 2), {F(1.25f), F(-1.25f), 0, 0}, {}, {2, I(-2), o, o}},
        {"vf2iz scaled to 2^31", vf2i(1, 31, 3), {F(1), F(-1), F(0.5f), 0}, {}, {0x7FFFFFFF, 0x80000000, 0x40000000, o}},
        {"vf2iz just below 2^31", vf2i(1, 0, 1), {0x4EFFFFFF, 0, 0, 0}, {}, {0x7FFFFF80, o, o, o}},
        {"vf2iu just above -2^31", vf2i(2, 0, 1), {0xCEFFFFFF, 0, 0, 0}, {}, {0x80000080, o, o, o}},
        {"vf2iz with S", vf2i(1, 0, 2), {F(1), F(2), 0, 0}, {}, {1, 1, o, o}, kVd, {0x00, 0xE4, 0}},
        {"vf2iz masks by D, ignores saturation", vf2i(1, 0, 4), {F(5), F(6), F(-7), F(8)}, {},
         {5, o, I(-7), o}, kVd, {0xE4, 0xE4, 0xA55}},
        {"vi2f", vi2f(0, 4), {1, I(-1), 0x80000000, 0x7FFFFFFF}, {}, {F(1), F(-1), 0xCF000000, 0x4F000000}},
        {"vi2f scaled", vi2f(1, 3), {1, I(-1), 3, 0}, {}, {F(0.5f), F(-0.5f), F(1.5f), o}},
        {"vi2f scaled by 2^-31", vi2f(31, 1), {0x80000000, 0, 0, 0}, {}, {F(-1), o, o, o}},
        {"vi2f prefix on raw words", vi2f(0, 2), {5, 7, 0, 0}, {}, {F(7), F(7), o, o}, kVd, {0x55, 0xE4, 0}},
    };
    run_vector_cases(std::begin(cases), std::end(cases));
}

// ---- matrices

using Block = std::array<float, 16>;

// One row of the matrix table. Blocks are in storage order, so entry 4k + j is element j of vector
// k.
struct MatrixCase {
    const char* name;
    uint32_t word;  // vs matrix 1, vt matrix 2, vd matrix 3, all at column 0, not transposed
    Block s;
    Block t;
    // For transforms only the first few entries change, so most of this block checks that nothing
    // else in the matrix was written.
    Block expected;  // matrix 3 after; untouched entries stay 99
    std::array<uint32_t, 3> prefixes = {0xE4, 0xE4, 0};
};

// The storage of a matrix register at column 0, not transposed, is what
// read_vfpu_matrix gives: vector k at entries 4k to 4k + 3.
Block block(std::initializer_list<float> values) {
    // Filling with 99 first means that omitted trailing entries equal the untouched marker. In an
    // operand they act as values that must not be read; in an expectation they demand that nothing
    // was written. At most 16 values fit.
    Block b{};
    b.fill(99.0f);
    size_t i = 0;
    for (float v : values) {
        b[i++] = v;
    }
    return b;
}

TEST(Semantics, VfpuMatrixMultiplyAndTransform) {
    const float o = 99.0f;
    // Every entry is different, so a transposed or shifted result cannot pass for the right one.
    const Block counting = block({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const Block identity = block({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const Block ones = block({1, 1, 1, 1});
    const uint32_t vmmul_q = vfpu3op(60, 0, 8, 4, 12, 4);
    const uint32_t vtfm4 = vfpu3op(60, 3, 8, 4, 12, 4);
    // The size bits say pair although three rows are used. For transforms, bits 23-25 hold the row
    // count minus one, and a smaller size means that the missing last vector element is taken as
    // 1.
    const uint32_t vhtfm3 = vfpu3op(60, 2, 8, 4, 12, 2);
    const uint32_t vtfm2 = vfpu3op(60, 1, 8, 4, 12, 2);
    // Entry j of result vector k is the dot product of s vector j and t vector k. In vmmul.p the
    // first is 1 * 5 + 2 * 6 = 17 and the second 3 * 5 + 4 * 6 = 39. vhtfm3 ignores the 100 and
    // uses 1: 9 + 20 + 11 = 40 in the last row. A prefix reaches only that row, so negating T's
    // first element there gives -9 + 20 + 11 = 22 while 8 and 24 stay.
    const MatrixCase cases[] = {
        {"vmmul by the identity on the right transposes", vmmul_q, counting, identity,
         block({1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16})},
        {"vmmul by the identity on the left copies", vmmul_q, identity, counting, counting},
        {"vmmul.p", vfpu3op(60, 0, 8, 4, 12, 2), block({1, 2, o, o, 3, 4}), block({5, 6, o, o, 7, 8}),
         block({17, 39, o, o, 23, 53, o, o, o, o, o, o, o, o, o, o})},
        {"vmmul ignores prefixes", vfpu3op(60, 0, 8, 4, 12, 2), block({1, 2, o, o, 3, 4}),
         block({5, 6, o, o, 7, 8}), block({17, 39, o, o, 23, 53, o, o, o, o, o, o, o, o, o, o}),
         {0x00, 0xF0000, 0xF55}},
        {"vtfm4", vtfm4, counting, ones, block({10, 26, 42, 58})},
        {"vhtfm3 takes 1.0 as the third element", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}),
         block({1, 2, 100}), block({8, 24, 40})},
        {"vtfm2", vtfm2, block({1, 2, o, o, 3, 4}), block({5, 6}), block({17, 39})},
        {"S applies to the last row only", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}), block({1, 2, 100}),
         block({8, 24, -40}), {0xF00E4, 0xE4, 0}},
        {"T applies to the last row only", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}), block({1, 2, 100}),
         block({8, 24, 22}), {0xE4, 0x100E4, 0}},
        {"D's lane 0 mask moves to the last lane", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}),
         block({1, 2, 100}), block({8, 24, o}), {0xE4, 0xE4, 0x100}},
        {"D's lane 0 saturation moves to the last lane", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}),
         block({1, 2, 100}), block({8, 24, 1}), {0xE4, 0xE4, 0x001}},
        {"D's other lanes are dropped", vhtfm3, block({1, 2, 3, o, 5, 6, 7, o, 9, 10, 11}), block({1, 2, 100}),
         block({8, 24, 40}), {0xE4, 0xE4, 0x6F4}},
    };
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_context(ctx);
        for (uint32_t i = 0; i < 16; ++i) {
            // Matrices 1, 2 and 3 start at entries 16, 32 and 48, which matches register numbers
            // 4, 8 and 12 in the encoded words.
            ctx.vfpr[16 + i] = c.s[i];
            ctx.vfpr[32 + i] = c.t[i];
            ctx.vfpr[48 + i] = 99.0f;
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ctx.vfpu_ctrl[i] = c.prefixes[i];
        }
        ASSERT_TRUE(run(rt, c.word));
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(ctx.vfpr[48 + i], c.expected[i]) << "entry " << i;
        }
        // Even vmmul, which ignores the prefixes, must still clear them.
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixS], 0xE4u);
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixT], 0xE4u);
        EXPECT_EQ(ctx.vfpu_ctrl[ambrel::kVfpuPrefixD], 0u);
    }
}

// ---- VFPU instructions delegated to the context

// Each word is run through the decoder and the executor on one copy of the
// context and by a direct call of the member on another: the two must agree
// on every register, prefix and control word.
TEST(Semantics, DelegatedVfpuOperationsMatchTheMembers) {
    struct Case {
        const char* name;
        uint32_t word;
        // Takes the context by reference and captures the register numbers by value. The arguments
        // state how the word's fields should be decoded, so a mistake in the decoder or in the
        // dispatch makes the two contexts differ.
        std::function<void(AllegrexContext&)> direct;
    };
    const uint32_t s = kVs, t = kVt, d = kVd;
    // Several words carry an operand in an unusual field. vcmp has its condition in the vd place,
    // the vx2i family passes d - 24 as its kind, and vcmov uses bit 3 of d to invert the test and
    // the low three bits for the condition, so 8 | 6 means inverted with condition 6.
    const Case cases[] = {
        {"vh2f.p", vfpu4(1, 19, s, d, 2), [=](AllegrexContext& c) { c.execute_vfpu_vh2f(d, s, 2); }},
        {"vf2h.q", vfpu4(1, 18, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vf2h(d, s, 4); }},
        {"vuc2i.s", vfpu4(1, 24, s, d, 1), [=](AllegrexContext& c) { c.execute_vfpu_vx2i(d, s, 1, 0); }},
        {"vc2i.s", vfpu4(1, 25, s, d, 1), [=](AllegrexContext& c) { c.execute_vfpu_vx2i(d, s, 1, 1); }},
        {"vus2i.p", vfpu4(1, 26, s, d, 2), [=](AllegrexContext& c) { c.execute_vfpu_vx2i(d, s, 2, 2); }},
        {"vs2i.s", vfpu4(1, 27, s, d, 1), [=](AllegrexContext& c) { c.execute_vfpu_vx2i(d, s, 1, 3); }},
        {"vi2uc.q", vfpu4(1, 28, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vi2uc(d, s, 4); }},
        {"vi2s.q", vfpu4(1, 31, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vi2s(d, s, 4); }},
        {"vrndi.q", vfpu4(1, 1, 0, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vrnd(d, 4, 1); }},
        {"vrndf1.p", vfpu4(1, 2, 0, d, 2), [=](AllegrexContext& c) { c.execute_vfpu_vrnd(d, 2, 2); }},
        {"vrndf2.t", vfpu4(1, 3, 0, d, 3), [=](AllegrexContext& c) { c.execute_vfpu_vrnd(d, 3, 3); }},
        {"vt5650.q", vfpu4(2, 27, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vt5650(d, s, 4); }},
        {"vocp.t", vfpu4(2, 4, s, d, 3), [=](AllegrexContext& c) { c.execute_vfpu_vocp(d, s, 3); }},
        {"vfad.t", vfpu4(2, 6, s, d, 3), [=](AllegrexContext& c) { c.execute_vfpu_horizontal(d, s, 3, false); }},
        {"vavg.p", vfpu4(2, 7, s, d, 2), [=](AllegrexContext& c) { c.execute_vfpu_horizontal(d, s, 2, true); }},
        {"vcmovt cc 2", vfpu4(21, 2, s, d, 4),
         [=](AllegrexContext& c) { c.execute_vfpu_vcmov(d, s, 4, 2, false); }},
        {"vcmovf per lane", vfpu4(21, 8 | 6, s, d, 3),
         [=](AllegrexContext& c) { c.execute_vfpu_vcmov(d, s, 3, 6, true); }},
        {"vdot.t", vfpu3op(25, 1, t, s, d, 3), [=](AllegrexContext& c) { c.execute_vfpu_vdot(d, s, t, 3); }},
        {"vscl.q", vfpu3op(25, 2, t, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vscl(d, s, t, 4); }},
        {"vhdp.q", vfpu3op(25, 4, t, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vhdp(d, s, t, 4); }},
        {"vcmp.q LT", vfpu3op(27, 0, t, s, 2, 4), [=](AllegrexContext& c) { c.execute_vfpu_vcmp(s, t, 4, 2); }},
        {"vcmp.p EZ", vfpu3op(27, 0, t, s, 8, 2), [=](AllegrexContext& c) { c.execute_vfpu_vcmp(s, t, 2, 8); }},
        {"vmin.q", vfpu3op(27, 2, t, s, d, 4),
         [=](AllegrexContext& c) { c.execute_vfpu_vminmax(d, s, t, 4, false); }},
        {"vmax.t", vfpu3op(27, 3, t, s, d, 3),
         [=](AllegrexContext& c) { c.execute_vfpu_vminmax(d, s, t, 3, true); }},
        {"vscmp.q", vfpu3op(27, 5, t, s, d, 4),
         [=](AllegrexContext& c) { c.execute_vfpu_compare3(d, s, t, 4, 5); }},
        {"vsge.q", vfpu3op(27, 6, t, s, d, 4),
         [=](AllegrexContext& c) { c.execute_vfpu_compare3(d, s, t, 4, 6); }},
        {"vslt.p", vfpu3op(27, 7, t, s, d, 2),
         [=](AllegrexContext& c) { c.execute_vfpu_compare3(d, s, t, 2, 7); }},
        {"vmscl.q", vfpu3op(60, 4, t, s, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_vmscl(d, s, t, 4); }},
        {"vcrsp.t", vfpu3op(60, 5, t, s, d, 3),
         [=](AllegrexContext& c) { c.execute_vfpu_cross_quat(d, s, t, 3); }},
        {"vqmul.q", vfpu3op(60, 5, t, s, d, 4),
         [=](AllegrexContext& c) { c.execute_vfpu_cross_quat(d, s, t, 4); }},
        {"vmmov.t", vfpu3op(60, 7, 0, s, d, 3), [=](AllegrexContext& c) { c.execute_vfpu_vmmov(d, s, 3); }},
        {"vmidt.q", vfpu3op(60, 7, 3, 0, d, 4), [=](AllegrexContext& c) { c.execute_vfpu_matrix_init(d, 4, 3); }},
        {"vmzero.p", vfpu3op(60, 7, 6, 0, d, 2),
         [=](AllegrexContext& c) { c.execute_vfpu_matrix_init(d, 2, 6); }},
        {"vmone.t", vfpu3op(60, 7, 7, 0, d, 3),
         [=](AllegrexContext& c) { c.execute_vfpu_matrix_init(d, 3, 7); }},
        {"vrot.p", (60u << 26) | (29u << 21) | (1u << 16) | size_bits(2) | (s << 8) | d,
         [=](AllegrexContext& c) { c.execute_vfpu_vrot(d, s, 2, 1); }},
        {"vrot.q negated sine", (60u << 26) | (29u << 21) | (0x1Bu << 16) | size_bits(4) | (s << 8) | d,
         [=](AllegrexContext& c) { c.execute_vfpu_vrot(d, s, 4, 0x1B); }},
    };

    // Inputs that make every operation depend on its arguments: distinct
    // lanes, a negative, integer-like bit patterns and pending prefixes.
    AllegrexContext seed{};
    // A ramp from -20 to 75.25 in which no two registers are equal, so reading a wrong register
    // changes the result.
    for (uint32_t i = 0; i < 128; ++i) {
        seed.vfpr[i] = static_cast<float>(i) * 0.75f - 20.0f;
    }
    // The last two lanes serve the operations that unpack bits. 0x3C003555 holds two different
    // half floats, so swapped halves would show.
    set_lanes(seed, kVs, {F(0.5f), F(-2.0f), 0x3C003555, 0x12345678});
    set_lanes(seed, kVt, {F(3.0f), F(-2.0f), F(0.25f), F(-0.0f)});
    // 0xE1 swaps lanes 0 and 1 of S, and the D value 0x201 below clamps lane 0 and masks lane 1.
    // Prefix handling thereby takes part in the comparison instead of being neutral.
    seed.vfpu_ctrl[ambrel::kVfpuPrefixS] = 0xE1;
    seed.vfpu_ctrl[ambrel::kVfpuPrefixT] = 0x1E4;
    seed.vfpu_ctrl[ambrel::kVfpuPrefixD] = 0x201;
    // Binary 010101: neighbouring condition bits differ, so testing the wrong one changes what
    // vcmov moves.
    seed.vfpu_ctrl[ambrel::kVfpuCc] = 0x15;
    // Both copies start from the same generator word, so the random operations must give equal
    // numbers and leave equal state.
    seed.vfpu_ctrl[ambrel::kVfpuRng0] = 0x1234;

    Runtime rt(kRamSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllegrexContext& ctx = rt.cpu();
        // Starting again from the seed matters because each word consumes the prefixes and may
        // change the condition codes or the random state.
        ctx = seed;
        ASSERT_TRUE(run(rt, c.word));
        AllegrexContext direct = seed;
        // run() sets the pc and the member call is made without it, so it is set here to keep the
        // comparison about the operation itself.
        direct.pc = kPc;
        c.direct(direct);
        EXPECT_TRUE(same_context(ctx, direct));
        EXPECT_FALSE(rt.stopped()) << rt.stop_reason();
    }
}

// ---- Extra and unsupported

TEST(Semantics, ExtraFormsRunThroughTheSharedRoutine) {
    // Uses the store-conditional word as the example. It runs with no load-linked before it and is
    // still expected to store and report success.
    Runtime rt(kRamSize);
    AllegrexContext& ctx = rt.cpu();
    clear_context(ctx);
    ctx.gpr[kRs] = 0x08900000;
    ctx.gpr[kRt] = 0xCAFEF00D;
    ASSERT_TRUE(run(rt, itype(56, kRs, kRt, 8)));  // sc
    EXPECT_EQ(rt.memory.load32(0x08900008), 0xCAFEF00Du);
    // rt is both the value stored and the success flag. Memory must hold the old value and the
    // register 1, so the store has to come before the flag is written.
    EXPECT_EQ(ctx.gpr[kRt], 1u);
}

// Covers words the executor does not carry out, from undecodable ones to control flow, and valid
// operations with an operand size or register it does not accept. Each must stop the runtime with
// its own text and change nothing but the pc.
TEST(Semantics, UnsupportedInstructionsAreReportedWithoutEffect) {
    struct Case {
        const char* name;
        uint32_t word;
        // The part of the stop reason after the word and its address; the common beginning is
        // added in the loop.
        const char* text;
    };
    // The last four rows are about size. vsocp doubles the lane count, so a triple or quad source
    // would need six or eight lanes, and vbfy1 works on pairs, so it refuses sizes one and three.
    // For the FPU control transfers, the register numbers 0 and 1 are refused here, while 31 is
    // accepted in the transfer test.
    const Case cases[] = {
        {"syscall", 0x0000010C, "syscall not interpreted"},
        {"break", 0x0000000D, "break not interpreted"},
        {"unknown opcode", 0x40000000, "unknown not interpreted"},
        {"unknown SPECIAL", special(1, 0, 0, 0), "special? not interpreted"},
        {"unknown VFPU0", vfpu3op(24, 3, kVt, kVs, kVd, 4), "vfpu0 not interpreted"},
        {"a branch", itype(4, kRs, kRt, 4), "beq not interpreted"},
        {"a jump", special(8, kRs, 0, 0), "jr not interpreted"},
        {"cfc1 from register 0", cop1(2, kRt, 0), "unsupported CFC1 control register"},
        {"ctc1 to register 1", cop1(6, kRt, 1), "unsupported CTC1 control register"},
        {"vsocp.t", vfpu4(2, 5, kVs, kVd, 3), "vsocp with triple/quad source"},
        {"vsocp.q", vfpu4(2, 5, kVs, kVd, 4), "vsocp with triple/quad source"},
        {"vbfy1.s", vfpu4(2, 2, kVs, kVd, 1), "vbfy1 with single/triple source"},
        {"vbfy1.t", vfpu4(2, 2, kVs, kVd, 3), "vbfy1 with single/triple source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, since the refusal leaves it stopped.
        Runtime rt(kRamSize);
        AllegrexContext& ctx = rt.cpu();
        clear_context(ctx);
        // Gives every register its own non-zero value, so a stray write is caught. Register 0 is
        // skipped because it must stay 0.
        for (uint32_t i = 1; i < 32; ++i) {
            ctx.gpr[i] = 0x100 * i;
        }
        // A pending prefix must survive a refusal. The vsocp and vbfy1 rows would lose it if the
        // prefixes were consumed before the size was checked.
        ctx.vfpu_ctrl[ambrel::kVfpuPrefixD] = 0x3;
        ctx.fcr31 = 0x00800001;
        expect_refused(rt, c.word,
                       "Unsupported Allegrex instruction " + ambrel::hex32(c.word) + " at " + ambrel::hex32(kPc) +
                           ": " + c.text);
    }
}

}  // namespace
