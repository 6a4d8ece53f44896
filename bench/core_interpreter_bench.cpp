#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/allegrex_context.h"
#include "core/interpreter.h"
#include "core/runtime.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kLoop = 0x08804000;
constexpr uint32_t kData = 0x08900000;
// The twin layouts of the store rows: the loop 0x30 bytes into a 64-byte
// line, its data right below it so that the loop's store lands in that
// line; or the same loop with its data 64 KiB further on.
constexpr uint32_t kLinedLoop = 0x08804030;
constexpr uint32_t kFarAway = 0x10000;

constexpr uint32_t special(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
constexpr uint32_t vfpu3op(uint32_t opcode, uint32_t f, uint32_t vt, uint32_t vs, uint32_t vd) {
    return (opcode << 26) | (f << 23) | (vt << 16) | (1u << 15) | (1u << 7) | (vs << 8) | vd;
}
constexpr uint32_t lv_q(uint32_t vt, int32_t offset, uint32_t base) {
    return itype(54, base, vt & 0x1F, offset & ~3) | ((vt >> 5) & 1);
}
constexpr uint32_t sv_q(uint32_t vt, int32_t offset, uint32_t base) {
    return itype(62, base, vt & 0x1F, offset & ~3) | ((vt >> 5) & 1);
}
constexpr uint32_t fpu_op(uint32_t funct, uint32_t ft, uint32_t fs, uint32_t fd) {
    return (17u << 26) | (16u << 21) | (ft << 16) | (fs << 11) | (fd << 6) | funct;
}
constexpr uint32_t cop1_move(uint32_t kind, uint32_t rt, uint32_t fs) {
    return (17u << 26) | (kind << 21) | (rt << 16) | (fs << 11);
}
constexpr uint32_t vfpu_sized(uint32_t opcode, uint32_t f, uint32_t vt, uint32_t vs, uint32_t vd, uint32_t n) {
    const uint32_t size = n == 4 ? (1u << 15) | (1u << 7) : n == 3 ? (1u << 15) : n == 2 ? (1u << 7) : 0;
    return (opcode << 26) | (f << 23) | (vt << 16) | size | (vs << 8) | vd;
}
// bne r23, r0 back to the loop start from the word at index `at`; r23 stays 1.
constexpr uint32_t loop_back(uint32_t at) { return itype(5, 23, 0, -static_cast<int32_t>(at + 1)); }

// Register 16 points at data; the loop never ends (r23 is 1), so every call
// runs its whole budget.
std::vector<uint32_t> integer_loop() {
    std::vector<uint32_t> words = {
        itype(9, 8, 8, 1),          // addiu t0, t0, 1
        special(33, 9, 8, 9),       // addu  t1, t1, t0
        special(38, 10, 9, 10),     // xor   t2, t2, t1
        special(0, 0, 9, 11, 3),    // sll   t3, t1, 3
        special(2, 0, 11, 12, 2),   // srl   t4, t3, 2
        special(43, 12, 9, 13),     // sltu  t5, t4, t1
        itype(12, 9, 14, 0xFF),     // andi  t6, t1, 0xff
        itype(43, 16, 9, 0),        // sw    t1, 0(s0)
        itype(35, 16, 15, 4),       // lw    t7, 4(s0)
        special(42, 15, 8, 24),     // slt   t8, t7, t0
    };
    words.push_back(loop_back(static_cast<uint32_t>(words.size())));
    words.push_back(special(37, 13, 14, 25));  // or t9, t5, t6 (delay slot)
    return words;
}

std::vector<uint32_t> vfpu_loop() {
    std::vector<uint32_t> words = {
        lv_q(0, 0, 16),                     // lv.q   C000, 0(s0)
        lv_q(4, 16, 16),                    // lv.q   C100, 16(s0)
        vfpu3op(24, 0, 4, 0, 8),            // vadd.q C200, C000, C100
        vfpu3op(25, 0, 4, 8, 12),           // vmul.q C300, C200, C100
        vfpu3op(25, 1, 4, 0, 13),           // vdot.q S301, C000, C100
        vfpu3op(25, 2, 4, 12, 8),           // vscl.q C200, C300, S100
        sv_q(8, 32, 16),                    // sv.q   C200, 32(s0)
        itype(9, 8, 8, 1),                  // addiu  t0, t0, 1
    };
    words.push_back(loop_back(static_cast<uint32_t>(words.size())));
    words.push_back(vfpu3op(24, 1, 4, 0, 20));  // vsub.q C500, C000, C100 (delay slot)
    return words;
}

// Single-precision work as compiled C makes it: loads, the four operations,
// a compare with a branch over a move, a conversion, a store and moves.
std::vector<uint32_t> fpu_loop() {
    std::vector<uint32_t> words = {
        itype(49, 16, 0, 0),                        // lwc1     f0, 0(s0)
        itype(49, 16, 1, 4),                        // lwc1     f1, 4(s0)
        fpu_op(0, 1, 0, 2),                         // add.s    f2, f0, f1
        fpu_op(2, 1, 2, 3),                         // mul.s    f3, f2, f1
        fpu_op(1, 0, 3, 4),                         // sub.s    f4, f3, f0
        fpu_op(3, 1, 4, 5),                         // div.s    f5, f4, f1
        fpu_op(0x3C, 3, 5, 0),                      // c.lt.s   f5, f3
        (17u << 26) | (8u << 21) | 2,               // bc1f     +2
        fpu_op(6, 0, 5, 6),                         // mov.s    f6, f5 (delay slot)
        fpu_op(7, 0, 6, 6),                         // neg.s    f6, f6
        fpu_op(13, 0, 5, 7),                        // trunc.w.s f7, f5
        cop1_move(0, 8, 7),                         // mfc1     t0, f7
        cop1_move(4, 8, 9),                         // mtc1     t0, f9
        (17u << 26) | (20u << 21) | (9u << 11) | (10u << 6) | 32,  // cvt.s.w f10, f9
        itype(57, 16, 2, 8),                        // swc1     f2, 8(s0)
    };
    words.push_back(loop_back(static_cast<uint32_t>(words.size())));
    words.push_back(fpu_op(5, 0, 4, 11));  // abs.s f11, f4 (delay slot)
    return words;
}

// Vector code of a 3D game: a matrix loaded by columns, a transform, a
// matrix product, a prefixed add, a cross product, moves and a store.
std::vector<uint32_t> vfpu_matrix_loop() {
    std::vector<uint32_t> words = {
        lv_q(0, 0, 16),                             // lv.q    C000, 0(s0)
        lv_q(1, 16, 16),                            // lv.q    C010, 16(s0)
        lv_q(2, 32, 16),                            // lv.q    C020, 32(s0)
        lv_q(3, 48, 16),                            // lv.q    C030, 48(s0)
        lv_q(4, 16, 16),                            // lv.q    C100, 16(s0)
        vfpu_sized(60, 3, 4, 0, 8, 4),              // vtfm4.q C200, M000, C100
        vfpu_sized(60, 0, 0, 0, 16, 4),             // vmmul.q M400, M000, M000
        (0x37u << 26) | 0x308E4u,                   // vpfxs   [-x, -y, z, |w|]
        vfpu_sized(24, 0, 4, 8, 12, 4),             // vadd.q  C300, C200, C100
        vfpu_sized(25, 5, 4, 8, 20, 3),             // vcrs.t  C500, C200, C100
        vfpu_sized(52, 0, 0, 12, 24, 4),            // vmov.q  C600, C300
        vfpu_sized(25, 1, 4, 20, 28, 3),            // vdot.t  S700, C500, C100
        sv_q(12, 64, 16),                           // sv.q    C300, 64(s0)
    };
    words.push_back(loop_back(static_cast<uint32_t>(words.size())));
    words.push_back(vfpu_sized(52, 0, 2, 24, 29, 4));  // vneg.q C710, C600 (delay slot)
    return words;
}

// The whole program's vector loop (tests/guest/programs/speed_vfpu_loop.S),
// with its data: the matrix loop with a scale by the dot product.
std::vector<uint32_t> vfpu_program_loop() {
    std::vector<uint32_t> words = vfpu_matrix_loop();
    words.resize(words.size() - 2);  // the loop's branch and its delay slot
    words.insert(words.end() - 1, vfpu_sized(25, 2, 28, 12, 13, 4));  // vscl.q C310, C300, S700
    words.push_back(loop_back(static_cast<uint32_t>(words.size())));
    words.push_back(vfpu_sized(52, 0, 2, 24, 29, 4));  // vneg.q C710, C600 (delay slot)
    return words;
}

// Where a loop and its data lie.
struct Layout {
    uint32_t loop;
    uint32_t data;
    uint32_t data_words;
};

// The offset from register 16 of each loop's store.
uint32_t store_offset(int64_t kind) {
    static constexpr uint32_t kOffsets[] = {0, 32, 8, 64, 64};
    return kOffsets[kind];
}

// 0: the loop at kLoop, its data 1 MiB on; 1: the data in the loop's 64-byte
// line, the store 16 bytes below the loop; 2: the same with the data 64 KiB on.
Layout layout_of(int64_t kind, int64_t placement) {
    if (placement == 0) {
        return {kLoop, kData, 32};
    }
    const uint32_t size = store_offset(kind) + 16;
    const uint32_t near = kLinedLoop - size;
    return {kLinedLoop, placement == 1 ? near : near + kFarAway, size / 4};
}

void prepare(Runtime& rt, const std::vector<uint32_t>& words, const Layout& layout, bool kernel_stubs) {
    for (size_t i = 0; i < words.size(); ++i) {
        rt.memory.store32(layout.loop + 4 * static_cast<uint32_t>(i), words[i]);
    }
    for (uint32_t i = 0; i < layout.data_words; ++i) {
        rt.memory.store32(layout.data + 4 * i, 0x3F800000 + i * 0x1000);
    }
    AllegrexContext& ctx = rt.cpu();
    ctx.vfpu_ctrl[ambrel::kVfpuPrefixS] = ambrel::kVfpuPrefixReset;
    ctx.vfpu_ctrl[ambrel::kVfpuPrefixT] = ambrel::kVfpuPrefixReset;
    ctx.gpr[16] = layout.data;
    ctx.gpr[23] = 1;
    // Like the kernel's stubs in a real run: they give the runtime its dense
    // table, through which the interpreter's test for registered code is one load.
    if (kernel_stubs) {
        for (uint32_t i = 0; i < 4; ++i) {
            rt.register_function(0x08800000 + 4 * i, [](ambrel::CorpusRuntime&, AllegrexContext&) {}, "stub");
        }
    }
}

std::vector<uint32_t> loop_of(int64_t kind) {
    switch (kind) {
    case 1: return vfpu_loop();
    case 2: return fpu_loop();
    case 3: return vfpu_matrix_loop();
    case 4: return vfpu_program_loop();
    default: return integer_loop();
    }
}

const char* loop_name(int64_t kind) {
    static constexpr const char* kNames[] = {"integer", "vfpu", "fpu", "vfpu matrix", "vfpu program"};
    return kNames[kind];
}

// kind: 0 integer / 1 VFPU / 2 FPU / 3 VFPU matrix / 4 the whole program's
// VFPU loop; the budget per call; the kernel's stubs registered or nothing;
// the layout (layout_of).
void interpret_loop(benchmark::State& state, int64_t kind, uint64_t budget, bool stubs, int64_t placement) {
    const Layout layout = layout_of(kind, placement);
    Runtime rt(kRamSize);
    prepare(rt, loop_of(kind), layout, stubs);
    if (kind == 4) {
        // The program's own vectors.
        constexpr float kVectors[16] = {1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f,
                                        0.25f, 0.0f, 1.0f, 0.0f, 2.0f, 3.0f, 4.0f, 1.0f};
        for (uint32_t i = 0; i < 16; ++i) {
            rt.memory.store32(layout.data + 4 * i, std::bit_cast<uint32_t>(kVectors[i]));
        }
    }
    AllegrexContext& ctx = rt.cpu();
    ctx.pc = layout.loop;
    ambrel::reset_interpreter_stats();
    const uint64_t before = ambrel::interpreter_stats().instructions;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ambrel::interpret_allegrex(rt, ctx, budget));
    }
    benchmark::DoNotOptimize(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(ambrel::interpreter_stats().instructions - before));
    static constexpr const char* kPlacements[] = {"", ", data in the loop's line", ", data 64 KiB on"};
    state.SetLabel(std::string(loop_name(kind)) + (stubs ? "" : ", nothing registered") + kPlacements[placement]);
}

// Arguments: the kind, the budget per call, 1 with the kernel's stubs
// registered / 0 with nothing registered.
void BM_Interpret(benchmark::State& state) {
    interpret_loop(state, state.range(0), static_cast<uint64_t>(state.range(1)), state.range(2) != 0, 0);
}
BENCHMARK(BM_Interpret)
    ->Args({0, 1 << 20, 1})
    ->Args({0, 1024, 1})
    ->Args({0, 1 << 20, 0})
    ->Args({1, 1 << 20, 1})
    ->Args({1, 1024, 1})
    ->Args({2, 1 << 20, 1})
    ->Args({2, 1024, 1})
    ->Args({3, 1 << 20, 1})
    ->Args({4, 1 << 20, 1});

// Each loop with its store in its own 64-byte line (layout 1), beside its
// twin with the data 64 KiB away (layout 2), at the configured budget.
void BM_InterpretStoreBesideCode(benchmark::State& state) {
    interpret_loop(state, state.range(0), 1024, true, state.range(1));
}
BENCHMARK(BM_InterpretStoreBesideCode)
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({4, 1})
    ->Args({4, 2});

}  // namespace
