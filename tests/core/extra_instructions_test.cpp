/*
 * Builds instruction words from their bit fields, executes them on an emulated context and
 * compares registers, control words and memory bit for bit. The encoders supply the words, and
 * tables of cases feed a loop or expect_vector_result, which plants operands and prefixes, runs
 * execute_extra_instruction and reads the destination back. Separate tests cover recognition,
 * rejection, control word transfers, generator seeding and memory access. The first-use notice
 * appears once per process, so its tests run in child processes and match what the child prints to
 * stderr.
 */
#include "core/extra_instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/allegrex_context.h"
#include "core/error.h"
#include "core/runtime.h"

namespace ambrel {
namespace {

// 32 MiB, so guest RAM ends just below 0x0A000000; the word access test relies on that edge.
constexpr uint32_t kRamSize = 0x2000000;

// The opcode fills the top six bits: primary(52) is 0xD0000000.
constexpr uint32_t primary(uint32_t opcode) { return opcode << 26; }
// A lane count of 1 to 4 is stored as n - 1 with its two bits apart, the high one in bit 15 and
// the low one in bit 7. For n = 3, n - 1 is 2, so only bit 15 is set.
constexpr uint32_t size(uint32_t n) {
    return (((n - 1) >> 1) << 15) | (((n - 1) & 1) << 7);
}
// VFPU4 form (opcode 52) by c and d, vd in bits 0-6, vs in bits 8-14.
constexpr uint32_t v4(uint32_t c, uint32_t d, uint32_t n, uint32_t vd = 0, uint32_t vs = 4) {
    // The fields are not masked, so vd and vs must stay below 128: a larger value would spill into
    // size bit 7 or 15.
    return primary(52) | (c << 21) | (d << 16) | size(n) | (vs << 8) | vd;
}
// VFPU0/1 form by f, with a second source.
constexpr uint32_t vf(uint32_t opcode, uint32_t f, uint32_t n, uint32_t vd = 0, uint32_t vs = 4,
                      uint32_t vt = 8) {
    // The defaults vd = 0, vs = 4 and vt = 8 are the registers that expect_vector_result fills, so
    // a word built without them fits that helper.
    return primary(opcode) | (f << 23) | (vt << 16) | size(n) | (vs << 8) | vd;
}
// vwbn: c from 24 to 31, the new exponent in bits 16-23.
constexpr uint32_t vwbn(uint32_t exponent, uint32_t n) {
    // Bits 24 and 25 put c in its range whatever the exponent is, because the exponent's top three
    // bits are the low bits of c. An exponent of 129 gives c = 28 and d = 1.
    return primary(52) | (3u << 24) | (exponent << 16) | size(n) | (4 << 8);
}
constexpr uint32_t mem(uint32_t opcode, uint32_t rs, uint32_t rt, uint32_t imm) {
    // The mask stops a displacement from spilling into the rt field; -8 is passed as 0xFFF8.
    return primary(opcode) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// n must be 1 to 4, the size of the lane buffer. The values pass as raw bits, so integer operands
// such as those of vi2c go in the same way.
void write_bits(AllegrexContext& ctx, uint32_t r, uint32_t n, const uint32_t* values) {
    float v[4];
    for (uint32_t i = 0; i < n; ++i) v[i] = from_bits(values[i]);
    ctx.write_vfpu_vector(v, r, n);
}

std::vector<uint32_t> read_bits(const AllegrexContext& ctx, uint32_t r, uint32_t n) {
    float v[4];
    ctx.read_vfpu_vector(v, r, n);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(bits(v[i]));
    return out;
}

// Inverse of size(): bit 15 counts for two lanes and bit 7 for one, on top of the first. With only
// bit 15 set the result is 1 + 2 + 0 = 3.
uint32_t vector_size(uint32_t word) { return 1 + ((word >> 15) & 1) * 2 + ((word >> 7) & 1); }

constexpr uint32_t kNaN = 0x7FC00000;
constexpr uint32_t kOne = 0x3F800000;
// Vector register 0, which starts as kMarker + lane.
constexpr uint32_t kMarker = 0xDEAD0000;

// Runs a VFPU form with vs = 4, vt = 8 and vd = 0 under the S, T and D
// prefix words given, and checks vd's first out_size lanes and that the
// prefixes are consumed.
void expect_vector_result(Runtime& runtime, uint32_t word, const std::array<uint32_t, 3>& prefixes,
                          const uint32_t* s, const uint32_t* t, uint32_t out_size, const uint32_t* expected) {
    AllegrexContext ctx{};
    const uint32_t n = vector_size(word);
    // All four lanes of vd are marked up front, so a lane protected by the destination mask shows
    // its old value instead of a plausible 0.
    const uint32_t marker[4] = {kMarker, kMarker + 1, kMarker + 2, kMarker + 3};
    write_bits(ctx, 0, 4, marker);
    // The source size comes from the word, while out_size is given separately because packing
    // forms write fewer lanes than they read: a quad vi2c reads four and writes one.
    write_bits(ctx, 4, n, s);
    write_bits(ctx, 8, n, t);
    ctx.vfpu_ctrl[kVfpuPrefixS] = prefixes[0];
    ctx.vfpu_ctrl[kVfpuPrefixT] = prefixes[1];
    ctx.vfpu_ctrl[kVfpuPrefixD] = prefixes[2];
    execute_extra_instruction(runtime, ctx, 0x08804000, word);
    EXPECT_EQ(read_bits(ctx, 0, out_size), std::vector<uint32_t>(expected, expected + out_size));
    // S and T must return to their reset value and D to 0, also for forms that have no second
    // source.
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], kVfpuPrefixReset);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixT], kVfpuPrefixReset);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixD], 0u);
}

// Index 0 with an empty name means that the word is not one of these forms. The table goes through
// indexes 1 to 23 and ends with close neighbours, such as d = 2 beside vbfy2's d = 3, because too
// wide a match would swallow an ordinary instruction.
TEST(ExtraInstructions, RecognisesTheTwentyThreeForms) {
    struct Case {
        uint32_t word;
        uint8_t index;
        const char* name;
    };
    // Operand bits must not affect the match: 0xE3FFFFFF is opcode 56 with all the lower bits set
    // and is still sc. vwbn is tried at both ends of its c range, 24 and 31.
    const Case cases[] = {
        {0x00000000, 0, ""},
        {0xC0000000, 1, "ll"},
        {0xE3FFFFFF, 2, "sc"},
        {primary(53), 3, "lvl.q"},
        {primary(53) | 2, 4, "lvr.q"},
        {primary(61) | 1, 5, "svl.q"},
        {primary(61) | 3, 6, "svr.q"},
        {vf(24, 2, 4), 7, "vsbn"},
        {vf(25, 6, 2), 8, "vdet"},
        {primary(52) | (24u << 21), 9, "vwbn"},
        {primary(52) | (31u << 21) | 0x1FFFFF, 9, "vwbn"},
        {v4(1, 0, 1), 10, "vrnds"},
        {v4(1, 22, 4), 11, "vsbz"},
        {v4(1, 23, 4), 12, "vlgb"},
        {v4(1, 29, 4), 13, "vi2c"},
        {v4(1, 30, 4), 14, "vi2us"},
        {v4(2, 0, 4), 15, "vsrt1"},
        {v4(2, 1, 4), 16, "vsrt2"},
        {v4(2, 8, 4), 17, "vsrt3"},
        {v4(2, 9, 4), 18, "vsrt4"},
        {v4(2, 3, 4), 19, "vbfy2"},
        {v4(2, 16, 1), 20, "vmfvc"},
        {v4(2, 17, 1), 21, "vmtvc"},
        {v4(2, 25, 4), 22, "vt4444"},
        {v4(2, 26, 4), 23, "vt5551"},
        // Neighbours that are ordinary instructions.
        {v4(2, 2, 4), 0, ""},   // vbfy1
        {v4(1, 1, 4), 0, ""},   // vrndi
        {v4(2, 27, 4), 0, ""},  // vt5650
        {v4(23, 0, 4), 0, ""},
        {vf(24, 0, 4), 0, ""},  // vadd
        {vf(25, 5, 3), 0, ""},  // vcrs.t
        {primary(54), 0, ""},   // lv.q
        {primary(62), 0, ""},   // sv.q
        {primary(35), 0, ""},   // lw
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extra_instruction_index(c.word), c.index) << hex32(c.word);
        EXPECT_EQ(extra_instruction_name(c.word), c.name) << hex32(c.word);
    }
}

TEST(ExtraInstructions, RejectsOtherWordsBeforeAnyEffect) {
    Runtime runtime(kRamSize);
    AllegrexContext ctx{};
    ctx.gpr[4] = 0x12345678;
    // A non-zero prefix makes it visible if the prefixes were consumed before the word was
    // rejected.
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0x55;
    const AllegrexContext before = ctx;
    for (uint32_t word : {0x00000000u, v4(2, 2, 4), primary(35)}) {
        try {
            execute_extra_instruction(runtime, ctx, 0x08804000, word);
            // Reached only when the call returns; the failure is recorded and the loop goes on to
            // the next word.
            ADD_FAILURE() << hex32(word) << " did not throw";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "execute_extra_instruction: not an extra instruction");
        }
    }
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

// The VFPU forms that read vs (and vt) through the source prefixes and write
// vd through the destination prefix.
TEST(ExtraInstructions, VfpuResults) {
    struct Case {
        const char* what;
        uint32_t word;
        // Also carries integers: vt4444 keeps the top four bits of each byte, so 0x12345678 packs
        // to 0x1357, which lands in the upper half of the result because it comes from lane 1.
        uint32_t s[4];
        uint32_t t[4];
        // Packing forms fill fewer lanes than they read. vi2us clamps negatives to 0, shifts right
        // by 15 and packs two values per lane, so in the quad row 0x40000000 gives 0x8000 and
        // 0x00008000 gives 1, together 0x00018000.
        uint32_t out_size;
        // For the sorts, vsrt1 orders lanes 0-1 and 2-3 upwards and vsrt2 lanes 0 with 3 and 1
        // with 2; vsrt3 and vsrt4 use the same pairs downwards. Under vsrt2, (4, 1, 3, 2) becomes
        // (2, 1, 3, 4). Where a NaN meets 3.0, both lanes of the pair become 3.0.
        uint32_t expected[4];
    };
    // vlgb gives the base-2 exponent of lane 0: 8.0 becomes 3.0 and 0.25 becomes -2.0. vsbz drops
    // the sign and scales to exponent 0, so -6.0 becomes 1.5. vsbn adds to the exponent field: 127
    // + 0x81 = 256 wraps to 0, leaving 0x00400000. vdet is 1 * 4 - 2 * 3 = -2. vwbn to exponent
    // 129 shifts the significand 0xC00000 of 1.5 right by two, giving 0x300000 and so 5.5.
    const Case cases[] = {
        {"vlgb 8.0", v4(1, 23, 1), {0x41000000}, {}, 1, {0x40400000}},
        {"vlgb 0.0", v4(1, 23, 1), {0x00000000}, {}, 1, {0xFF800000}},
        {"vlgb subnormal", v4(1, 23, 1), {0x00000001}, {}, 1, {0xFF800000}},
        {"vlgb +inf", v4(1, 23, 1), {0x7F800000}, {}, 1, {0x7F800000}},
        {"vlgb 0.25", v4(1, 23, 1), {0x3E800000}, {}, 1, {0xC0000000}},
        {"vlgb quad keeps lanes 1-3",
         v4(1, 23, 4),
         {0x41000000, 0x40A00000, 0x40C00000, 0x40E00000},
         {},
         4,
         {0x40400000, 0x40A00000, 0x40C00000, 0x40E00000}},
        {"vsbz 6.0", v4(1, 22, 1), {0x40C00000}, {}, 1, {0x3FC00000}},
        {"vsbz -6.0", v4(1, 22, 1), {0xC0C00000}, {}, 1, {0x3FC00000}},
        {"vsbz 0.0", v4(1, 22, 1), {0x00000000}, {}, 1, {0x00000000}},
        {"vsbz -inf", v4(1, 22, 1), {0xFF800000}, {}, 1, {kOne}},
        {"vsbz NaN", v4(1, 22, 1), {0x7FC00123}, {}, 1, {0x7FC00123}},
        {"vsbn 1.5 by 2", vf(24, 2, 1), {0x3FC00000}, {2}, 1, {0x40C00000}},
        {"vsbn -1.5 by -1", vf(24, 2, 1), {0xBFC00000}, {0xFFFFFFFF}, 1, {0xBF400000}},
        {"vsbn wraps modulo 256", vf(24, 2, 1), {0x3FC00000}, {0x81}, 1, {0x00400000}},
        {"vsbn zero stays", vf(24, 2, 1), {0x00000000}, {2}, 1, {0x00000000}},
        {"vsbn inf stays", vf(24, 2, 1), {0x7F800000}, {2}, 1, {0x7F800000}},
        {"vdet", vf(25, 6, 2), {kOne, 0x40000000}, {0x40400000, 0x40800000}, 1, {0xC0000000}},
        {"vwbn narrows", vwbn(129, 1), {0x3FC00000}, {}, 1, {0x40B00000}},
        {"vwbn widens", vwbn(128, 1), {0x41400000}, {}, 1, {0x40000000}},
        {"vwbn same exponent", vwbn(127, 1), {0xBFC00000}, {}, 1, {0xBFC00000}},
        {"vwbn zero", vwbn(128, 1), {0x00000000}, {}, 1, {0x40000000}},
        {"vi2c quad",
         v4(1, 29, 4),
         {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00},
         {},
         1,
         {0xDD995511}},
        {"vi2c pair", v4(1, 29, 2), {0x11223344, 0x55667788}, {}, 1, {0x00005511}},
        {"vi2us pair", v4(1, 30, 2), {0xFFFFFFFB, 0x7FFFFFFF}, {}, 1, {0xFFFF0000}},
        {"vi2us quad",
         v4(1, 30, 4),
         {0x00010000, 0xFFFFFFFF, 0x40000000, 0x00008000},
         {},
         2,
         {0x00000002, 0x00018000}},
        {"vi2us triple", v4(1, 30, 3), {0x7FFFFFFF, 0x00008000, 0x00010000}, {}, 2,
         {0x0001FFFF, 0x00000002}},
        {"vsrt1 with a NaN",
         v4(2, 0, 4),
         {0x40000000, kOne, kNaN, 0x40400000},
         {},
         4,
         {kOne, 0x40000000, 0x40400000, 0x40400000}},
        {"vsrt1 with two NaNs", v4(2, 0, 4), {kNaN, kNaN, 0x40000000, kOne}, {}, 4,
         {kNaN, kNaN, kOne, 0x40000000}},
        {"vsrt2",
         v4(2, 1, 4),
         {0x40800000, kOne, 0x40400000, 0x40000000},
         {},
         4,
         {0x40000000, kOne, 0x40400000, 0x40800000}},
        {"vsrt3",
         v4(2, 8, 4),
         {kOne, 0x40000000, 0x40800000, 0x40400000},
         {},
         4,
         {0x40000000, kOne, 0x40800000, 0x40400000}},
        {"vsrt4",
         v4(2, 9, 4),
         {kOne, 0x40000000, 0x40400000, 0x40800000},
         {},
         4,
         {0x40800000, 0x40400000, 0x40000000, kOne}},
        {"vbfy2",
         v4(2, 3, 4),
         {kOne, 0x40000000, 0x40800000, 0x41000000},
         {},
         4,
         {0x40A00000, 0x41200000, 0xC0400000, 0xC0C00000}},
        {"vt4444 pair", v4(2, 25, 2), {0xFFFFFFFF, 0x12345678}, {}, 1, {0x1357FFFF}},
        {"vt4444 triple", v4(2, 25, 3), {0x000000F0, 0x0000F000, 0xF0000000}, {}, 2,
         {0x00F0000F, 0x0000F000}},
        {"vt5551 white", v4(2, 26, 1), {0xFFFFFFFF}, {}, 1, {0x0000FFFF}},
        {"vt5551 clear alpha", v4(2, 26, 1), {0x7FFFFFFF}, {}, 1, {0x00007FFF}},
        {"vt5551 quad",
         v4(2, 26, 4),
         {0x80000000, 0x000000FF, 0x0000FF00, 0x00FF0000},
         {},
         2,
         {0x001F8000, 0x7C0003E0}},
    };
    Runtime runtime(kRamSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Identity source prefixes and a zero destination prefix let the instruction alone shape
        // the result.
        expect_vector_result(runtime, c.word, {kVfpuPrefixReset, kVfpuPrefixReset, 0}, c.s, c.t, c.out_size,
                             c.expected);
    }
}

TEST(ExtraInstructions, PrefixesShapeOperandsAndResults) {
    Runtime runtime(kRamSize);
    struct Case {
        const char* what;
        uint32_t word;
        // A source prefix has two swizzle bits per lane from bit 0, constant selection from bit 12
        // and negation from bit 16: 0xE4 picks lanes 0, 1, 2, 3 and 0x1B picks 3, 2, 1, 0. The
        // destination prefix has two saturation bits per lane from bit 0 and a write mask from bit
        // 8, so 0x200 protects lane 1.
        uint32_t prefix_s, prefix_t, prefix_d;
        uint32_t s[4];
        uint32_t t[4];
        uint32_t out_size;
        uint32_t expected[4];
    };
    const uint32_t old = kMarker;
    // The negated vsrt1 row sorts (-2, 1), so the prefix acts before the comparison. In the
    // constant row 127 + 0xAB is 298, which wraps to 42, the exponent field of 0x15400000. The
    // plain vdet result is -2, which saturates to 0 or -1 by mode; a NaN result in the second mode
    // ends at the lower bound.
    const Case cases[] = {
        // Reversed swizzle, lane 1 masked: (8, 4, 2, 1) butterflies to
        // (10, 5, 6, 3) and lane 1 keeps the register's value.
        {"vbfy2 swizzle and mask", v4(2, 3, 4), 0x1B, 0xE4, 0x200,
         {kOne, 0x40000000, 0x40800000, 0x41000000}, {}, 4,
         {0x41200000, old + 1, 0x40C00000, 0x40400000}},
        {"vsrt1 negated lane 0", v4(2, 0, 4), 0x100E4, 0xE4, 0,
         {0x40000000, kOne, 0x40400000, 0x40800000}, {}, 4,
         {0xC0000000, kOne, 0x40400000, 0x40800000}},
        // The second source is the constant 1/3 (0x3EAAAAAB): its low byte
        // 0xAB moves the exponent to 127 + 0xAB modulo 256.
        {"vsbn second source constant", vf(24, 2, 1), 0xE4, 0x1000 | 0x100 | 1, 0,
         {0x3FC00000}, {0}, 1, {0x15400000}},
        {"vdet saturated to [0, 1]", vf(25, 6, 2), 0xE4, 0xE4, 1,
         {kOne, 0x40000000}, {0x40400000, 0x40800000}, 1, {0x00000000}},
        {"vdet saturated to [-1, 1]", vf(25, 6, 2), 0xE4, 0xE4, 3,
         {kOne, 0x40000000}, {0x40400000, 0x40800000}, 1, {0xBF800000}},
        {"vdet masked", vf(25, 6, 2), 0xE4, 0xE4, 0x100,
         {kOne, 0x40000000}, {0x40400000, 0x40800000}, 1, {old}},
        {"vdet NaN saturated", vf(25, 6, 2), 0xE4, 0xE4, 3,
         {kNaN, 0x40000000}, {0x40400000, 0x40800000}, 1, {0xBF800000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_vector_result(runtime, c.word, {c.prefix_s, c.prefix_t, c.prefix_d}, c.s, c.t, c.out_size,
                             c.expected);
    }
}

TEST(ExtraInstructions, ControlWordTransfers) {
    Runtime runtime(kRamSize);
    // The control index sits in the vs field for vmfvc and in the vd field for vmtvc. The
    // out-of-range indexes 20 and 127 read as 0, and a write to 20 is dropped.
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t expected_register;  // single register 0 afterwards
        uint32_t control;            // index checked in vfpu_ctrl
        uint32_t expected_control;
    };
    // Register 0 starts as 0xDEAD0000, register 5 (bits 8-14) as 0x12345678,
    // control word k as 0x100 + k.
    const Case cases[] = {
        {"vmfvc of CC", v4(2, 16, 1, 0, 3), 0x103, 3, 0x103},
        {"vmfvc of generator word", v4(2, 16, 1, 0, 11), 0x10B, 11, 0x10B},
        {"vmfvc of word 20 gives 0", v4(2, 16, 1, 0, 20), 0, 0, 0x100},
        {"vmfvc of word 127 gives 0", v4(2, 16, 1, 0, 127), 0, 3, 0x103},
        {"vmtvc to word 8", v4(2, 17, 1, 8, 5), 0xDEAD0000, 8, 0x12345678},
        {"vmtvc to the destination prefix", v4(2, 17, 1, 2, 5), 0xDEAD0000, 2, 0x12345678},
        {"vmtvc to word 20 does nothing", v4(2, 17, 1, 20, 5), 0xDEAD0000, 15, 0x10F},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx{};
        for (uint32_t k = 0; k < 16; ++k) ctx.vfpu_ctrl[k] = 0x100 + k;
        const uint32_t r0 = 0xDEAD0000;
        const uint32_t r5 = 0x12345678;
        write_bits(ctx, 0, 1, &r0);
        write_bits(ctx, 5, 1, &r5);
        // The expected context is the starting one with one control word and register 0 replaced,
        // so comparing the whole structure also catches a stray write. In the vmfvc rows the
        // control word is set to the value it already has.
        AllegrexContext expected = ctx;
        expected.vfpu_ctrl[c.control] = c.expected_control;
        execute_extra_instruction(runtime, ctx, 0x08804000, c.word);
        EXPECT_EQ(read_bits(ctx, 0, 1)[0], c.expected_register) << c.what;
        write_bits(expected, 0, 1, &c.expected_register);
        // Nothing else changes, the prefixes included.
        EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0) << c.what;
    }
}

// Control words 8 to 11 are each derived from the one seed x. For x = 0x3F800000 (1.0), word 8
// becomes 0xA1B779B9 and word 10 becomes 0xC07FFFFF.
TEST(ExtraInstructions, VrndsSeedsTheGeneratorFromThePrefixedRegister) {
    Runtime runtime(kRamSize);
    struct Case {
        const char* what;
        uint32_t prefix_s;
        uint32_t seed;  // the prefixed value of single register 7
    };
    // 0xE5 differs from the identity only in pointing lane 0 at lane 1, which a single does not
    // have; the seed is then 0. The constant row ignores the register's 1.0.
    const Case cases[] = {
        {"identity", 0xE4, kOne},
        {"negated", 0x100E4, 0xBF800000},
        {"constant 1/6", 0x1000 | 0x100 | 3, 0x3E2AAAAB},
        {"swizzle beyond a single", 0xE5, 0x00000000},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx{};
        write_bits(ctx, 7, 1, &kOne);
        ctx.vfpu_ctrl[kVfpuPrefixS] = c.prefix_s;
        // The mask covers lane 0, yet the seeding must go ahead and the prefix must still be
        // consumed.
        ctx.vfpu_ctrl[kVfpuPrefixD] = 0x300;
        float vfpr_before[128];
        std::memcpy(vfpr_before, ctx.vfpr, sizeof vfpr_before);
        // The seed register is named in the vd field, here 7, while vs is 0.
        execute_extra_instruction(runtime, ctx, 0x08804000, v4(1, 0, 1, 7, 0));
        const uint32_t x = c.seed;
        EXPECT_EQ(ctx.vfpu_ctrl[8], x ^ 0x9E3779B9u) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[9], x * 0x85EBCA6Bu + 0x243F6A88u) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[10], ~x) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[11], x + 0xB7E15162u) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], kVfpuPrefixReset) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixT], kVfpuPrefixReset) << c.what;
        EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixD], 0u) << c.what;
        EXPECT_EQ(std::memcmp(vfpr_before, ctx.vfpr, sizeof vfpr_before), 0) << c.what;
    }
}

TEST(ExtraInstructions, LoadLinkedAndStoreConditional) {
    Runtime runtime(kRamSize);
    AllegrexContext ctx{};
    ctx.gpr[4] = 0x08800010;
    runtime.memory.store32(0x08800008, 0xCAFEF00D);

    // Displacement 0xFFF8 is -8, so the address is 0x08800010 - 8 = 0x08800008.
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(48, 4, 2, 0xFFF8));
    EXPECT_EQ(ctx.gpr[2], 0xCAFEF00Du);

    // ll into register 0 reads, and leaves register 0 at 0.
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(48, 4, 0, 0xFFF8));
    EXPECT_EQ(ctx.gpr[0], 0u);

    // sc always succeeds and writes 1 every time.
    ctx.gpr[3] = 0x11223344;
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(56, 4, 3, 4));
    EXPECT_EQ(runtime.memory.load32(0x08800014), 0x11223344u);
    EXPECT_EQ(ctx.gpr[3], 1u);
    // Register 3 now holds the 1 returned by the previous sc, so this store replaces 0x11223344
    // with 1.
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(56, 4, 3, 4));
    EXPECT_EQ(runtime.memory.load32(0x08800014), 1u);
    EXPECT_EQ(ctx.gpr[3], 1u);

    // Starting from all ones shows that sc from register 0 really stores 0; the 1 it would return
    // must not reach register 0.
    runtime.memory.store32(0x08800018, 0xFFFFFFFF);
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(56, 4, 0, 8));
    EXPECT_EQ(runtime.memory.load32(0x08800018), 0u);
    EXPECT_EQ(ctx.gpr[0], 0u);
}

TEST(ExtraInstructions, WordAccessOutsideTheFastRange) {
    Runtime runtime(kRamSize);
    AllegrexContext ctx{};

    // VRAM through an uncached mirror goes by the slow path both ways.
    ctx.gpr[4] = 0x44000100;
    ctx.gpr[5] = 0xA5A5A5A5;
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(56, 4, 5, 0));
    // Reading through the plain address shows that the mirror leads to the same word.
    EXPECT_EQ(runtime.memory.load32(0x04000100), 0xA5A5A5A5u);
    ctx.gpr[4] = 0x04000100;
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(48, 4, 6, 0));
    EXPECT_EQ(ctx.gpr[6], 0xA5A5A5A5u);

    // The last word of RAM is read directly; a word past it is an error
    // that passes through, also for register 0.
    runtime.memory.store32(0x09FFFFFC, 0x01020304);
    ctx.gpr[4] = 0x09FFFFFC;
    execute_extra_instruction(runtime, ctx, 0x08804000, mem(48, 4, 6, 0));
    EXPECT_EQ(ctx.gpr[6], 0x01020304u);
    // This address is still inside RAM, but the word's last two bytes lie past the end, so
    // checking only the start address would let it through.
    ctx.gpr[4] = 0x09FFFFFE;
    EXPECT_THROW(execute_extra_instruction(runtime, ctx, 0x08804000, mem(48, 4, 0, 0)), Error);
    ctx.gpr[4] = 0x0A000000;
    EXPECT_THROW(execute_extra_instruction(runtime, ctx, 0x08804000, mem(56, 4, 6, 0)), Error);
}

// Each form moves one side of an aligned 16-byte block. The left half runs from the block start up
// to the address and ends in lane 3; the right half starts at the address in lane 0 and runs to
// the block end. At +4, lvl.q puts w0 and w4 in lanes 2 and 3; at +8, lvr.q puts w8 and wc in
// lanes 0 and 1.
TEST(ExtraInstructions, UnalignedQuadHalves) {
    constexpr uint32_t kBase = 0x08800100;
    constexpr uint32_t kE[4] = {0xE0, 0xE1, 0xE2, 0xE3};
    // Gives each word in the tested range its own value, so a word taken from the wrong address
    // shows.
    auto marker = [](uint32_t address) { return 0xA0000000u | (address & 0xFFFF); };
    struct Case {
        const char* what;
        uint32_t opcode;
        uint32_t low_bits;  // bit 1: right half; bit 0: register bit 5
        uint32_t offset;    // of the address from kBase
        uint32_t expected_e[4];
        // Words at kBase - 4 to kBase + 16 afterwards; 0 means untouched.
        uint32_t expected_memory[6];
    };
    const uint32_t w0 = marker(kBase), w4 = marker(kBase + 4), w8 = marker(kBase + 8),
                   wc = marker(kBase + 12);
    const Case cases[] = {
        {"lvl.q at +0", 53, 0, 0, {0xE0, 0xE1, 0xE2, w0}, {}},
        {"lvl.q at +4", 53, 0, 4, {0xE0, 0xE1, w0, w4}, {}},
        {"lvl.q at +C", 53, 0, 12, {w0, w4, w8, wc}, {}},
        {"lvr.q at +0", 53, 2, 0, {w0, w4, w8, wc}, {}},
        {"lvr.q at +8", 53, 2, 8, {w8, wc, 0xE2, 0xE3}, {}},
        {"lvr.q at +C", 53, 2, 12, {wc, 0xE1, 0xE2, 0xE3}, {}},
        {"svl.q at +0", 61, 0, 0, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0xE3, 0, 0, 0, 0}},
        {"svl.q at +4", 61, 0, 4, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0xE2, 0xE3, 0, 0, 0}},
        {"svl.q at +C", 61, 0, 12, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0xE0, 0xE1, 0xE2, 0xE3, 0}},
        {"svr.q at +0", 61, 2, 0, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0xE0, 0xE1, 0xE2, 0xE3, 0}},
        {"svr.q at +8", 61, 2, 8, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0, 0, 0xE0, 0xE1, 0}},
        {"svr.q at +C", 61, 2, 12, {0xE0, 0xE1, 0xE2, 0xE3}, {0, 0, 0, 0, 0xE0, 0}},
    };
    Runtime runtime(kRamSize);
    for (const Case& c : cases) {
        for (uint32_t register_bit5 : {0u, 1u}) {
            // Memory is refilled each round because stores change it. The range reaches past the
            // block on both sides, so the words next to it can be checked too.
            for (uint32_t a = kBase - 16; a < kBase + 32; a += 4) runtime.memory.store32(a, marker(a));
            AllegrexContext ctx{};
            // Quad register 6 (or 38, its transpose): matrix 1, column 2.
            const uint32_t r = 6 | (register_bit5 << 5);
            write_bits(ctx, r, 4, kE);
            // 0x55 would copy lane 1 everywhere and 0xF00 would mask all four lanes. The transfers
            // must come out unshaped and both words must survive, since these forms neither apply
            // nor consume prefixes.
            ctx.vfpu_ctrl[kVfpuPrefixS] = 0x55;
            ctx.vfpu_ctrl[kVfpuPrefixD] = 0xF00;
            // A negative displacement: rs points 0x20 past the address.
            ctx.gpr[9] = kBase + c.offset + 0x20;
            // The two lowest immediate bits are flags and must not count as displacement. For
            // svr.q at +8, register 9 holds 0x08800128 and 0xFFE2 means -0x20, which gives
            // 0x08800108.
            const uint32_t word = primary(c.opcode) | (9u << 21) | ((r & 0x1F) << 16) |
                                  ((0xFFE0u | c.low_bits | register_bit5) & 0xFFFF);
            execute_extra_instruction(runtime, ctx, 0x08804000, word);
            const std::vector<uint32_t> expected_e(c.expected_e, c.expected_e + 4);
            EXPECT_EQ(read_bits(ctx, r, 4), expected_e) << c.what << " r=" << r;
            for (uint32_t i = 0; i < 6; ++i) {
                const uint32_t address = kBase - 4 + 4 * i;
                // Zero can stand for an untouched word because no lane value in kE is 0.
                const uint32_t expected =
                    c.expected_memory[i] != 0 ? c.expected_memory[i] : marker(address);
                EXPECT_EQ(runtime.memory.load32(address), expected) << c.what << " at " << hex32(address);
            }
            EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], 0x55u) << c.what;
            EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixD], 0xF00u) << c.what;
        }
    }
}

// Builds the expected line apart from the code under test. The precision argument is needed
// because a string_view need not end in a null character.
std::string notice(std::string_view name, uint32_t word, uint32_t pc) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "[instruction] first use of %.*s (0x%08X) at 0x%08X: UNVERIFIED, not yet "
                  "exercised by a real game; check the result and update "
                  "docs/INSTRUCTION_COVERAGE.md\n",
                  static_cast<int>(name.size()), name.data(), word, pc);
    return text;
}

// The search resumes one character after each hit, so overlapping matches count as well.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The first-use marks live for the whole process, so each of these runs in a
// fresh child process of its own.
class FreshProcess {
public:
    // The old style is saved before it is changed. In the "threadsafe" style gtest starts the test
    // binary again for the child, so marks left by earlier tests are not inherited.
    FreshProcess() : style(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    // Puts the saved style back at the end of the test's scope, also when the test returns early.
    ~FreshProcess() { GTEST_FLAG_SET(death_test_style, style); }

private:
    std::string style;
};

// One word per form, each with operands that are valid in a zeroed context
// whose register 4 points into RAM.
const uint32_t kOneOfEachForm[kExtraInstructionForms] = {
    mem(48, 4, 2, 0),    mem(56, 4, 2, 0),    mem(53, 4, 1, 0),    mem(53, 4, 1, 2),
    mem(61, 4, 1, 0),    mem(61, 4, 1, 2),    vf(24, 2, 4),        vf(25, 6, 2),
    vwbn(130, 4),        v4(1, 0, 1),         v4(1, 22, 4),        v4(1, 23, 4),
    v4(1, 29, 4),        v4(1, 30, 4),        v4(2, 0, 4),         v4(2, 1, 4),
    v4(2, 8, 4),         v4(2, 9, 4),         v4(2, 3, 4),         v4(2, 16, 1),
    v4(2, 17, 1),        v4(2, 25, 4),        v4(2, 26, 4),
};

// Table order fixes the addresses: entry k is expected at 0x08804000 + 4 * k, so lvl.q, entry 2,
// at 0x08804008. If the table had fewer words than kExtraInstructionForms, the rest would be zero,
// which execute_extra_instruction rejects with an Error, and the child would not exit with 0.
TEST(ExtraInstructions, EachFormAnnouncesItsFirstUseOnce) {
    FreshProcess fresh;
    auto every_notice_once = [](const std::string& err) {
        // The total rules out additional notices, and the exact count per line below rules out one
        // form announcing twice while another stays silent.
        if (occurrences(err, "[instruction] first use of ") != kExtraInstructionForms) return false;
        for (uint32_t k = 0; k < kExtraInstructionForms; ++k) {
            const uint32_t word = kOneOfEachForm[k];
            if (occurrences(err, notice(extra_instruction_name(word), word, 0x08804000 + 4 * k)) != 1) {
                return false;
            }
        }
        return true;
    };
    auto run_every_form_twice = [] {
        Runtime runtime(kRamSize);
        AllegrexContext ctx{};
        ctx.gpr[4] = 0x08800100;
        for (uint32_t pass = 0; pass < 2; ++pass) {
            for (uint32_t k = 0; k < kExtraInstructionForms; ++k) {
                // The second pass comes from other addresses: still no notice.
                const uint32_t pc = 0x08804000 + 4 * k + pass * 0x1000;
                execute_extra_instruction(runtime, ctx, pc, kOneOfEachForm[k]);
            }
        }
        // EXPECT_EXIT needs its statement to end the process; a normal return would count as a
        // failure.
        std::exit(0);
    };
    EXPECT_EXIT(run_every_form_twice(), testing::ExitedWithCode(0),
                testing::Matcher<const std::string&>(testing::Truly(every_notice_once)));
}

TEST(ExtraInstructions, NoticeTextNamesWordAndAddressInUpperCase) {
    FreshProcess fresh;
    auto run_vsrt1 = [] {
        Runtime runtime(kRamSize);
        AllegrexContext ctx{};
        // The word is vsrt1 on four lanes: opcode 52, c = 2 and d = 0, with size bits 15 and 7
        // set. Word and address both contain hex letters, so lower-case output would not match.
        execute_extra_instruction(runtime, ctx, 0x08ABCDEC, 0xD0408ABC);
        std::exit(0);
    };
    EXPECT_EXIT(run_vsrt1(), testing::ExitedWithCode(0),
                testing::Matcher<const std::string&>(testing::HasSubstr(
                    "[instruction] first use of vsrt1 (0xD0408ABC) at 0x08ABCDEC: UNVERIFIED, not "
                    "yet exercised by a real game; check the result and update "
                    "docs/INSTRUCTION_COVERAGE.md\n")));
}

// Both threads run the same word at the same address, so the expected line is the same whichever
// of them comes first.
TEST(ExtraInstructions, FirstUseFromTwoThreadsAnnouncesOnce) {
    FreshProcess fresh;
    const uint32_t word = v4(2, 1, 4);
    auto once = [word](const std::string& err) {
        return occurrences(err, "first use of") == 1 &&
               occurrences(err, notice("vsrt2", word, 0x08900000)) == 1;
    };
    auto race_two_threads = [word] {
        Runtime runtime(kRamSize);
        std::atomic<bool> go{false};
        // Each thread has a context of its own; the Runtime and the process-wide first-use marks
        // are shared.
        auto work = [&] {
            AllegrexContext ctx{};
            reset_vfpu_prefixes(ctx);
            // Spinning holds both threads until both exist, so that their first executions fall
            // close together. Without it the first thread could finish all its rounds before the
            // second starts.
            while (!go.load()) {
            }
            for (int i = 0; i < 1000; ++i) {
                execute_extra_instruction(runtime, ctx, 0x08900000, word);
            }
        };
        std::thread first(work);
        std::thread second(work);
        go.store(true);
        first.join();
        second.join();
        std::exit(0);
    };
    EXPECT_EXIT(race_two_threads(), testing::ExitedWithCode(0),
                testing::Matcher<const std::string&>(testing::Truly(once)));
}

}  // namespace
}  // namespace ambrel
