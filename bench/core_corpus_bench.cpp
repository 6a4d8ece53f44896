// A direct call of generated code from one unit into another and back: the
// depth, hook, override and counting checks around the call, the callee's
// entry and its jr out of the unit through the entry index table.
#include <benchmark/benchmark.h>

#include "core/generated_code.h"
#include "core/runtime.h"

namespace ambrel {
namespace {

#define R(n) ctx.gpr[n]

constexpr auto kCallerIndex = gen::every_word_entry_index<6>();
constexpr auto kCalleeIndex = gen::every_word_entry_index<2>();
constexpr gen::UnitLayout kCaller{0x08804000, 6 * 4, kCallerIndex.data(), 6};
constexpr gen::UnitLayout kCallee{0x08808000, 2 * 4, kCalleeIndex.data(), 2};

// jr ra; nop
void callee_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index, AotFastView& view) {
    AMBREL_UNIT_BEGIN(kCallee)
    AMBREL_CASE(0) {
        const uint32_t target = R(31);
        AMBREL_JUMP_INDIRECT(target);
    }
    AMBREL_CASE(1) {}
    AMBREL_UNIT_END(kCallee)
}

// Calls into the callee's unit a0 times, then leaves for the address in s0.
void caller_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index, AotFastView& view) {
    AMBREL_UNIT_BEGIN(kCaller)
    AMBREL_CASE(0) {
        if (R(4) == 0) {
            AMBREL_GOTO(5);
        }
        AMBREL_GOTO(2);
    }
    AMBREL_CASE(1) {}
    AMBREL_CASE(2) {
        R(31) = 0x08804010;
        R(4) = R(4) - 1;
        if (!gen::call_unit<callee_entry, 1>(rt, ctx, view, 0x08808000, 1, 0x08804010)) {
            return;
        }
        AMBREL_GOTO(4);
    }
    AMBREL_CASE(3) { R(4) = R(4) - 1; }
    AMBREL_CASE(4) { AMBREL_GOTO(0); }
    AMBREL_CASE(5) {
        ctx.pc = R(16);
        return;
    }
    AMBREL_UNIT_END(kCaller)
}

void caller(CorpusRuntime& rt, AllegrexContext& ctx) { gen::run_unit<caller_entry>(rt, ctx); }
void callee(CorpusRuntime& rt, AllegrexContext& ctx) { gen::run_unit<callee_entry>(rt, ctx); }

void BM_ChainedCallBetweenUnits(benchmark::State& state) {
    Runtime runtime(0x2000000);
    gen::register_unit(runtime, 0, kCaller.base, 0x4000, kCaller.code_size, caller, caller_entry,
                       "recomp_unit_recomp_unit_0000");
    gen::register_unit(runtime, 1, kCallee.base, 0x4000, kCallee.code_size, callee, callee_entry,
                       "recomp_unit_recomp_unit_0001");
    AllegrexContext& ctx = runtime.cpu();
    constexpr uint32_t kCalls = 1000;
    for (auto _ : state) {
        ctx.pc = kCaller.base;
        ctx.gpr[4] = kCalls;
        ctx.gpr[16] = 0x08800000;
        caller(runtime, ctx);
        benchmark::DoNotOptimize(ctx.pc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCalls);
}
BENCHMARK(BM_ChainedCallBetweenUnits);

}  // namespace
}  // namespace ambrel
