// The dispatch loop's own cost: a pass to a registered function under each
// loop that Runtime::run can choose, an import round trip through a stub, and
// interpreted guest code under Runtime::run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/corpus_abi.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::CorpusHostApi;
using ambrel::CorpusRuntime;
using ambrel::Runtime;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kCode = 0x08900000;
constexpr uint32_t kStub = 0x08A42A44;
constexpr uint32_t kExitStub = 0x08A42A4C;
constexpr const char kModule[] = "BenchLib";
constexpr uint32_t kNid = 0x0000B001;
constexpr uint32_t kExitNid = 0x0000B002;

// Every run ends with the interpreter's report, which other benchmarks of
// this program fill; it is not part of what is measured here.
class QuietErrorStream {
public:
    QuietErrorStream() : saved(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietErrorStream() {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
    QuietErrorStream(const QuietErrorStream&) = delete;
    QuietErrorStream& operator=(const QuietErrorStream&) = delete;

private:
    int saved;
};

void empty_function(CorpusRuntime&, AllegrexContext&) {}

void BM_DispatchEmptyFunction(benchmark::State& state) {
    auto runtime = std::make_unique<Runtime>(kRamSize);
    runtime->register_function(kCode, empty_function, "empty");
    constexpr uint64_t kPasses = 1 << 20;
    const QuietErrorStream quiet;
    for (auto _ : state) {
        runtime->run(kCode, kPasses);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPasses));
}
BENCHMARK(BM_DispatchEmptyFunction);

// Sets diagnostic switches for one benchmark and removes them afterwards.
class ScopedSwitches {
public:
    explicit ScopedSwitches(std::initializer_list<std::pair<const char*, const char*>> list)
        : names(list) {
        for (const auto& [name, value] : names) {
            setenv(name, value, 1);
        }
    }
    ~ScopedSwitches() {
        for (const auto& [name, value] : names) {
            unsetenv(name);
        }
    }
    ScopedSwitches(const ScopedSwitches&) = delete;
    ScopedSwitches& operator=(const ScopedSwitches&) = delete;

private:
    std::vector<std::pair<const char*, const char*>> names;
};

// Two functions that hand over to each other, so that the strict pc check
// never stops the run.
void hand_over(CorpusRuntime&, AllegrexContext& ctx) { ctx.pc ^= 4; }

// The same passes with every switch off (the plain loop), with the plain
// loop's own checks armed (strict pc progress and a progress line that never
// comes due), and in the diagnostic loop with nothing to print.
void dispatch_loop(benchmark::State& state,
                   std::initializer_list<std::pair<const char*, const char*>> switches) {
    auto runtime = std::make_unique<Runtime>(kRamSize);
    runtime->register_function(kCode, hand_over, "first");
    runtime->register_function(kCode + 4, hand_over, "second");
    constexpr uint64_t kPasses = 1 << 20;
    const ScopedSwitches scoped(switches);
    const QuietErrorStream quiet;
    for (auto _ : state) {
        runtime->run(kCode, kPasses);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPasses));
}
BENCHMARK_CAPTURE(dispatch_loop, switches_off, {});
BENCHMARK_CAPTURE(dispatch_loop, plain_checks_armed,
                  {{"AMBREL_STRICT_PC_PROGRESS", ""},
                   {"AMBREL_PROGRESS_EVERY", "0x7FFFFFFFFFFFFFFF"}});
BENCHMARK_CAPTURE(dispatch_loop, diagnostic_loop, {{"AMBREL_TRACE_ON_ERROR", ""}});

// Generated code's side of an import: the return address in ra, the pc at the
// stub, back to the loop.
void call_stub(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.gpr[31] = kCode;
    ctx.pc = kStub;
}

// The form of a corpus import thunk.
void corpus_thunk(CorpusRuntime& runtime, AllegrexContext& ctx) {
    const CorpusHostApi& api = *runtime.host_api;
    const ambrel::RuntimeExecutionContextToken token = api.capture_context();
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t pc = ctx.pc;
    api.cached_import(runtime, 0, kModule, kNid, ctx);
    if (api.stopped(runtime) || !api.context_matches(token)) {
        return;
    }
    if (ctx.pc == pc) {
        ctx.pc = return_address;
    }
}

// One round trip is two passes: the caller, then the stub's thunk.
void import_round_trips(benchmark::State& state, bool corpus) {
    auto runtime = std::make_unique<Runtime>(kRamSize);
    runtime->register_function(kCode, call_stub, "caller");
    if (corpus) {
        runtime->register_function(kStub, corpus_thunk, "BenchLib::0x0000B001");
    } else {
        runtime->register_import_stub(kStub, kModule, kNid);
    }
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext& ctx) { ctx.gpr[2] = 0; });
    constexpr uint64_t kTrips = 1 << 18;
    const QuietErrorStream quiet;
    for (auto _ : state) {
        runtime->run(kCode, 2 * kTrips);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTrips));
}

void BM_ImportRoundTripCached(benchmark::State& state) { import_round_trips(state, true); }
BENCHMARK(BM_ImportRoundTripCached);

void BM_ImportRoundTripRuntimeThunk(benchmark::State& state) { import_round_trips(state, false); }
BENCHMARK(BM_ImportRoundTripRuntimeThunk);

constexpr uint32_t i_type(uint32_t opcode, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (opcode << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

// An integer loop of 1 << 16 iterations, each an add, an add of registers and
// a taken branch with its delay slot, then a call of the exit import.
void BM_InterpretedIntegerLoop(benchmark::State& state) {
    auto runtime = std::make_unique<Runtime>(kRamSize);
    const uint32_t words[] = {
        i_type(9, 0, 8, 0),                          // addiu t0, zero, 0
        i_type(15, 0, 10, 1),                        // lui t2, 1
        i_type(9, 8, 8, 1),                          // loop: addiu t0, t0, 1
        (8u << 21) | (9u << 16) | (9u << 11) | 0x21,  // addu t1, t1, t0
        i_type(5, 8, 10, 0xFFFD),                    // bne t0, t2, loop
        0,                                           // nop
        (3u << 26) | ((kExitStub >> 2) & 0x3FFFFFF),  // jal exit
        0,                                           // nop
    };
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
        runtime->memory.store32(kCode + 4 * i, words[i]);
    }
    runtime->register_import_stub(kExitStub, kModule, kExitNid);
    runtime->register_hle(kModule, kExitNid,
                          [](Runtime& r, AllegrexContext&) { r.stop("loop done"); });
    const uint64_t before = ambrel::interpreter_stats().instructions;
    const QuietErrorStream quiet;
    for (auto _ : state) {
        runtime->run(kCode, UINT64_MAX);
    }
    const uint64_t instructions = ambrel::interpreter_stats().instructions - before;
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
}
BENCHMARK(BM_InterpretedIntegerLoop);

}  // namespace
