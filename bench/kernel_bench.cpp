// The cost of ending an HLE call through the kernel with 30 guest threads
// alive: a call that finishes without a switch, and a call that blocks its
// thread and switches to another.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/kernel_bench_support.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"

namespace {

using kelvane::bench::kGp;

constexpr uint32_t kThreads = 30;
constexpr const char* kModule = "ThreadManForUser";
constexpr uint32_t kFinishNid = 0x00000001;
constexpr uint32_t kPingNid = 0x00000002;
constexpr uint32_t kCallSite = 0x08804100;
constexpr uint32_t kReturn = 0x08804108;

// The kernel's machine with the loader thread running.
struct Machine : kelvane::bench::KernelMachine {
    Machine() { kelvane::kernel().start_loader_thread(runtime->cpu(), 0x08804000); }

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

// A game's cheapest thread-manager call, sceKernelGetThreadId, from its
// import stub back to the return address: the runtime's stub thunk, the
// handler lookup, the handler and the kernel's finish.
void BM_GetThreadIdThroughStub(benchmark::State& state) {
    Machine machine;
    ambrel::Runtime& runtime = *machine.runtime;
    kelvane::HleRegistrar registrar(runtime);
    kelvane::register_threads(registrar);
    constexpr uint32_t kStub = 0x08804200;
    constexpr uint32_t kGetThreadIdNid = 0x293B45B8;
    runtime.register_import_stub(kStub, kModule, kGetThreadIdNid);
    ambrel::AllegrexContext& ctx = runtime.cpu();
    for (auto _ : state) {
        ctx.gpr[31] = kReturn;
        runtime.invoke_isolated_aot(kStub, ctx);
        benchmark::DoNotOptimize(ctx.gpr[2]);
    }
    if (ctx.pc != kReturn || ctx.gpr[2] != static_cast<uint32_t>(kelvane::kernel().current_thread)) {
        state.SkipWithError("the call did not return the thread's UID");
    }
}
BENCHMARK(BM_GetThreadIdThroughStub);

// A semaphore handing the processor between two guest threads: the loader's
// sceKernelSignalSema serves the better-priority waiter, which preempts it in
// finish; the waiter's next sceKernelWaitSema parks it and the loader runs
// again. One iteration is that round trip through both handlers.
void BM_SemaphoreSignalAndWake(benchmark::State& state) {
    Machine machine;
    ambrel::Runtime& runtime = *machine.runtime;
    kelvane::HleRegistrar registrar(runtime);
    kelvane::register_semaphores(registrar);
    constexpr uint32_t kCreateSemaNid = 0xD6DA4BA1;
    constexpr uint32_t kSignalSemaNid = 0x3F53E640;
    constexpr uint32_t kWaitSemaNid = 0x4E3A1105;
    kelvane::Kernel& k = kelvane::kernel();
    ambrel::AllegrexContext& ctx = runtime.cpu();
    const int32_t loader = k.current_thread;
    const int32_t waiter = machine.spawn(0x10);

    // The waiter preempts the loader as the create finishes, then parks.
    ctx.gpr[4] = 0;
    ctx.gpr[5] = 0;
    ctx.gpr[6] = 0;
    ctx.gpr[7] = 1;
    machine.call(kCreateSemaNid);
    const uint32_t sema = k.find_thread(loader)->context.gpr[2];
    const auto wait = [&] {
        ctx.gpr[4] = sema;
        ctx.gpr[5] = 1;
        ctx.gpr[6] = 0;
        machine.call(kWaitSemaNid);
    };
    wait();
    for (auto _ : state) {
        ctx.gpr[4] = sema;
        ctx.gpr[5] = 1;
        machine.call(kSignalSemaNid);
        wait();
        benchmark::DoNotOptimize(k.current_thread);
    }
    const kelvane::Thread* parked = k.find_thread(waiter);
    if (k.current_thread != loader || parked->status != kelvane::ThreadStatus::waiting ||
        parked->wait.kind != kelvane::WaitKind::sema) {
        state.SkipWithError("the threads did not hand the semaphore back and forth");
    }
}
BENCHMARK(BM_SemaphoreSignalAndWake)->Unit(benchmark::kNanosecond);

}  // namespace
