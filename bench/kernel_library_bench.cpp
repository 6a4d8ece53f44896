// Large guest-memory copies and fills through the kernel library's handlers,
// as a game clears and moves frame-sized buffers: plain copies, copies that
// overlap either way, and fills of zero and of another byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "bench/kernel_bench_support.h"
#include "core/nid_registry.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"

namespace {

constexpr uint32_t kBuffer = 0x08C00000;
constexpr uint32_t kSize = 0x00400000;

// The kernel's machine with the kernel library's handlers bound.
struct Library : kelvane::bench::KernelMachine {
    Library() : registrar(std::make_unique<kelvane::HleRegistrar>(*runtime)) {
        kelvane::register_kernel_library(*registrar);
    }

    ambrel::HleHandler handler(const char* name) {
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            if (std::string_view(row.module) == "Kernel_Library" &&
                std::string_view(row.name) == name) {
                return registrar->bound_function("Kernel_Library", row.nid);
            }
        }
        return nullptr;
    }

    void call(const ambrel::HleHandler& handler, uint32_t a0, uint32_t a1, uint32_t a2) {
        ambrel::AllegrexContext& ctx = runtime->cpu();
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[6] = a2;
        handler(*runtime, ctx);
    }

    std::unique_ptr<kelvane::HleRegistrar> registrar;
};

// Argument: the destination's distance from the source (negative below it).
void BM_KernelMemcpy(benchmark::State& state) {
    Library library;
    const ambrel::HleHandler memcpy_handler = library.handler("sceKernelMemcpy");
    const auto distance = static_cast<int32_t>(state.range(0));
    const uint32_t src = kBuffer + kSize;
    const uint32_t dst = src + static_cast<uint32_t>(distance);
    for (auto _ : state) {
        library.call(memcpy_handler, dst, src, kSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_KernelMemcpy)->Arg(static_cast<int32_t>(kSize))->Arg(-3)->Arg(1)->Arg(4096);

// Argument: the fill byte.
void BM_KernelMemset(benchmark::State& state) {
    Library library;
    const ambrel::HleHandler memset_handler = library.handler("sceKernelMemset");
    const auto value = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        library.call(memset_handler, kBuffer, value, kSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_KernelMemset)->Arg(0)->Arg(0x5A);

}  // namespace
