// sceDmacMemcpy of 512 KiB of guest RAM against a host memcpy of the same
// size: the handler should cost little more than the copy itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/registrar.h"
#include "kernel/module_registrations.h"
#include "kernel_bench_support.h"

namespace {

// Times two loops that move the same number of bytes, one through the guest call's handler and one
// through the host's memcpy, and reports both as bytes per second so the rates compare directly.
// The handler is looked up once, before timing starts, so the lookup is not part of the result.
constexpr uint32_t kCopyBytes = 512 * 1024;
constexpr uint32_t kSource = 0x09000000;
// The source ends at 0x09000000 + 0x80000 = 0x09080000, below this address, so the two ranges
// never overlap.
constexpr uint32_t kDestination = 0x09100000;
constexpr uint32_t kDmacMemcpyNid = 0x617F3FE6;

void BM_DmacMemcpy512KiB(benchmark::State& state) {
    kelvane::bench::KernelMachine machine;
    ambrel::Runtime& runtime = *machine.runtime;
    kelvane::HleRegistrar registrar(runtime);
    kelvane::register_sysmem(registrar);
    const ambrel::HleHandler handler = registrar.bound_function("sceDmac", kDmacMemcpyNid);
    ambrel::AllegrexContext& ctx = runtime.cpu();
    for (auto _ : state) {
        // Set again on each pass, so that every call gets the same arguments whatever the last one
        // left in the registers.
        ctx.gpr[4] = kDestination;
        ctx.gpr[5] = kSource;
        ctx.gpr[6] = kCopyBytes;
        handler(runtime, ctx);
        benchmark::DoNotOptimize(ctx.gpr[2]);
    }
    // Widened before multiplying: 8192 iterations already make 2^32 bytes, which 32 bits cannot
    // hold.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_DmacMemcpy512KiB);

void BM_HostMemcpy512KiB(benchmark::State& state) {
    std::vector<uint8_t> source(kCopyBytes, 0x5A);
    std::vector<uint8_t> destination(kCopyBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kCopyBytes);
        benchmark::DoNotOptimize(destination.data());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_HostMemcpy512KiB);

}  // namespace
