// Start-up registration of a corpus-sized function table and the lookup that
// every dispatch makes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::CorpusRuntime;
using ambrel::Runtime;
using ambrel::RuntimeInternals;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kFirst = 0x08804000;
constexpr uint32_t kCount = 600000;

void generated_function(CorpusRuntime&, AllegrexContext&) {}

// Names as the linked corpus gives them, built once outside the timing.
const std::vector<std::string>& corpus_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        out.reserve(kCount);
        char text[48];
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint32_t address = kFirst + 4 * i;
            std::snprintf(text, sizeof text, "recomp_unit_%04u_func_%08X",
                          (address - kFirst) / 0x4000, address);
            out.emplace_back(text);
        }
        return out;
    }();
    return names;
}

size_t heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The corpus registers through the host table with C strings, so does this.
void register_corpus(Runtime& runtime) {
    const std::vector<std::string>& names = corpus_names();
    for (uint32_t i = 0; i < kCount; ++i) {
        runtime.host_api->register_function(runtime, kFirst + 4 * i, generated_function,
                                            names[i].c_str());
    }
}

void BM_RegisterCorpusFunctions(benchmark::State& state) {
    corpus_names();
    double table_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = std::make_unique<Runtime>(kRamSize);
        const size_t before = heap_bytes();
        state.ResumeTiming();

        register_corpus(*runtime);

        state.PauseTiming();
        table_bytes = static_cast<double>(heap_bytes() - before);
        benchmark::DoNotOptimize(runtime->function_count());
        runtime.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    // Heap held by the dense tables, the map with its nodes and buckets, and
    // the name store, malloc overhead included.
    state.counters["table_bytes"] = table_bytes;
    state.counters["bytes_per_function"] = table_bytes / kCount;
}
BENCHMARK(BM_RegisterCorpusFunctions)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same table as the corpus generator writes it: every word of a unit
// registered in ascending order under the one name of its unit.
void BM_RegisterCorpusUnits(benchmark::State& state) {
    std::vector<std::string> unit_names;
    char text[48];
    for (uint32_t unit = 0; unit <= (4 * kCount) / 0x4000; ++unit) {
        std::snprintf(text, sizeof text, "recomp_unit_recomp_unit_%04u", unit);
        unit_names.emplace_back(text);
    }
    double table_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto runtime = std::make_unique<Runtime>(kRamSize);
        const size_t before = heap_bytes();
        state.ResumeTiming();

        for (uint32_t i = 0; i < kCount; ++i) {
            runtime->host_api->register_function(*runtime, kFirst + 4 * i, generated_function,
                                                 unit_names[(4 * i) / 0x4000].c_str());
        }

        state.PauseTiming();
        table_bytes = static_cast<double>(heap_bytes() - before);
        benchmark::DoNotOptimize(runtime->function_count());
        runtime.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    state.counters["table_bytes"] = table_bytes;
    state.counters["bytes_per_function"] = table_bytes / kCount;
}
BENCHMARK(BM_RegisterCorpusUnits)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LookupFunction(benchmark::State& state) {
    auto runtime = std::make_unique<Runtime>(kRamSize);
    register_corpus(*runtime);
    // A scattered walk over the registered range, with one in 16 lookups on a
    // scratchpad address that only the map can answer.
    runtime->register_function(0x00010000, generated_function, "scratchpad");
    uint32_t step = 0;
    for (auto _ : state) {
        step = step * 1664525u + 1013904223u;
        const uint32_t pc = (step & 0xF) == 0 ? 0x00010000 : kFirst + 4 * ((step >> 8) % kCount);
        benchmark::DoNotOptimize(RuntimeInternals::lookup_function(*runtime, pc));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFunction);

}  // namespace
