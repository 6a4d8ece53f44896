// The kernel under the dispatch loop: a guest program compiled from C runs
// under the interpreter, and its thread-manager imports reach small handlers
// bound here that call the kernel as the real handlers do.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "kernel_fixture.h"
#include "tests/guest/guest_program.h"

namespace kernel_test {
namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using kelvane::Kernel;
using kelvane::kernel;

// Takes the next uid as the semaphore's key and returns it to the guest through finish. The later
// wait and signal calls look the semaphore up by that uid with at(), which throws for an unknown
// one.
void create_sema(Runtime& runtime, AllegrexContext& c) {
    Kernel& k = kernel();
    const int32_t uid = k.next_uid++;
    kelvane::Semaphore& s = k.semaphores[uid];
    s.name = runtime.memory.read_c_string(c.gpr[kA0], 32);
    s.count = static_cast<int32_t>(c.gpr[kA2]);
    s.maximum = static_cast<int32_t>(c.gpr[kA3]);
    k.finish(c, static_cast<uint32_t>(uid));
}

// Takes the units at once only when nobody is queued. With a count of 1 and a waiter that wants 2,
// a newcomer wanting 1 still queues, so small requests can't overtake an older, larger one.
void wait_sema(Runtime&, AllegrexContext& c) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(c.gpr[kA0]);
    const int32_t wanted = static_cast<int32_t>(c.gpr[kA1]);
    kelvane::Semaphore& s = k.semaphores.at(uid);
    if (s.waiters.empty() && s.count >= wanted) {
        s.count -= wanted;
        k.finish(c, 0);
        return;
    }
    // The thread joins the queue before block is called, while current_thread still names the
    // caller. The wait state carries the uid and the wanted count, since this handler returns
    // without taking any units.
    s.waiters.push_back(k.current_thread);
    kelvane::WaitState wait;
    wait.kind = kelvane::WaitKind::sema;
    wait.object = uid;
    wait.value = static_cast<uint32_t>(wanted);
    wait.timeout_address = c.gpr[kA2];
    k.block(c, wait, 0);
}

// The count is raised before the waiters are released, so the release works with the new units.
// Only then does the signalling call finish with 0.
void signal_sema(Runtime&, AllegrexContext& c) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(c.gpr[kA0]);
    k.semaphores.at(uid).count += static_cast<int32_t>(c.gpr[kA1]);
    k.release_semaphore_waiters(uid);
    k.finish(c, 0);
}

// The fifth guest argument arrives in t0, after a0 to a3. The caller's gp is passed along as well,
// so the new thread can be given the same global pointer as its creator.
void create_thread(Runtime& runtime, AllegrexContext& c) {
    Kernel& k = kernel();
    const std::string name = runtime.memory.read_c_string(c.gpr[kA0], 32);
    const int32_t uid = k.create_thread(name, c.gpr[kA1], c.gpr[kA2], c.gpr[kA3], c.gpr[kT0],
                                        c.gpr[kGpReg]);
    k.finish(c, static_cast<uint32_t>(uid));
}

// The kernel's start_thread runs first, as an argument of finish, and its status becomes the
// guest's return value.
void start_thread(Runtime&, AllegrexContext& c) {
    Kernel& k = kernel();
    k.finish(c, static_cast<uint32_t>(k.start_thread(c, static_cast<int32_t>(c.gpr[kA0]),
                                                     c.gpr[kA1], c.gpr[kA2])));
}

// There is no finish here: the caller's context goes to delay_current, which deals with the call
// from there on.
void delay_thread(Runtime&, AllegrexContext& c) { kernel().delay_current(c, c.gpr[kA0], 0); }

void exit_game(Runtime& runtime, AllegrexContext&) { runtime.stop("exit game"); }

class KernelOnGuestCode : public KernelTest {
protected:
    // The environment belongs to the whole process, so the short interval is removed here, even
    // after a failed assertion, before it can reach later tests.
    void TearDown() override {
        unsetenv("VESK_STARVATION_INTERVAL");
        KernelTest::TearDown();
    }
};

TEST_F(KernelOnGuestCode, ThreadsBlockWakeExitAndRotate) {
    // A short interval lets the spinning threads take turns quickly.
    setenv("VESK_STARVATION_INTERVAL", "50", 1);
    const LoadedProgram program = load_program("kernel_threads");
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("kernel_threads");

    // Handlers are keyed by function name, while the program's imports carry only NIDs. The loop
    // below resolves each NID to its name through the table that add_builtin_nids fills, so that
    // call has to come first. An import with a name but no entry here makes at() throw.
    const std::map<std::string, ambrel::HleHandler> handlers = {
        {"sceKernelCreateSema", create_sema},   {"sceKernelWaitSema", wait_sema},
        {"sceKernelSignalSema", signal_sema},   {"sceKernelCreateThread", create_thread},
        {"sceKernelStartThread", start_thread}, {"sceKernelDelayThread", delay_thread},
        {"sceKernelExitGame", exit_game},
    };
    add_builtin_nids(r());
    for (const ambrel::PspImport& import : program.image.scan_imports(r().memory, program.info)) {
        const std::optional<std::string> name = r().nids().resolve(import.module, import.nid);
        ASSERT_TRUE(name.has_value()) << import.module << " " << ambrel::hex32(import.nid);
        r().register_hle(import.module, import.nid, handlers.at(*name));
        ASSERT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
    }

    k().start_loader_thread(ctx(), program.image.runtime_entry(guest_kit::kLoadBase));
    // Remembered before the run, to check at the end that the same thread is current again.
    const int32_t loader = k().current_thread;
    r().run(ctx().pc, 10'000'000);
    // Tells a run that reached the guest's exit call from one that stopped for another reason,
    // such as using up its limit; the results below mean nothing without it.
    ASSERT_EQ(r().stop_reason(), "exit game");

    const uint32_t trace = symbols.address("trace");
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < r().memory.load32(symbols.address("trace_length")); ++i) {
        order.push_back(r().memory.load32(trace + 4 * i));
    }
    // The workers preempt main as they start, block, are woken by one signal
    // and run to their end before main resumes; the spinner only runs when
    // the starvation hook rotates main out, and ends once main has blocked.
    EXPECT_EQ(order, (std::vector<uint32_t>{11, 12, 1, 21, 22, 2, 3, 30, 4}));
    EXPECT_EQ(r().memory.load32(symbols.address("wait_results")), 0u);
    EXPECT_EQ(r().memory.load32(symbols.address("wait_results") + 4), 0u);
    EXPECT_GE(r().memory.load32(symbols.address("spins")), 1000u);

    // Borrows pointers from the kernel's thread table, which doesn't change from here on. Threads
    // sharing a name would collapse into one entry, so a size of 4 also shows that the names
    // differ. Threads that have ended are still listed, as dormant, which keeps their exit status
    // readable.
    std::map<std::string, const kelvane::Thread*> by_name;
    for (const auto& [uid, thread] : k().threads) {
        by_name[thread->name] = thread.get();
    }
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name.at("worker_a")->exit_status, 45);
    EXPECT_EQ(by_name.at("worker_b")->exit_status, 46);
    EXPECT_EQ(by_name.at("worker_a")->status, kelvane::ThreadStatus::dormant);
    EXPECT_EQ(by_name.at("spinner")->status, kelvane::ThreadStatus::dormant);
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(ambrel::runtime_thread_uid(), loader);
    // The waits have used up every unit that was signalled.
    EXPECT_EQ(k().semaphores.begin()->second.count, 0);
}

}  // namespace
}  // namespace kernel_test
