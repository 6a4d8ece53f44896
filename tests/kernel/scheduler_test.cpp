/*
 * Drives the kernel's thread scheduler directly: tests play the guest's part by setting registers
 * in the live context, call the kernel's entry points and then check whose context is live. A
 * typical test starts a loader thread, adds others with chosen priorities and makes a call such as
 * finish, delay_current or on_starvation, which may save one thread's context and load another's.
 * Lower priority numbers win and the loader has 0x20, so 0x10 preempts it while 0x30 has to wait
 * until it blocks. Time is virtual, so the expected microseconds are exact. Interrupt handlers and
 * guest calls take over the live context, and the matching return stub must be called before the
 * thread resumes.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::InterruptCall;
using kelvane::Thread;
using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitState;

class Scheduler : public KernelTest {
protected:
    // The live context belongs to the thread with this entry (it has not run
    // since it started) or resumes at this return address.
    void expect_running(int32_t uid, uint32_t pc) {
        // The kernel's current uid, the thread's status, the live pc and the runtime's identity
        // are four views of one switch, and a switch that misses one of them fails here.
        EXPECT_EQ(k().current_thread, uid);
        EXPECT_EQ(thread(uid).status, ThreadStatus::running);
        EXPECT_EQ(ctx().pc, pc);
        EXPECT_EQ(ambrel::runtime_thread_uid(), uid);
    }
};

// The scheduler reads the threads in an order kept beside the kernel's map:
// the two hold the same threads, by uid, after every creation and deletion,
// so a deleted thread is never chosen and one created afterwards is.
TEST_F(Scheduler, ADeletedThreadIsNeverChosenAndOneCreatedAfterIs) {
    // Compares content and order, pointer by pointer: the map yields its threads by rising uid, so
    // thread_order must be sorted the same way and hold no pointer to a deleted thread.
    const auto same_threads = [this] {
        std::vector<Thread*> in_map;
        for (const auto& [uid, t] : k().threads) {
            in_map.push_back(t.get());
        }
        return in_map == k().thread_order;
    };
    const int32_t loader = start_loader();
    const int32_t a = spawn("a", 1, 0x10);
    const int32_t b = spawn("b", 2, 0x18);
    EXPECT_TRUE(same_threads());
    // Both threads would beat the loader's 0x20, so if either stayed selectable the finish below
    // would switch to it. With true as the last argument the thread is also removed, as the lookup
    // afterwards shows.
    EXPECT_EQ(k().terminate_thread(ctx(), a, true), 0);
    EXPECT_EQ(k().terminate_thread(ctx(), b, true), 0);
    EXPECT_EQ(k().find_thread(a), nullptr);
    EXPECT_TRUE(same_threads());
    k().finish(call_from(return_of(0)), 0);
    expect_running(loader, kCallSite);

    const int32_t c = spawn("c", 3, 0x10);
    EXPECT_TRUE(same_threads());
    // c has priority 0x10, so this finish must switch to it if the scheduler's list took it in.
    k().finish(call_from(return_of(1)), 0);
    expect_running(c, entry_of(3));
    EXPECT_EQ(thread(loader).status, ThreadStatus::ready);
}

TEST_F(Scheduler, EqualPrioritiesRunInReadyOrderAndRotateOnStarvation) {
    const int32_t loader = start_loader();
    const int32_t a = spawn("a", 1, 0x20);
    const int32_t b = spawn("b", 2, 0x20);
    // Without a switch the call returns normally: the stub's thunk moves the pc.
    k().finish(call_from(return_of(0)), 0);
    expect_running(loader, kCallSite);

    // The 100000 us delay keeps the loader out of the rest of the test, whose clock ends at 5000,
    // so the rotation is among a, b and later c.
    k().delay_current(call_from(return_of(1)), 100000, 0);
    expect_running(a, entry_of(1));

    // A thread of equal priority made ready by a handler does not preempt.
    const int32_t c = spawn("c", 3, 0x20);
    k().finish(call_from(return_of(2)), 0x44);
    expect_running(a, kCallSite);
    ctx().pc = return_of(2);

    // The starvation hook saves the whole context, pc included, and rotates.
    ctx().gpr[16] = 0xA;
    ctx().pc = 0x08810044;
    k().on_starvation(ctx());
    expect_running(b, entry_of(2));
    EXPECT_EQ(thread(a).status, ThreadStatus::ready);
    EXPECT_EQ(thread(a).context.pc, 0x08810044u);
    EXPECT_EQ(thread(a).context.gpr[16], 0xAu);
    EXPECT_EQ(thread(a).context.gpr[kV0], 0x44u);

    // b is running, with c and then a behind it, because a went to the back at the first rotation.
    // Four more rotations therefore give c, a, b, c.
    std::vector<int32_t> order;
    for (int i = 0; i < 4; ++i) {
        k().on_starvation(ctx());
        order.push_back(k().current_thread);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{c, a, b, c}));
    // c was loaded once in the loop and rotated out without executing anything, so its pc is still
    // its entry and register 16 is still zero, not the 0xA that belongs to a.
    EXPECT_EQ(ctx().pc, entry_of(3));
    EXPECT_EQ(ctx().gpr[16], 0u);
    // Each rotation costs a millisecond of virtual time.
    EXPECT_EQ(k().clock_us, 5000u);
}

// Every register of the 212-word context survives a switch out and back:
// FPU, VFPU, its control words and hi/lo included.
TEST_F(Scheduler, SwitchesCopyTheWholeContextAndAnnounceTheThread) {
    const int32_t loader = start_loader();
    const int32_t other = spawn("other", 1, 0x20);
    // The 212 words are 32 general, 32 FPU and 128 VFPU registers, 16 VFPU control words, and hi,
    // lo, fcr31 and pc: 32 + 32 + 128 + 16 + 4.
    ambrel::AllegrexContext& live = ctx();
    // Starts at 1 because general register 0 is hardwired to zero on MIPS.
    for (uint32_t i = 1; i < 32; ++i) {
        live.gpr[i] = 0x1000 + i;
        live.fpr[i] = static_cast<float>(i) * 0.5f;
    }
    for (uint32_t i = 0; i < 128; ++i) {
        live.vfpr[i] = static_cast<float>(i) + 0.25f;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        live.vfpu_ctrl[i] = 0xC0DE0000 + i;
    }
    live.hi = 0x11111111;
    live.lo = 0x22222222;
    live.fcr31 = 0x00800003;
    live.pc = 0x08810050;
    const ambrel::AllegrexContext before = live;

    const uint64_t generation = ambrel::runtime_thread_switch_generation();
    k().on_starvation(ctx());
    expect_running(other, entry_of(1));
    EXPECT_STREQ(ambrel::runtime_thread_name(), "other");
    EXPECT_NE(ambrel::runtime_thread_switch_generation(), generation);
    // The new thread has a starting context of its own, so neither the 0xC0DE0000 pattern nor the
    // 5.25 written to VFPU register 5 may show through.
    EXPECT_EQ(ctx().vfpu_ctrl[ambrel::kVfpuPrefixS], 0xE4u);
    EXPECT_EQ(ctx().vfpr[5], 0.0f);

    k().on_starvation(ctx());
    expect_running(loader, 0x08810050);
    // Compares bytes and not values, so a float whose bit pattern changed is caught even if it
    // would still compare equal.
    EXPECT_EQ(std::memcmp(&ctx(), &before, sizeof before), 0);

    // A step that finds nobody to rotate to keeps the identity and generation.
    k().find_thread(other)->status = ThreadStatus::dormant;
    const uint64_t kept = ambrel::runtime_thread_switch_generation();
    k().on_starvation(ctx());
    EXPECT_EQ(ambrel::runtime_thread_switch_generation(), kept);
    EXPECT_EQ(ambrel::runtime_thread_uid(), loader);

    // save_current copies without switching.
    ctx().gpr[17] = 0x77;
    // The status argument is recorded along with the copy, so the loader counts as ready although
    // no other thread has taken its place.
    k().save_current(ctx(), ThreadStatus::ready);
    EXPECT_EQ(thread(loader).context.gpr[17], 0x77u);
    EXPECT_EQ(thread(loader).status, ThreadStatus::ready);
}

TEST_F(Scheduler, BetterThreadPreemptsAtFinishAndCallerResumesWithItsResult) {
    const int32_t loader = start_loader();
    const int32_t high = spawn("high", 1, 0x10);
    // The switch happens inside finish, so 0x55 cannot reach the loader yet. It is kept in the
    // loader's saved context with the return address and shows up in v0 when the loader resumes.
    k().finish(call_from(return_of(0)), 0x55);
    expect_running(high, entry_of(1));
    EXPECT_EQ(thread(loader).status, ThreadStatus::ready);

    k().delay_current(call_from(return_of(1)), 1000, 0x66);
    expect_running(loader, return_of(0));
    EXPECT_EQ(ctx().gpr[kV0], 0x55u);

    // The delay ends at its deadline and the better thread preempts again.
    k().delay_current(call_from(return_of(2)), 5000, 0x77);
    expect_running(high, return_of(1));
    EXPECT_EQ(ctx().gpr[kV0], 0x66u);
    // The clock stops at the earlier of two deadlines: high's delay ends at 1000 and the loader's
    // at 5000, so the loader is still waiting here.
    EXPECT_EQ(k().clock_us, 1000u);
}

TEST_F(Scheduler, DispatchDisabledKeepsTheCallerUntilItBlocks) {
    const int32_t loader = start_loader();
    const int32_t high = spawn("high", 1, 0x10);
    // The flag holds back preemption and rotation, not blocking: finish and a starvation step
    // leave the loader in place although high is better, but a delay has to give up the processor.
    k().dispatch_enabled = false;
    k().finish(call_from(return_of(0)), 1);
    expect_running(loader, kCallSite);
    k().on_starvation(call_from(return_of(0)));
    expect_running(loader, kCallSite);
    k().delay_current(call_from(return_of(1)), 10, 0);
    expect_running(high, entry_of(1));
}

TEST_F(Scheduler, SuspendedThreadsAreNeverChosen) {
    start_loader();
    const int32_t a = spawn("a", 1, 0x10);
    const int32_t b = spawn("b", 2, 0x30);
    // a is the best of the three, but while it is suspended the choice falls on b, whose 0x30 is
    // the worst, as soon as the loader waits.
    thread(a).suspended = true;
    k().delay_current(call_from(return_of(0)), 10, 0);
    expect_running(b, entry_of(2));
}

TEST_F(Scheduler, BlockOutsideAThreadOrInAnInterruptFails) {
    // No loader has been started, so there is no current thread to put to sleep. The error takes
    // the place of the 5 that a completed wait would return.
    k().block(call_from(return_of(0)), WaitState{}, 5);
    EXPECT_EQ(ctx().gpr[kV0], kelvane::kErrorCannotWait);
    const int32_t loader = start_loader();
    k().in_interrupt = true;
    k().delay_current(call_from(return_of(0)), 10, 5);
    EXPECT_EQ(ctx().gpr[kV0], kelvane::kErrorCannotWait);
    EXPECT_EQ(k().current_thread, loader);
    // A refused wait must not count as a block.
    EXPECT_EQ(k().block_count, 0u);
}

TEST_F(Scheduler, TimeoutsEndWaitsWithTheTimeLeftRule) {
    struct Case {
        uint32_t timeout;
        bool signalled_at_500;
        uint32_t v0;
        uint32_t word;
        uint64_t clock;
    };
    const Case cases[] = {
        // A zero timeout ends in the same schedule pass.
        {0, false, kelvane::kErrorWaitTimeout, 0, 0},
        {2000, false, kelvane::kErrorWaitTimeout, 0, 2000},
        {2000, true, 0, 1500, 500},
    };
    constexpr uint32_t kTimeoutWord = 0x08A80000;
    for (const Case& c : cases) {
        // Adding the flag gives the traces 0, 2000 and 2001, which tells the two 2000 us cases
        // apart.
        SCOPED_TRACE(c.timeout + c.signalled_at_500);
        // Runs again for each case because the expected clocks count from zero.
        SetUp();
        const int32_t loader = start_loader();
        r().memory.store32(kTimeoutWord, c.timeout);
        if (c.signalled_at_500) {
            // A second thread that wakes the first once 500 us have passed.
            spawn("signaller", 1, 0x30);
        }
        wait_on_semaphore(900, return_of(0), kTimeoutWord);
        if (c.signalled_at_500) {
            // The signaller gets to run because the loader is blocked. When its sleep ends the
            // clock is at 500.
            k().delay_current(call_from(return_of(1)), 500, 0);
            k().semaphores[900].count = 1;
            // The release makes the loader runnable, but the switch comes at the finish below,
            // where 0x20 beats the signaller's 0x30.
            k().release_semaphore_waiters(900);
            k().finish(call_from(return_of(2)), 0);
        }
        expect_running(loader, return_of(0));
        EXPECT_EQ(ctx().gpr[kV0], c.v0);
        // The timeout word in guest memory is written back: 0 after a timeout, the unused time
        // after a wait that was served, here 2000 - 500 = 1500.
        EXPECT_EQ(r().memory.load32(kTimeoutWord), c.word);
        EXPECT_EQ(k().clock_us, c.clock);
        // A waiter that timed out must leave the queue as well, or a later signal could be spent
        // on it.
        EXPECT_TRUE(k().semaphores[900].waiters.empty());
    }
}

TEST_F(Scheduler, ZeroDelayWaitsOneMicrosecond) {
    const int32_t loader = start_loader();
    // A delay of 0 is not a plain return: it blocks once and the clock moves to 1 before the
    // loader gets its value.
    k().delay_current(call_from(return_of(0)), 0, 0x1234);
    expect_running(loader, return_of(0));
    EXPECT_EQ(ctx().gpr[kV0], 0x1234u);
    EXPECT_EQ(k().clock_us, 1u);
    EXPECT_EQ(k().block_count, 1u);
}

TEST_F(Scheduler, HostWaits) {
    const int32_t loader = start_loader();
    std::vector<bool> asked;

    // A zero timeout never blocks: the last poll's value, or the timeout code.
    struct Case {
        std::optional<uint32_t> answer;
        uint32_t v0;
    };
    // Both polls decline the first ask. On the ask with timed_out set, nullopt turns into the
    // timeout code, while 9 becomes the result.
    for (const Case& c : {Case{std::nullopt, kelvane::kErrorWaitTimeout}, Case{9, 9}}) {
        asked.clear();
        k().wait_host(call_from(return_of(0)), 0,
                      [&](bool timed_out) -> std::optional<uint32_t> {
                          asked.push_back(timed_out);
                          return timed_out ? c.answer : std::nullopt;
                      },
                      false);
        EXPECT_EQ(ctx().gpr[kV0], c.v0);
        EXPECT_EQ(asked, (std::vector<bool>{false, true}));
        EXPECT_EQ(k().block_count, 0u);
    }

    // Without a timeout the poll is asked every millisecond of virtual time.
    asked.clear();
    k().wait_host(call_from(return_of(1)), std::nullopt,
                  [&](bool timed_out) -> std::optional<uint32_t> {
                      asked.push_back(timed_out);
                      return asked.size() == 4 ? std::optional<uint32_t>(0x42) : std::nullopt;
                  },
                  false);
    expect_running(loader, return_of(1));
    EXPECT_EQ(ctx().gpr[kV0], 0x42u);
    EXPECT_EQ(asked.size(), 4u);
    // Four asks fit into 2000 us, so an ask does not always cost a millisecond.
    EXPECT_EQ(k().clock_us, 2000u);
    // The poll captures locals of this test by reference, so a finished wait must not hold on to
    // it.
    EXPECT_FALSE(thread(loader).wait.poll);

    // A 5000 us timeout whose condition never holds.
    asked.clear();
    k().wait_host(call_from(return_of(2)), 5000,
                  [&](bool timed_out) -> std::optional<uint32_t> {
                      asked.push_back(timed_out);
                      return std::nullopt;
                  },
                  false);
    expect_running(loader, return_of(2));
    EXPECT_EQ(ctx().gpr[kV0], kelvane::kErrorWaitTimeout);
    // The 2000 us of the previous wait plus the full 5000 of this one.
    EXPECT_EQ(k().clock_us, 7000u);
    EXPECT_EQ(asked, (std::vector<bool>{false, false, false, false, false, false, true}));
}

TEST_F(Scheduler, DeadlockStopsTheRuntimeWithTheThreadListing) {
    const int32_t loader = start_loader();
    const int32_t a = spawn("a", 1, 0x30);
    // Created but not started, so it cannot break the deadlock, and the listing shows it without a
    // wait or a resume address.
    const int32_t idle = create("idle thread", 2, 0x30);
    // Nobody signals this semaphore and neither wait on it has a timeout, so no later time could
    // wake either thread.
    k().semaphores[900] = kelvane::Semaphore{};
    wait_on_semaphore(900, return_of(0));
    expect_running(a, entry_of(1));
    wait_on_semaphore(900, return_of(1));

    EXPECT_TRUE(r().stopped());
    EXPECT_EQ(r().stop_reason(),
              "PSP scheduler deadlock: no runnable thread"
              "\n  uid=" + std::to_string(loader) +
                  " name=module_start status=waiting wait=sema object=900 resume=0x08820000"
                  "\n  uid=" + std::to_string(a) +
                  " name=a status=waiting wait=sema object=900 resume=0x08820010"
                  "\n  uid=" + std::to_string(idle) + " name=idle thread status=dormant");
    // No thread ran between the first vblank and the stop, so the idle count equals the total.
    EXPECT_EQ(k().vblank_count, 18001u);
    EXPECT_EQ(k().idle_vblanks, 18001u);
    // After the stop the live context belongs to no thread: it is parked on the idle stub under
    // the idle identity, and the current uid is 0.
    EXPECT_EQ(ctx().pc, kelvane::kIdleStub);
    EXPECT_EQ(ambrel::runtime_thread_uid(), kelvane::kIdleIdentity);
    EXPECT_STREQ(ambrel::runtime_thread_name(), "idle");
    EXPECT_EQ(k().current_thread, 0);
}

// Threads that sleep towards a time are not deadlocked, however long the
// sleep: the clock goes on to the wake-up, and the stretch is reported once.
TEST_F(Scheduler, ALongSleepIsNoDeadlock) {
    const int32_t loader = start_loader();
    // 27 hours are 97,200,000,000 us, far above the 4,294,967,295 that fit in 32 bits, so the
    // delay and its deadline must be kept in 64 bits all the way.
    constexpr uint64_t kSleep = 27ull * 3600 * 1'000'000;
    // GoogleTest allows one stderr capture at a time, so this one has to be collected before the
    // next begins.
    testing::internal::CaptureStderr();
    k().delay_current(call_from(return_of(0)), kSleep, 0x77);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r().stopped()) << r().stop_reason();
    expect_running(loader, return_of(0));
    EXPECT_EQ(ctx().gpr[kV0], 0x77u);
    EXPECT_GE(k().clock_us, kSleep);
    // The text ends before the remaining time, so the test does not depend on how that is printed.
    const std::string line = "[kernel] no thread has run for 300 s of game time; the next to wake is uid=" +
                             std::to_string(loader) + " name=module_start wait=delay, in ";
    const size_t at = printed.find(line);
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_EQ(printed.find(line, at + 1), std::string::npos) << "once";

    // A host wait is asked every millisecond: the stretch is still reported
    // once, and the wait ends at its timeout.
    testing::internal::CaptureStderr();
    // 400 s is longer than the 300 s after which the report appears, so one line is due.
    k().wait_host(call_from(return_of(2)), 400'000'000,
                  [](bool) -> std::optional<uint32_t> { return std::nullopt; }, false);
    const std::string host_printed = testing::internal::GetCapturedStderr();
    expect_running(loader, return_of(2));
    EXPECT_EQ(ctx().gpr[kV0], kelvane::kErrorWaitTimeout);
    const std::string host_line = "the next to wake is uid=" + std::to_string(loader) + " name=module_start wait=host";
    const size_t host_at = host_printed.find(host_line);
    ASSERT_NE(host_at, std::string::npos) << host_printed;
    EXPECT_EQ(host_printed.find(host_line, host_at + 1), std::string::npos) << "once";

    // A thread that never wakes beside one whose wait has no end is still a
    // deadlock once the sleeper is gone.
    k().semaphores[900] = kelvane::Semaphore{};
    wait_on_semaphore(900, return_of(1));
    EXPECT_TRUE(r().stopped());
    // With position 0, rfind can match at the very start alone, which makes this a prefix test.
    // The thread listing that follows is not compared.
    EXPECT_EQ(r().stop_reason().rfind("PSP scheduler deadlock: no runnable thread", 0), 0u) << r().stop_reason();
}

TEST_F(Scheduler, IdleStubSchedules) {
    start_loader();
    const int32_t a = spawn("a", 1, 0x30);
    ctx().pc = kelvane::kIdleStub;
    // The loader is not ready again at this point, so the scheduler takes a, although 0x30 is
    // worse than the loader's 0x20.
    k().idle_stub(ctx());
    expect_running(a, entry_of(1));
}

TEST_F(Scheduler, InterruptFromFinishReturnsOnlyToAStrictlyBetterThread) {
    struct Case {
        uint32_t made_ready;  // priority of a thread the handler makes ready; 0: none
        bool switches;
    };
    // The cases sit around the loader's 0x20: nothing made ready, an equal priority, which must
    // not switch, and 0x1F, one step better, which must.
    for (const Case& c : {Case{0, false}, Case{0x20, false}, Case{0x1F, true}}) {
        SCOPED_TRACE(c.made_ready);
        SetUp();
        const int32_t loader = start_loader();
        std::vector<uint32_t> results;
        InterruptCall call;
        call.handler = 0x08830000;
        for (uint32_t i = 0; i < 8; ++i) {
            call.args[i] = 0x100 + i;
        }
        // Eight arguments are filled in but six are declared, so the seventh, 0x106, must not
        // reach its register.
        call.arg_count = 6;
        call.continuation = [&](uint32_t result) { results.push_back(result); };
        k().queue_interrupt(call);
        ctx().gpr[16] = 0x16;
        // Marks a register that the handler must find cleared and the loader must get back
        // unchanged.
        ctx().gpr[kT0 + 3] = 0xBEEF;

        k().finish(call_from(return_of(0)), 0x99);
        // The handler runs on the interrupt stack from the template context.
        EXPECT_TRUE(k().in_interrupt);
        EXPECT_EQ(ctx().pc, 0x08830000u);
        EXPECT_EQ(ctx().gpr[kSp], 0x081FFFC0u);
        EXPECT_EQ(ctx().gpr[kRa], kelvane::kInterruptReturnStub);
        EXPECT_EQ(ctx().gpr[kGpReg], kGp);
        for (uint32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(ctx().gpr[kA0 + i], 0x100 + i);
        }
        EXPECT_EQ(ctx().gpr[kT0 + 2], 0u);
        EXPECT_EQ(ctx().gpr[kT0 + 3], 0u);
        EXPECT_EQ(ctx().gpr[16], 0u);
        EXPECT_EQ(ambrel::runtime_thread_uid(), kelvane::kInterruptIdentity);
        // The runtime has the interrupt's identity, but the kernel still names the loader as
        // current, because it was interrupted and not switched out.
        EXPECT_EQ(k().current_thread, loader);

        // Calls made by the handler return values but never switch or wait.
        int32_t other = 0;
        if (c.made_ready != 0) {
            other = spawn("other", 1, c.made_ready);
        }
        // finish writes v0 into the handler's live context and leaves it there, even if a better
        // thread has just become ready. The thread change is put off until the handler returns.
        k().finish(call_from(0x08830010), 3);
        EXPECT_EQ(ctx().gpr[kV0], 3u);
        k().delay_current(call_from(0x08830020), 10, 0);
        EXPECT_EQ(ctx().gpr[kV0], kelvane::kErrorCannotWait);
        EXPECT_EQ(ctx().pc, kCallSite);

        // The handler's v0 goes to the continuation and not to the interrupted thread, whose own
        // result is still 0x99.
        ctx().gpr[kV0] = 0x5A;
        ctx().pc = kelvane::kInterruptReturnStub;
        k().interrupt_return_stub(ctx());
        EXPECT_FALSE(k().in_interrupt);
        EXPECT_EQ(results, std::vector<uint32_t>{0x5A});
        if (c.switches) {
            expect_running(other, entry_of(1));
            EXPECT_EQ(thread(loader).status, ThreadStatus::ready);
            // The loader is switched out after the handler has ended, so its saved context must be
            // the one from before the interrupt and not the handler's registers.
            EXPECT_EQ(thread(loader).context.pc, return_of(0));
            EXPECT_EQ(thread(loader).context.gpr[kV0], 0x99u);
            EXPECT_EQ(thread(loader).context.gpr[16], 0x16u);
        } else {
            expect_running(loader, return_of(0));
            EXPECT_EQ(ctx().gpr[kV0], 0x99u);
            EXPECT_EQ(ctx().gpr[16], 0x16u);
            EXPECT_EQ(ctx().gpr[kT0 + 3], 0xBEEFu);
        }
    }
}

TEST_F(Scheduler, InterruptsQueuedTogetherRunBackToBack) {
    const int32_t loader = start_loader();
    std::vector<uint32_t> order;
    for (uint32_t handler : {0x08830000u, 0x08830100u}) {
        InterruptCall call;
        call.handler = handler;
        // handler is copied because it changes with the loop. Adding the result shows which return
        // value reached which continuation, as in 0x08830100 + 2 = 0x08830102.
        call.continuation = [&order, handler](uint32_t result) { order.push_back(handler + result); };
        k().queue_interrupt(call);
    }
    ctx().pc = 0x08810040;
    k().on_starvation(ctx());
    EXPECT_EQ(ctx().pc, 0x08830000u);
    ctx().gpr[kV0] = 1;
    // The first return leads straight into the second handler: in_interrupt stays set and no
    // thread runs in between.
    k().interrupt_return_stub(ctx());
    EXPECT_EQ(ctx().pc, 0x08830100u);
    EXPECT_TRUE(k().in_interrupt);
    ctx().gpr[kV0] = 2;
    k().interrupt_return_stub(ctx());
    EXPECT_EQ(order, (std::vector<uint32_t>{0x08830001, 0x08830102}));
    // A starvation step saves the whole context: the thread resumes at its pc.
    expect_running(loader, 0x08810040);
}

TEST_F(Scheduler, InterruptStartedBySchedulerEndsInTheScheduler) {
    const int32_t loader = start_loader();
    k().delay_current(call_from(return_of(0)), 20000, 7);
    // The first vblank's sub-interrupt runs while no thread can.
    EXPECT_EQ(k().current_thread, loader);
    // The handler receives its slot number, 2, in a0 and the stored 0x1234 in a1.
    k().sub_interrupts[30][2] = kelvane::SubInterruptHandler{0x08830000, 0x1234, true};
    k().delay_current(call_from(return_of(1)), 20000, 8);
    ASSERT_TRUE(k().in_interrupt);
    EXPECT_TRUE(k().interrupt_from_scheduler);
    // Unlike an interrupt taken in finish, this one has no current thread, because the loader is
    // already waiting when the handler starts.
    EXPECT_EQ(k().current_thread, 0);
    EXPECT_EQ(ctx().pc, 0x08830000u);
    EXPECT_EQ(ctx().gpr[kA0], 2u);
    EXPECT_EQ(ctx().gpr[kA1], 0x1234u);
    EXPECT_EQ(ctx().gpr[kSp], 0x081FFFC0u);
    // This return goes back to scheduling, which lets the rest of the delay pass: the loader wakes
    // at 20000 + 20000 = 40000.
    k().interrupt_return_stub(ctx());
    EXPECT_FALSE(k().interrupt_from_scheduler);
    expect_running(loader, return_of(1));
    EXPECT_EQ(ctx().gpr[kV0], 8u);
    EXPECT_EQ(k().clock_us, 40000u);
}

TEST_F(Scheduler, GuestCallsReturnThroughTheirContinuations) {
    const int32_t loader = start_loader();
    const std::array<uint32_t, 8> args = {1, 2, 3, 4, 5, 6, 7, 8};
    // Marks t0, the fifth argument register: the first call passes four arguments and must leave
    // 0x70 there, the chained one passes five and must overwrite it.
    ctx().gpr[kT0] = 0x70;
    ctx().gpr[kSp] = 0x09000000;
    std::vector<uint32_t> seen;
    // call_guest points the live context at the guest function and returns. The continuation gets
    // the function's v0 later, when guest_call_return_stub is called.
    k().call_guest(call_from(return_of(0)), 0x08840000, args,
                   [&](ambrel::AllegrexContext& c, uint32_t result) {
                       seen.push_back(result);
                       // A chained call keeps the first return address.
                       k().call_guest(c, 0x08840100, args,
                                      [&](ambrel::AllegrexContext& c2, uint32_t second) {
                                          seen.push_back(second);
                                          k().finish(c2, 5);
                                      },
                                      5);
                   },
                   4);
    EXPECT_EQ(ctx().pc, 0x08840000u);
    EXPECT_EQ(ctx().gpr[kRa], kelvane::kGuestCallReturnStub);
    EXPECT_EQ(ctx().gpr[kA3], 4u);
    EXPECT_EQ(ctx().gpr[kT0], 0x70u);
    EXPECT_EQ(ctx().gpr[kSp], 0x09000000u);

    ctx().gpr[kV0] = 11;
    k().guest_call_return_stub(ctx());
    EXPECT_EQ(ctx().pc, 0x08840100u);
    EXPECT_EQ(ctx().gpr[kT0], 5u);
    ctx().gpr[kV0] = 12;
    k().guest_call_return_stub(ctx());
    EXPECT_EQ(seen, (std::vector<uint32_t>{11, 12}));
    expect_running(loader, return_of(0));
    // The caller sees the 5 given to finish by the last continuation, not the 11 or 12 that the
    // guest functions returned.
    EXPECT_EQ(ctx().gpr[kV0], 5u);
    EXPECT_TRUE(k().guest_calls.empty());

    // No call is recorded any more, so there is no continuation to run and the runtime stops.
    k().guest_call_return_stub(ctx());
    EXPECT_EQ(r().stop_reason(), "guest call returned in a thread that made none");
}

TEST_F(Scheduler, Finish64SplitsTheResult) {
    start_loader();
    // The low word goes to v0 and the high word to v1, so this value gives 2 and 1.
    k().finish64(call_from(return_of(0)), 0x0000000100000002ull);
    EXPECT_EQ(ctx().gpr[kV0], 2u);
    EXPECT_EQ(ctx().gpr[kV1], 1u);
}

TEST_F(Scheduler, DescribesThreads) {
    const int32_t loader = start_loader();
    const int32_t flag_waiter = spawn("flags", 1, 0x30);
    const int32_t sema_waiter = spawn("sema", 2, 0x31);
    const int32_t dormant = create("dormant", 3, 0x12);
    k().event_flags[700].pattern = 0x10;
    k().semaphores[800].count = -2;
    k().semaphores[800].name = "gate";

    Thread& f = thread(flag_waiter);
    f.status = ThreadStatus::waiting;
    f.wait.kind = WaitKind::eventflag;
    f.wait.object = 700;
    f.wait.value = 0x3;
    f.wait.mode = 0x21;
    Thread& s = thread(sema_waiter);
    s.status = ThreadStatus::waiting;
    s.wait.kind = WaitKind::sema;
    s.wait.object = 800;
    s.wait.value = 2;
    // Times are cut to whole milliseconds, not rounded: 1234567 us prints as 1234ms, and the
    // clock's 2999 us as 2 ms.
    s.wait.deadline = 1234567;
    s.wait.has_deadline = true;
    s.context.pc = 0x08812340;
    // The listing takes even the running thread's pc from its saved context, so that is the one
    // set here.
    thread(loader).context.pc = 0x08804000;
    k().clock_us = 2999;
    k().vblank_count = 3;

    EXPECT_EQ(k().describe_threads(),
              "threads (virtual time 2 ms, vblanks 3):"
              "\n  uid=" + std::to_string(loader) + " module_start prio=0x00000020 running pc=0x08804000" +
                  "\n  uid=" + std::to_string(flag_waiter) +
                  " flags prio=0x00000030 waiting wait=eventflag object=700 bits=0x00000003"
                  " mode=0x00000021 pattern=0x00000010 pc=0x08810100" +
                  "\n  uid=" + std::to_string(sema_waiter) +
                  " sema prio=0x00000031 waiting wait=sema object=800 want=2 count=-2 name=gate"
                  " deadline=1234ms pc=0x08812340" +
                  "\n  uid=" + std::to_string(dormant) + " dormant prio=0x00000012 dormant");

    // A wait may name an object that is gone. The listing must then drop the parts looked up in
    // it, pattern, count and name, and keep what the wait itself holds.
    k().event_flags.clear();
    k().semaphores.clear();
    const std::string gone = k().describe_threads();
    EXPECT_NE(gone.find("mode=0x00000021 pc="), std::string::npos);
    EXPECT_NE(gone.find("want=2 deadline=1234ms"), std::string::npos);
}

}  // namespace
}  // namespace kernel_test
