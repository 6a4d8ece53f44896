// The savedata utility's requests as the game makes them, through their
// import stubs: one sceUtilitySavedataInitStart SAVE and one LOAD of a
// mode-5 save of 64 KiB and of 1 MiB, against the 16.7 ms frame whose
// picture stalls while the game saves (the save store's budgets, a tenth of
// a frame and one frame, plus the copies to and from guest memory); and a
// GetStatus poll beside the cheapest thread-manager call. Keys are made up;
// the request lines go to a stream that keeps nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/savedata_bench_machine.h"
#include "savedata/savedata_requests.h"

namespace {

namespace sd = kelvane::savedata;

constexpr double kFrameSeconds = 1.0 / 60.0;
using savedata_bench::kGetStatusStub;
using savedata_bench::kGetThreadIdStub;
using savedata_bench::kInitStartStub;
using savedata_bench::kRequest;
using savedata_bench::SavedataMachine;

void report(benchmark::State& state, std::chrono::steady_clock::duration total) {
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["of_frame"] = seconds / kFrameSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The host time of the InitStart calls on the request as it stands.
void time_requests(benchmark::State& state, SavedataMachine& machine, const char* failure) {
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        machine.call(kInitStartStub);
        total += std::chrono::steady_clock::now() - start;
        if (machine.runtime->memory.load32(kRequest + sd::field::result) != 0) {
            state.SkipWithError(failure);
            break;
        }
    }
    report(state, total);
}

void BM_InitStartSaveMode5(benchmark::State& state) {
    SavedataMachine machine;
    machine.put_request(3, static_cast<uint32_t>(state.range(0)));
    time_requests(state, machine, "the save failed");
}
BENCHMARK(BM_InitStartSaveMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_InitStartLoadMode5(benchmark::State& state) {
    SavedataMachine machine;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    machine.put_request(3, size);
    machine.call(kInitStartStub);
    machine.put_request(2, size);
    time_requests(state, machine, "the load failed");
}
BENCHMARK(BM_InitStartLoadMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A finished dialog's poll, which changes nothing, beside
// sceKernelGetThreadId through the same stub road.
void BM_GetStatusPoll(benchmark::State& state) {
    SavedataMachine machine;
    sd::request_state().status = 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine.call(kGetStatusStub));
    }
}
BENCHMARK(BM_GetStatusPoll);

void BM_PlainHleCall(benchmark::State& state) {
    SavedataMachine machine;
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine.call(kGetThreadIdStub));
    }
}
BENCHMARK(BM_PlainHleCall);

}  // namespace
