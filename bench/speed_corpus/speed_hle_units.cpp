// The guest program speed_hle_translated (tests/guest/programs/
// speed_hle_translated.S) translated by hand, one case per word, in the form
// a recompiler for this system emits, so that the whole-program benchmark can
// time an HLE call made from translated code. Its twin shares every word.
// The import stubs are left to the runtime's own thunk, the one the
// stub-only measurement calls.
#include "bench/speed_corpus/speed_hle_units.h"

#include "core/generated_code.h"

#define R(n) ctx.gpr[n]

namespace ambrel {

namespace {

constexpr uint32_t simm(int32_t value) { return static_cast<uint32_t>(value); }

constexpr uint32_t kWords = 24;
constexpr auto kUnit0Index = gen::every_word_entry_index<kWords>();
constexpr gen::UnitLayout kUnit0{0x08804000, kWords * 4, kUnit0Index.data(), kWords};

// The words the unit was translated from, _start first; they hold the
// addresses of main, the stubs and the two data words the cases use.
constexpr uint32_t kTranslatedWords[kWords] = {
    0x27BDFFF0, 0xAFBF000C, 0x0E201009, 0x00000000, 0x0E20101A, 0x00000000,
    0x8FBF000C, 0x03E00008, 0x27BD0010, 0x27BDFFF0, 0xAFBF000C, 0x3C080881,
    0x8D104000, 0x12000005, 0x24110001, 0x0E201018, 0x2610FFFF, 0x1600FFFD,
    0x02228821, 0x3C080881, 0xAD114004, 0x8FBF000C, 0x03E00008, 0x27BD0010,
};

void speed_unit_0000_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index, AotFastView& view) {
    AMBREL_UNIT_BEGIN(kUnit0)
    AMBREL_CASE(0) { R(29) = R(29) + simm(-16); }                 // _start: addiu sp, sp, -16
    AMBREL_CASE(1) { gen::store_u32(view, R(29) + 12, R(31)); }   // sw ra, 12(sp)
    AMBREL_CASE(2) {                                              // jal main
        R(31) = 0x08804010;
        AMBREL_GOTO(9);
    }
    AMBREL_CASE(3) {}                                             // nop
    AMBREL_CASE(4) {                                              // jal sceKernelExitGame
        R(31) = 0x08804018;
        ctx.pc = 0x08804068;
        return;
    }
    AMBREL_CASE(5) {}                                             // nop
    AMBREL_CASE(6) { R(31) = gen::load_u32(view, R(29) + 12); }   // lw ra, 12(sp)
    AMBREL_CASE(7) {                                              // jr ra
        const uint32_t target = R(31);
        R(29) = R(29) + 16;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(8) { R(29) = R(29) + 16; }                        // addiu sp, sp, 16
    AMBREL_CASE(9) { R(29) = R(29) + simm(-16); }                 // main: addiu sp, sp, -16
    AMBREL_CASE(10) { gen::store_u32(view, R(29) + 12, R(31)); }  // sw ra, 12(sp)
    AMBREL_CASE(11) { R(8) = 0x08810000; }                        // lui t0, 0x0881
    AMBREL_CASE(12) { R(16) = gen::load_u32(view, R(8) + 0x4000); }  // lw s0, 0x4000(t0)
    AMBREL_CASE(13) {                                             // beq s0, zero, done
        const bool taken = R(16) == R(0);
        R(17) = R(0) + 1;
        if (taken) {
            AMBREL_GOTO(19);
        }
        AMBREL_GOTO(15);
    }
    AMBREL_CASE(14) { R(17) = R(0) + 1; }                         // addiu s1, zero, 1
    AMBREL_CASE(15) {                                             // loop: jal sceKernelGetSystemTimeLow
        R(31) = 0x08804044;
        R(16) = R(16) + simm(-1);
        ctx.pc = 0x08804060;
        return;
    }
    AMBREL_CASE(16) { R(16) = R(16) + simm(-1); }                 // addiu s0, s0, -1
    AMBREL_CASE(17) {                                             // bne s0, zero, loop
        const bool taken = R(16) != R(0);
        R(17) = R(17) + R(2);
        if (taken) {
            AMBREL_GOTO(15);
        }
        AMBREL_GOTO(19);
    }
    AMBREL_CASE(18) { R(17) = R(17) + R(2); }                     // addu s1, s1, v0
    AMBREL_CASE(19) { R(8) = 0x08810000; }                        // done: lui t0, 0x0881
    AMBREL_CASE(20) { gen::store_u32(view, R(8) + 0x4004, R(17)); }  // sw s1, 0x4004(t0)
    AMBREL_CASE(21) { R(31) = gen::load_u32(view, R(29) + 12); }  // lw ra, 12(sp)
    AMBREL_CASE(22) {                                             // jr ra
        const uint32_t target = R(31);
        R(29) = R(29) + 16;
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(23) { R(29) = R(29) + 16; }                       // addiu sp, sp, 16
    AMBREL_UNIT_END(kUnit0)
}

void speed_unit_0000(CorpusRuntime& rt, AllegrexContext& ctx) { gen::run_unit<speed_unit_0000_entry>(rt, ctx); }

}  // namespace

}  // namespace ambrel

namespace speed_hle {

void register_corpus(ambrel::CorpusRuntime& runtime) {
    // A program built otherwise runs under the interpreter, which the
    // benchmark reports, rather than on code that is not its own.
    for (uint32_t i = 0; i < ambrel::kWords; ++i) {
        if (ambrel::gen::load_u32(runtime.view, ambrel::kUnit0.base + 4 * i) != ambrel::kTranslatedWords[i]) {
            return;
        }
    }
    ambrel::gen::register_unit(runtime, 0, 0x08804000, 0x4000, ambrel::kUnit0.code_size, ambrel::speed_unit_0000,
                               ambrel::speed_unit_0000_entry, "recomp_unit_speed_hle_0000");
}

}  // namespace speed_hle
