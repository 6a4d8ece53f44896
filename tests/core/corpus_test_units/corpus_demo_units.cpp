// Translated by hand, one case per word, exactly as a recompiler for this
// system emits units: every register lives in the context, the pc is written
// only when control leaves the unit, delay slots are emitted inside their
// branch and again as cases of their own.
#include "tests/core/corpus_test_units/corpus_demo_units.h"

#include "core/generated_code.h"

#define R(n) ctx.gpr[n]

namespace ambrel {

namespace {

constexpr uint32_t simm(int32_t value) { return static_cast<uint32_t>(value); }
constexpr uint32_t slt(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a) < static_cast<int32_t>(b) ? 1u : 0u;
}

constexpr auto kUnit0Index = gen::every_word_entry_index<36>();
constexpr auto kUnit1Index = gen::every_word_entry_index<53>();
constexpr auto kUnit2Index = gen::every_word_entry_index<22>();
constexpr auto kUnit3Index = gen::every_word_entry_index<2>();

constexpr gen::UnitLayout kUnit0{0x08804000, 36 * 4, kUnit0Index.data(), 36};
constexpr gen::UnitLayout kUnit1{0x08808000, 53 * 4, kUnit1Index.data(), 53};
constexpr gen::UnitLayout kUnit2{0x0880C000, 22 * 4, kUnit2Index.data(), 22};
constexpr gen::UnitLayout kUnit3{0x08810000, 2 * 4, kUnit3Index.data(), 2};

}  // namespace

void recomp_unit_0000_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view);
void recomp_unit_0001_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view);
void recomp_unit_0002_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view);
void recomp_unit_0003_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view);

// Unit 0: _start and main.
void recomp_unit_0000_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view) {
    AMBREL_UNIT_BEGIN(kUnit0)
    AMBREL_CASE(0) { R(29) = R(29) + simm(-16); }                  // addiu sp, sp, -16
    AMBREL_CASE(1) { gen::store_u32(view, R(29) + 12, R(31)); }    // sw ra, 12(sp)
    AMBREL_CASE(2) {                                               // jal main
        R(31) = 0x08804010;
        AMBREL_GOTO(7);
    }
    AMBREL_CASE(3) {}                                              // nop
    AMBREL_CASE(4) { R(31) = gen::load_u32(view, R(29) + 12); }    // lw ra, 12(sp)
    AMBREL_CASE(5) {                                               // jr ra
        const uint32_t target = R(31);
        R(29) = R(29) + 16;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(6) { R(29) = R(29) + 16; }                         // addiu sp, sp, 16
    AMBREL_CASE(7) { R(29) = R(29) + simm(-32); }                  // main: addiu sp, sp, -32
    AMBREL_CASE(8) { gen::store_u32(view, R(29) + 28, R(31)); }    // sw ra, 28(sp)
    AMBREL_CASE(9) { gen::store_u32(view, R(29) + 24, R(16)); }    // sw s0, 24(sp)
    AMBREL_CASE(10) { R(16) = 0x08810000; }                        // lui s0, 0x0881
    AMBREL_CASE(11) { R(16) = R(16) + 0x4018; }                    // addiu s0, s0, 0x4018
    AMBREL_CASE(12) {                                              // jal mix
        R(31) = 0x08804038;
        R(4) = R(0) + 5;
        if (!gen::call_unit<recomp_unit_0001_entry, 1>(rt, ctx, view, 0x08808000, 1, 0x08804038)) {
            return;
        }
        AMBREL_GOTO(14);
    }
    AMBREL_CASE(13) { R(4) = R(0) + 5; }                           // addiu a0, zero, 5
    AMBREL_CASE(14) { gen::store_u32(view, R(16) + 0, R(2)); }     // sw v0, 0(s0)
    AMBREL_CASE(15) {                                              // jal ping
        R(31) = 0x08804044;
        R(4) = R(0) + 100;
        if (!gen::call_unit<recomp_unit_0001_entry, 1>(rt, ctx, view, 0x0880808C, 36, 0x08804044)) {
            return;
        }
        AMBREL_GOTO(17);
    }
    AMBREL_CASE(16) { R(4) = R(0) + 100; }                         // addiu a0, zero, 100
    AMBREL_CASE(17) { gen::store_u32(view, R(16) + 4, R(2)); }     // sw v0, 4(s0)
    AMBREL_CASE(18) {                                              // jal sceKernelDelayThread
        R(31) = 0x08804050;
        R(4) = R(0) + 1000;
        ctx.pc = 0x08810000;
        return;
    }
    AMBREL_CASE(19) { R(4) = R(0) + 1000; }                        // addiu a0, zero, 1000
    AMBREL_CASE(20) { gen::store_u32(view, R(16) + 8, R(2)); }     // sw v0, 8(s0)
    AMBREL_CASE(21) { R(25) = 0x08810000; }                        // lui t9, 0x0881
    AMBREL_CASE(22) { R(25) = R(25) + simm(-32580); }              // addiu t9, t9, -32580
    AMBREL_CASE(23) {                                              // jalr t9
        const uint32_t target = R(25);
        R(31) = 0x08804064;
        R(2) = R(0) + 7;
        if (!gen::call_indirect(rt, ctx, view, target, 0x08804064)) {
            return;
        }
        AMBREL_GOTO(25);
    }
    AMBREL_CASE(24) { R(2) = R(0) + 7; }                           // addiu v0, zero, 7
    AMBREL_CASE(25) { gen::store_u32(view, R(16) + 12, R(2)); }    // sw v0, 12(s0)
    AMBREL_CASE(26) { R(8) = 0x00010000; }                         // lui t0, 0x0001
    AMBREL_CASE(27) { gen::store_u32(view, R(8) + 16, R(16)); }    // sw s0, 16(t0)
    AMBREL_CASE(28) { R(9) = gen::load_u32(view, R(8) + 16); }     // lw t1, 16(t0)
    AMBREL_CASE(29) { gen::store_u16(view, R(8) + 20, R(9)); }     // sh t1, 20(t0)
    AMBREL_CASE(30) { R(10) = gen::load_u16(view, R(8) + 20); }    // lhu t2, 20(t0)
    AMBREL_CASE(31) { gen::store_u32(view, R(16) + 16, R(10)); }   // sw t2, 16(s0)
    AMBREL_CASE(32) { R(16) = gen::load_u32(view, R(29) + 24); }   // lw s0, 24(sp)
    AMBREL_CASE(33) { R(31) = gen::load_u32(view, R(29) + 28); }   // lw ra, 28(sp)
    AMBREL_CASE(34) {                                              // jr ra
        const uint32_t target = R(31);
        R(29) = R(29) + 32;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(35) { R(29) = R(29) + 32; }                        // addiu sp, sp, 32
    AMBREL_UNIT_END(kUnit0)
}

// Unit 1: mix, twice, ping, delay_branch.
void recomp_unit_0001_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view) {
    AMBREL_UNIT_BEGIN(kUnit1)
    AMBREL_CASE(0) { R(29) = R(29) + simm(-16); }                  // mix: addiu sp, sp, -16
    AMBREL_CASE(1) { gen::store_u32(view, R(29) + 12, R(31)); }    // sw ra, 12(sp)
    AMBREL_CASE(2) { R(8) = 0x08810000; }                          // lui t0, 0x0881
    AMBREL_CASE(3) { R(8) = R(8) + 0x4000; }                       // addiu t0, t0, 0x4000
    AMBREL_CASE(4) { R(9) = gen::load_s8(view, R(8) + 0); }        // lb t1, 0(t0)
    AMBREL_CASE(5) { R(10) = gen::load_u8(view, R(8) + 1); }       // lbu t2, 1(t0)
    AMBREL_CASE(6) { R(11) = gen::load_s16(view, R(8) + 2); }      // lh t3, 2(t0)
    AMBREL_CASE(7) { R(12) = gen::load_u16(view, R(8) + 2); }      // lhu t4, 2(t0)
    AMBREL_CASE(8) { R(2) = R(9) + R(10); }                        // addu v0, t1, t2
    AMBREL_CASE(9) { R(2) = R(2) + R(11); }                        // addu v0, v0, t3
    AMBREL_CASE(10) { R(2) = R(2) + R(12); }                       // addu v0, v0, t4
    AMBREL_CASE(11) { R(13) = gen::load_word_left(rt, R(8) + 8, R(13)); }   // lwl t5, 8(t0)
    AMBREL_CASE(12) { R(13) = gen::load_word_right(rt, R(8) + 5, R(13)); }  // lwr t5, 5(t0)
    AMBREL_CASE(13) { R(2) = R(2) ^ R(13); }                       // xor v0, v0, t5
    AMBREL_CASE(14) { gen::store_u8(view, R(8) + 16, R(4)); }      // sb a0, 16(t0)
    AMBREL_CASE(15) { gen::store_u16(view, R(8) + 18, R(2)); }     // sh v0, 18(t0)
    AMBREL_CASE(16) { gen::store_u32(view, R(8) + 20, R(2)); }     // sw v0, 20(t0)
    AMBREL_CASE(17) { gen::extra_instruction(rt, ctx, 0x08808044, 0xC1190014); }  // ll t9, 20(t0)
    AMBREL_CASE(18) { R(2) = R(2) + R(25); }                       // addu v0, v0, t9
    AMBREL_CASE(19) { R(14) = R(0) + R(0); }                       // addu t6, zero, zero
    AMBREL_CASE(20) { R(15) = slt(R(14), R(4)); }                  // slt t7, t6, a0
    AMBREL_CASE(21) {                                              // beql t7, zero, +6
        if (R(15) == R(0)) {
            R(2) = R(2) + 1000;
            AMBREL_GOTO(28);
        }
        AMBREL_GOTO(23);
    }
    AMBREL_CASE(22) { R(2) = R(2) + 1000; }                        // addiu v0, v0, 1000
    AMBREL_CASE(23) { R(24) = R(14) << 1; }                        // sll t8, t6, 1
    AMBREL_CASE(24) { R(24) = R(24) + R(14); }                     // addu t8, t8, t6
    AMBREL_CASE(25) { R(2) = R(2) + R(24); }                       // addu v0, v0, t8
    AMBREL_CASE(26) {                                              // beq zero, zero, -7
        R(14) = R(14) + 1;
        AMBREL_GOTO(20);
    }
    AMBREL_CASE(27) { R(14) = R(14) + 1; }                         // addiu t6, t6, 1
    AMBREL_CASE(28) {                                              // jal twice
        R(31) = 0x08808078;
        R(4) = R(2) + R(0);
        AMBREL_GOTO(33);
    }
    AMBREL_CASE(29) { R(4) = R(2) + R(0); }                        // addu a0, v0, zero
    AMBREL_CASE(30) { R(31) = gen::load_u32(view, R(29) + 12); }   // lw ra, 12(sp)
    AMBREL_CASE(31) {                                              // jr ra
        const uint32_t target = R(31);
        R(29) = R(29) + 16;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(32) { R(29) = R(29) + 16; }                        // addiu sp, sp, 16
    AMBREL_CASE(33) {                                              // twice: jr ra
        const uint32_t target = R(31);
        R(2) = R(4) << 1;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(34) { R(2) = R(4) << 1; }                          // sll v0, a0, 1
    AMBREL_CASE(35) {                                              // ping: beq a0, zero, +8
        const bool taken = R(4) == R(0);
        R(2) = R(0) + R(0);
        if (taken) {
            AMBREL_GOTO(44);
        }
        AMBREL_GOTO(37);
    }
    AMBREL_CASE(36) { R(2) = R(0) + R(0); }                        // addu v0, zero, zero
    AMBREL_CASE(37) { R(29) = R(29) + simm(-16); }                 // addiu sp, sp, -16
    AMBREL_CASE(38) { gen::store_u32(view, R(29) + 12, R(31)); }   // sw ra, 12(sp)
    AMBREL_CASE(39) {                                              // jal pong
        R(31) = 0x088080A4;
        R(4) = R(4) + simm(-1);
        if (!gen::call_unit<recomp_unit_0002_entry, 2>(rt, ctx, view, 0x0880C000, 1, 0x088080A4)) {
            return;
        }
        AMBREL_GOTO(41);
    }
    AMBREL_CASE(40) { R(4) = R(4) + simm(-1); }                    // addiu a0, a0, -1
    AMBREL_CASE(41) { R(2) = R(2) + 1; }                           // addiu v0, v0, 1
    AMBREL_CASE(42) { R(31) = gen::load_u32(view, R(29) + 12); }   // lw ra, 12(sp)
    AMBREL_CASE(43) { R(29) = R(29) + 16; }                        // addiu sp, sp, 16
    AMBREL_CASE(44) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(45) {}                                             // nop
    AMBREL_CASE(46) {                                      // delay_branch: beq zero, zero, +3
        R(2) = R(2) + 1;
        AMBREL_GOTO(50);
    }
    AMBREL_CASE(47) { R(2) = R(2) + 1; }                           // delay_entry: addiu v0, v0, 1
    AMBREL_CASE(48) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(49) {}                                             // nop
    AMBREL_CASE(50) {                                              // break 3
        gen::break_trap(rt, 0x088080C8, 0x0003000D);
        return;
    }
    AMBREL_CASE(51) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(52) {}                                             // nop
    AMBREL_UNIT_END(kUnit1)
}

// Unit 2: pong, trap_entry, spin.
void recomp_unit_0002_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view) {
    AMBREL_UNIT_BEGIN(kUnit2)
    AMBREL_CASE(0) {                                               // pong: beq a0, zero, +10
        const bool taken = R(4) == R(0);
        R(2) = R(0) + R(0);
        if (taken) {
            AMBREL_GOTO(11);
        }
        AMBREL_GOTO(2);
    }
    AMBREL_CASE(1) { R(2) = R(0) + R(0); }                         // addu v0, zero, zero
    AMBREL_CASE(2) { R(29) = R(29) + simm(-16); }                  // addiu sp, sp, -16
    AMBREL_CASE(3) { gen::store_u32(view, R(29) + 12, R(31)); }    // sw ra, 12(sp)
    AMBREL_CASE(4) { gen::store_u32(view, R(29) + 8, R(4)); }      // sw a0, 8(sp)
    AMBREL_CASE(5) {                                               // jal ping
        R(31) = 0x0880C01C;
        R(4) = R(4) + simm(-1);
        if (!gen::call_unit<recomp_unit_0001_entry, 1>(rt, ctx, view, 0x0880808C, 36, 0x0880C01C)) {
            return;
        }
        AMBREL_GOTO(7);
    }
    AMBREL_CASE(6) { R(4) = R(4) + simm(-1); }                     // addiu a0, a0, -1
    AMBREL_CASE(7) { R(8) = gen::load_u32(view, R(29) + 8); }      // lw t0, 8(sp)
    AMBREL_CASE(8) { R(2) = R(2) + R(8); }                         // addu v0, v0, t0
    AMBREL_CASE(9) { R(31) = gen::load_u32(view, R(29) + 12); }    // lw ra, 12(sp)
    AMBREL_CASE(10) { R(29) = R(29) + 16; }                        // addiu sp, sp, 16
    AMBREL_CASE(11) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(12) {}                                             // nop
    AMBREL_CASE(13) { R(2) = R(0) + 11; }                          // trap_entry: addiu v0, zero, 11
    AMBREL_CASE(14) { R(3) = R(0) + 22; }                          // addiu v1, zero, 22
    AMBREL_CASE(15) {                                              // break 7
        gen::break_trap(rt, 0x0880C03C, 0x0007000D);
        return;
    }
    AMBREL_CASE(16) { R(2) = R(0) + 33; }                          // addiu v0, zero, 33
    AMBREL_CASE(17) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(18) {}                                             // nop
    AMBREL_CASE(19) { R(2) = R(2) + 1; }                           // spin: addiu v0, v0, 1
    AMBREL_CASE(20) {                                              // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(21) {}                                             // nop
    AMBREL_UNIT_END(kUnit2)
}

// Unit 3: the import stub. Its word is translated like any other; the thunk
// registered over it takes the unit out of direct entry.
void recomp_unit_0003_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index,
                            AotFastView& view) {
    AMBREL_UNIT_BEGIN(kUnit3)
    AMBREL_CASE(0) {                                               // jr ra
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(1) {}                                              // nop
    AMBREL_UNIT_END(kUnit3)
}

void recomp_unit_0000(CorpusRuntime& rt, AllegrexContext& ctx) {
    gen::run_unit<recomp_unit_0000_entry>(rt, ctx);
}
void recomp_unit_0001(CorpusRuntime& rt, AllegrexContext& ctx) {
    gen::run_unit<recomp_unit_0001_entry>(rt, ctx);
}
void recomp_unit_0002(CorpusRuntime& rt, AllegrexContext& ctx) {
    gen::run_unit<recomp_unit_0002_entry>(rt, ctx);
}
void recomp_unit_0003(CorpusRuntime& rt, AllegrexContext& ctx) {
    gen::run_unit<recomp_unit_0003_entry>(rt, ctx);
}

void register_recomp_unit_0(CorpusRuntime& rt) {
    gen::register_unit(rt, 0, 0x08804000, 0x4000, kUnit0.code_size, recomp_unit_0000,
                       recomp_unit_0000_entry, "recomp_unit_recomp_unit_0000");
}
void register_recomp_unit_1(CorpusRuntime& rt) {
    gen::register_unit(rt, 1, 0x08808000, 0x4000, kUnit1.code_size, recomp_unit_0001,
                       recomp_unit_0001_entry, "recomp_unit_recomp_unit_0001");
}
void register_recomp_unit_2(CorpusRuntime& rt) {
    gen::register_unit(rt, 2, 0x0880C000, 0x4000, kUnit2.code_size, recomp_unit_0002,
                       recomp_unit_0002_entry, "recomp_unit_recomp_unit_0002");
}
void register_recomp_unit_3(CorpusRuntime& rt) {
    gen::register_unit(rt, 3, 0x08810000, 0x4000, kUnit3.code_size, recomp_unit_0003,
                       recomp_unit_0003_entry, "recomp_unit_recomp_unit_0003");
}

}  // namespace ambrel

namespace corpus_demo {

namespace {

constexpr TranslatedWord kTranslatedWords[] = {
    {0x08804000, 0x27BDFFF0}, {0x08804004, 0xAFBF000C}, {0x08804008, 0x0E201007},
    {0x0880400C, 0x00000000}, {0x08804010, 0x8FBF000C}, {0x08804014, 0x03E00008},
    {0x08804018, 0x27BD0010}, {0x0880401C, 0x27BDFFE0}, {0x08804020, 0xAFBF001C},
    {0x08804024, 0xAFB00018}, {0x08804028, 0x3C100881}, {0x0880402C, 0x26104018},
    {0x08804030, 0x0E202000}, {0x08804034, 0x24040005}, {0x08804038, 0xAE020000},
    {0x0880403C, 0x0E202023}, {0x08804040, 0x24040064}, {0x08804044, 0xAE020004},
    {0x08804048, 0x0E204000}, {0x0880404C, 0x240403E8}, {0x08804050, 0xAE020008},
    {0x08804054, 0x3C190881}, {0x08804058, 0x273980BC}, {0x0880405C, 0x0320F809},
    {0x08804060, 0x24020007}, {0x08804064, 0xAE02000C}, {0x08804068, 0x3C080001},
    {0x0880406C, 0xAD100010}, {0x08804070, 0x8D090010}, {0x08804074, 0xA5090014},
    {0x08804078, 0x950A0014}, {0x0880407C, 0xAE0A0010}, {0x08804080, 0x8FB00018},
    {0x08804084, 0x8FBF001C}, {0x08804088, 0x03E00008}, {0x0880408C, 0x27BD0020},

    {0x08808000, 0x27BDFFF0}, {0x08808004, 0xAFBF000C}, {0x08808008, 0x3C080881},
    {0x0880800C, 0x25084000}, {0x08808010, 0x81090000}, {0x08808014, 0x910A0001},
    {0x08808018, 0x850B0002}, {0x0880801C, 0x950C0002}, {0x08808020, 0x012A1021},
    {0x08808024, 0x004B1021}, {0x08808028, 0x004C1021}, {0x0880802C, 0x890D0008},
    {0x08808030, 0x990D0005}, {0x08808034, 0x004D1026}, {0x08808038, 0xA1040010},
    {0x0880803C, 0xA5020012}, {0x08808040, 0xAD020014}, {0x08808044, 0xC1190014},
    {0x08808048, 0x00591021}, {0x0880804C, 0x00007021}, {0x08808050, 0x01C4782A},
    {0x08808054, 0x51E00006}, {0x08808058, 0x244203E8}, {0x0880805C, 0x000EC040},
    {0x08808060, 0x030EC021}, {0x08808064, 0x00581021}, {0x08808068, 0x1000FFF9},
    {0x0880806C, 0x25CE0001}, {0x08808070, 0x0E202021}, {0x08808074, 0x00402021},
    {0x08808078, 0x8FBF000C}, {0x0880807C, 0x03E00008}, {0x08808080, 0x27BD0010},
    {0x08808084, 0x03E00008}, {0x08808088, 0x00041040}, {0x0880808C, 0x10800008},
    {0x08808090, 0x00001021}, {0x08808094, 0x27BDFFF0}, {0x08808098, 0xAFBF000C},
    {0x0880809C, 0x0E203000}, {0x088080A0, 0x2484FFFF}, {0x088080A4, 0x24420001},
    {0x088080A8, 0x8FBF000C}, {0x088080AC, 0x27BD0010}, {0x088080B0, 0x03E00008},
    {0x088080B4, 0x00000000}, {0x088080B8, 0x10000003}, {0x088080BC, 0x24420001},
    {0x088080C0, 0x03E00008}, {0x088080C4, 0x00000000}, {0x088080C8, 0x0003000D},
    {0x088080CC, 0x03E00008}, {0x088080D0, 0x00000000},

    {0x0880C000, 0x1080000A}, {0x0880C004, 0x00001021}, {0x0880C008, 0x27BDFFF0},
    {0x0880C00C, 0xAFBF000C}, {0x0880C010, 0xAFA40008}, {0x0880C014, 0x0E202023},
    {0x0880C018, 0x2484FFFF}, {0x0880C01C, 0x8FA80008}, {0x0880C020, 0x00481021},
    {0x0880C024, 0x8FBF000C}, {0x0880C028, 0x27BD0010}, {0x0880C02C, 0x03E00008},
    {0x0880C030, 0x00000000}, {0x0880C034, 0x2402000B}, {0x0880C038, 0x24030016},
    {0x0880C03C, 0x0007000D}, {0x0880C040, 0x24020021}, {0x0880C044, 0x03E00008},
    {0x0880C048, 0x00000000}, {0x0880C04C, 0x24420001}, {0x0880C050, 0x03E00008},
    {0x0880C054, 0x00000000},

    {0x08810000, 0x03E00008}, {0x08810004, 0x00000000},
};

}  // namespace

std::span<const TranslatedWord> translated_words() { return kTranslatedWords; }

void register_corpus(ambrel::CorpusRuntime& runtime) {
    ambrel::register_recomp_unit_0(runtime);
    ambrel::register_recomp_unit_1(runtime);
    ambrel::register_recomp_unit_2(runtime);
    ambrel::register_recomp_unit_3(runtime);
    ambrel::gen::register_import_thunk(
        runtime, kDelayThreadStub,
        ambrel::gen::corpus_import_thunk<0, kThreadManForUser, kDelayThreadNid>,
        "ThreadManForUser::0xCEADEB47");
}

}  // namespace corpus_demo
