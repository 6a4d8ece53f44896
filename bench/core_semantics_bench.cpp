/*
 * Times the interpreter's decoder and executor on fixed lists of hand-encoded instruction words:
 * integer, VFPU or the two interleaved. Small builders pack operand fields into words, a set-up
 * step fills the registers and the data block the words use, and the benchmark argument picks both
 * list and label. One benchmark decodes each word right before executing it, the other decodes
 * them all before timing starts, so the gap between them is roughly the cost of decoding.
 * Registers and memory carry over from pass to pass.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/allegrex_context.h"
#include "core/decoder.h"
#include "core/runtime.h"
#include "core/semantics.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::DecodedInstruction;
using ambrel::Runtime;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kData = 0x08900000;
constexpr uint32_t kPc = 0x08804000;

// Fields aren't masked, so each must fit its width or it spills into its neighbour. special(33, 9,
// 10, 11) gives 0x012A5821. The opcode stays 0; ext and seb OR theirs in.
constexpr uint32_t special(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// Masking the immediate keeps a negative or wide value out of the register fields.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Bits 15 and 7 set together select the quad size, here and in vfpu4.
constexpr uint32_t vfpu3op(uint32_t opcode, uint32_t f, uint32_t vt, uint32_t vs, uint32_t vd) {
    return (opcode << 26) | (f << 23) | (vt << 16) | (1u << 15) | (1u << 7) | (vs << 8) | vd;
}
constexpr uint32_t vfpu4(uint32_t c, uint32_t d, uint32_t vs, uint32_t vd) {
    return (52u << 26) | (c << 21) | (d << 16) | (1u << 15) | (1u << 7) | (vs << 8) | vd;
}

// Register 8 points at constant data and is never written; results go to
// registers 9 to 12 and to VFPU matrix 3, so values stay bounded however
// often the mix repeats.
const std::vector<uint32_t> kIntegerWords = {
    itype(9, 9, 9, 1),              // addiu
    special(33, 9, 10, 11),         // addu
    special(0, 0, 11, 12, 3),       // sll
    itype(35, 8, 10, 4),            // lw
    itype(43, 8, 11, 0x100),        // sw
    itype(12, 11, 12, 0xFF),        // andi
    special(42, 11, 12, 10),        // slt
    special(24, 9, 11, 0),          // mult
    special(18, 0, 0, 12),          // mflo
    special(28, 10, 12, 0),         // madd
    (31u << 26) | special(0, 11, 12, 7, 4),   // ext
    (31u << 26) | special(32, 0, 11, 10, 16), // seb
    special(45, 10, 11, 12),        // min
    itype(33, 8, 10, 2),            // lh
    itype(40, 8, 12, 0x104),        // sb
    itype(34, 8, 11, 1),            // lwl
};

// Must stay as long as kIntegerWords, 16 words, because mix indexes both lists by that one's size.
// Order matters: vpfxs alters the operands of the next VFPU instruction.
const std::vector<uint32_t> kVfpuWords = {
    (54u << 26) | (8u << 21) | (4u << 16),            // lv.q  C100, 0(r8)
    (54u << 26) | (8u << 21) | (8u << 16) | 0x10,     // lv.q  C200, 16(r8)
    vfpu3op(24, 0, 8, 4, 12),                          // vadd.q
    vfpu3op(25, 0, 8, 4, 13),                          // vmul.q
    vfpu3op(25, 1, 8, 4, 14),                          // vdot.q
    vfpu3op(25, 2, 8, 4, 15),                          // vscl.q
    (55u << 26) | 0xE1,                                // vpfxs
    vfpu3op(24, 0, 8, 4, 12),                          // vadd.q under S
    vfpu4(0, 18, 4, 13),                               // vsin.q
    vfpu4(17, 4, 4, 14),                               // vf2iz.q
    vfpu4(20, 4, 14, 15),                              // vi2f.q
    vfpu3op(60, 0, 8, 4, 12),                          // vmmul.q
    vfpu3op(60, 3, 8, 4, 13),                          // vtfm4.q
    (18u << 26) | (3u << 21) | (9u << 16) | 0x30,      // mfv
    (62u << 26) | (8u << 21) | (12u << 16) | 0x100,    // sv.q
    vfpu4(3, 9, 0, 15),                                // vcst.q
};

void prepare(Runtime& rt) {
    AllegrexContext& ctx = rt.cpu();
    ctx.vfpu_ctrl[ambrel::kVfpuPrefixS] = ambrel::kVfpuPrefixReset;
    ctx.vfpu_ctrl[ambrel::kVfpuPrefixT] = ambrel::kVfpuPrefixReset;
    ctx.gpr[8] = kData;
    ctx.gpr[9] = 1;
    ctx.gpr[10] = 2;
    ctx.gpr[11] = 3;
    // Floats from 1.0 up in steps of 1/2048, filling offsets 0 to 0xFF. The lists load from the
    // first 32 bytes and store at 0x100 and above, so no store changes what a load reads.
    for (uint32_t i = 0; i < 64; ++i) {
        rt.memory.store32(kData + 4 * i, 0x3F800000 + i * 0x1000);
    }
    // The loads replace just one column each of matrices 1 and 2; the matrix products take the
    // other columns from here.
    for (uint32_t i = 0; i < 128; ++i) {
        ctx.vfpr[i] = 0.5f;
    }
}

std::vector<uint32_t> mix(int which) {
    if (which == 0) {
        return kIntegerWords;
    }
    if (which == 1) {
        return kVfpuWords;
    }
    // Interleaving puts an integer instruction, mult, between vpfxs and the vadd.q it applies to.
    std::vector<uint32_t> words;
    for (size_t i = 0; i < kIntegerWords.size(); ++i) {
        words.push_back(kIntegerWords[i]);
        words.push_back(kVfpuWords[i]);
    }
    return words;
}

void set_label(benchmark::State& state) {
    // Indexed by the same argument as mix, without a bounds check, so a new mix needs a label
    // here.
    static const char* const labels[] = {"integer", "vfpu", "mixed"};
    state.SetLabel(labels[state.range(0)]);
}

// What the interpreter does per instruction: decode the word, then execute it.
void BM_DecodeAndExecute(benchmark::State& state) {
    Runtime rt(kRamSize);
    prepare(rt);
    AllegrexContext& ctx = rt.cpu();
    const std::vector<uint32_t> words = mix(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const uint32_t word : words) {
            const DecodedInstruction insn = ambrel::decode_allegrex(word);
            benchmark::DoNotOptimize(ambrel::execute_interpreted_instruction(rt, ctx, insn, kPc));
        }
    }
    benchmark::DoNotOptimize(ctx);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(words.size()));
    set_label(state);
}
BENCHMARK(BM_DecodeAndExecute)->Arg(0)->Arg(1)->Arg(2);

// The executor alone, on instructions decoded once.
void BM_ExecuteDecoded(benchmark::State& state) {
    Runtime rt(kRamSize);
    prepare(rt);
    AllegrexContext& ctx = rt.cpu();
    std::vector<DecodedInstruction> decoded;
    // The temporary list returned by mix lives until this loop ends, and the loop runs before
    // timing.
    for (const uint32_t word : mix(static_cast<int>(state.range(0)))) {
        decoded.push_back(ambrel::decode_allegrex(word));
    }
    for (auto _ : state) {
        for (const DecodedInstruction& insn : decoded) {
            benchmark::DoNotOptimize(ambrel::execute_interpreted_instruction(rt, ctx, insn, kPc));
        }
    }
    benchmark::DoNotOptimize(ctx);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(decoded.size()));
    set_label(state);
}
BENCHMARK(BM_ExecuteDecoded)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
