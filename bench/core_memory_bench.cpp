#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/generated_code.h"
#include "core/guest_memory.h"

namespace {

using ambrel::AotFastView;
using ambrel::GuestMemory;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kWords = 4096;

// Sums kWords words from the argument's base address through load.
template <typename Load>
void load_words(benchmark::State& state, Load load) {
    GuestMemory memory(kRamSize);
    const AotFastView view = memory.fast_view();
    const uint32_t base = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < kWords; ++i) {
            sum += load(view, base + 4 * i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}

// Writes kWords words from the argument's base address through store.
template <typename Store>
void store_words(benchmark::State& state, Store store) {
    GuestMemory memory(kRamSize);
    const AotFastView view = memory.fast_view();
    const uint32_t base = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) {
            store(view, base + 4 * i, i);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}

// The inline test translated code makes before it falls back to a slow path.
void BM_FastViewLoad32(benchmark::State& state) {
    load_words(state,
               [](const AotFastView& view, uint32_t address) { return ambrel::gen::load_u32(view, address); });
}
BENCHMARK(BM_FastViewLoad32)->Arg(0x08800000)->Arg(0x04000000);

void BM_FastViewStore32(benchmark::State& state) {
    store_words(state, [](const AotFastView& view, uint32_t address, uint32_t value) {
        ambrel::gen::store_u32(view, address, value);
    });
}
BENCHMARK(BM_FastViewStore32)->Arg(0x08800000)->Arg(0x04000000);

// Every access through the table, as translated code does for addresses the
// inline test does not serve.
void BM_SlowOpsLoad32(benchmark::State& state) {
    load_words(state, [](const AotFastView& view, uint32_t address) {
        return view.slow_ops->load32(*view.memory, address);
    });
}
BENCHMARK(BM_SlowOpsLoad32)->Arg(0x08800000)->Arg(0x04000000)->Arg(0x00010000);

void BM_SlowOpsStore32(benchmark::State& state) {
    store_words(state, [](const AotFastView& view, uint32_t address, uint32_t value) {
        view.slow_ops->store32(*view.memory, address, value);
    });
}
BENCHMARK(BM_SlowOpsStore32)->Arg(0x08800000)->Arg(0x04000000)->Arg(0x00010000);

// The interpreter's and the HLE handlers' path.
void BM_PublicLoad32(benchmark::State& state) {
    GuestMemory memory(kRamSize);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < kWords; ++i) {
            sum += memory.load32(0x08800000 + 4 * i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_PublicLoad32);

void BM_PublicStore32(benchmark::State& state) {
    GuestMemory memory(kRamSize);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) {
            memory.store32(0x08800000 + 4 * i, i);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_PublicStore32);

void BM_CopyIn(benchmark::State& state) {
    GuestMemory memory(kRamSize);
    const std::vector<uint8_t> block(static_cast<size_t>(state.range(1)), 0x5A);
    const uint32_t address = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        memory.copy_in(address, block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
// A large RAM block, and a VRAM block that crosses three mirror boundaries.
BENCHMARK(BM_CopyIn)->Args({0x08800000, 4 << 20})->Args({0x04100000, 6 << 20});

}  // namespace
