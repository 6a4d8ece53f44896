// The cost of ending an HLE call through the kernel with 30 guest threads
// alive: a call that finishes without a switch, and a call that blocks its
// thread and switches to another.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "kernel/kernel.h"

namespace {

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kGp = 0x08900000;
constexpr uint32_t kImageEnd = 0x08A00000;
constexpr uint32_t kThreads = 30;
constexpr const char* kModule = "ThreadManForUser";
constexpr uint32_t kFinishNid = 0x00000001;
constexpr uint32_t kPingNid = 0x00000002;
constexpr uint32_t kCallSite = 0x08804100;
constexpr uint32_t kReturn = 0x08804108;

// A runtime with the kernel installed and the loader thread running.
struct Machine {
    Machine() {
        kelvane::kernel() = kelvane::Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        kelvane::Kernel& k = kelvane::kernel();
        k.install(*runtime, kGp, kImageEnd);
        k.pacing = false;
        k.start_loader_thread(runtime->cpu(), 0x08804000);
    }
    ~Machine() {
        kelvane::kernel() = kelvane::Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
    }

    int32_t spawn(uint32_t priority) {
        kelvane::Kernel& k = kelvane::kernel();
        const int32_t uid = k.create_thread("worker", 0x08810000, priority, 0x1000, 0, kGp);
        k.start_thread(runtime->cpu(), uid, 0, 0);
        return uid;
    }

    // Parks a thread far in the future, as a game's idle threads are.
    void park(int32_t uid) {
        kelvane::Thread& t = *kelvane::kernel().find_thread(uid);
        t.status = kelvane::ThreadStatus::waiting;
        t.wait.kind = kelvane::WaitKind::delay;
        t.wait.deadline = uint64_t{1} << 40;
        t.wait.has_deadline = true;
    }

    void call(uint32_t nid) {
        ambrel::AllegrexContext& ctx = runtime->cpu();
        ctx.pc = kCallSite;
        ctx.gpr[31] = kReturn;
        runtime->invoke_import(kModule, nid, ctx);
    }

    std::unique_ptr<ambrel::Runtime> runtime;
};

// The other 29 threads are ready but of worse priority: finish scans them all
// and keeps the caller.
void BM_FinishWithoutSwitch(benchmark::State& state) {
    Machine machine;
    for (uint32_t i = 1; i < kThreads; ++i) {
        machine.spawn(0x30 + i % 8);
    }
    machine.runtime->register_hle(kModule, kFinishNid, [](ambrel::Runtime&, ambrel::AllegrexContext& c) {
        kelvane::kernel().finish(c, 0);
    });
    for (auto _ : state) {
        machine.call(kFinishNid);
        benchmark::DoNotOptimize(machine.runtime->cpu().gpr[2]);
    }
}
BENCHMARK(BM_FinishWithoutSwitch);

// Two threads of equal priority hand the processor to each other: each call
// wakes the other thread and sleeps, so it blocks, runs the scheduler's timer
// pass over all 30 threads and switches. 28 threads wait for distant deadlines.
void BM_BlockAndSwitch(benchmark::State& state) {
    Machine machine;
    kelvane::Kernel& k = kelvane::kernel();
    const int32_t first = k.current_thread;
    const int32_t second = machine.spawn(0x20);
    for (uint32_t i = 2; i < kThreads; ++i) {
        machine.park(machine.spawn(0x40));
    }
    kelvane::Thread& partner = *k.find_thread(second);
    partner.status = kelvane::ThreadStatus::waiting;
    partner.wait.kind = kelvane::WaitKind::sleep;
    machine.runtime->register_hle(kModule, kPingNid, [first, second](ambrel::Runtime&,
                                                                     ambrel::AllegrexContext& c) {
        kelvane::Kernel& kernel = kelvane::kernel();
        kelvane::Thread& other = *kernel.find_thread(kernel.current_thread == first ? second : first);
        kernel.wake(other, 0);
        kelvane::WaitState sleep;
        sleep.kind = kelvane::WaitKind::sleep;
        kernel.block(c, sleep, 0);
    });
    for (auto _ : state) {
        machine.call(kPingNid);
        benchmark::DoNotOptimize(k.current_thread);
    }
}
BENCHMARK(BM_BlockAndSwitch);

}  // namespace
