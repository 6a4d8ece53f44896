// The thread handlers as a game reaches them: a guest program drives them
// through its imports under the dispatch loop, direct calls on a prepared
// context cover the cases around other objects' waits, and the thread
// manager's whole registration is checked against its table.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "handler_test_support.h"
#include "tests/guest/programs/thread_handlers.h"

namespace kernel_test {
namespace {

using kelvane::HleRegistrar;
using kelvane::Thread;
using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitState;

// Checks the handlers by three routes: results a guest program leaves in memory under named
// symbols, single calls made after threads have been spawned and put to wait, and runs of the
// registration against a NID table with one name changed. The first two share one kernel and one
// live context, so after a call that switches threads the live registers belong to the new thread,
// and the caller's result has to be read from its saved context. The registration tests have their
// own fixture, which replaces the global kernel before and after each test. They compare row
// positions, so the order of the table is part of what they check.
constexpr const char* kTmu = "ThreadManForUser";
constexpr const char* kKl = "Kernel_Library";

class ThreadHandlers : public HandlerTest {
protected:
    void register_groups(HleRegistrar& groups) override { kelvane::register_time(groups); }

    // An HLE call of a thread-manager function that returns to `ret`.
    void call(const char* name, uint32_t ret, std::initializer_list<uint32_t> args = {}) {
        // The arguments go into consecutive registers from a0 in list order. Nothing is returned
        // here because the handler may switch threads, after which v0 in the live context is no
        // longer this caller's result.
        ambrel::AllegrexContext& c = call_from(ret);
        uint32_t reg = kA0;
        for (const uint32_t arg : args) {
            c.gpr[reg++] = arg;
        }
        r().invoke_import(kTmu, nid_of(kTmu, name), c);
    }

    // The result of a call that did not switch threads.
    uint32_t result_of(const char* name, std::initializer_list<uint32_t> args = {}) {
        // The number 99 keeps this return address apart from the small ones the tests pass to
        // call() and later compare with the pc. Reading v0 from the live context is right only
        // while the calling thread still runs, so a call that may block or wake a better thread
        // has to go through call() instead.
        call(name, return_of(99), args);
        return ctx().gpr[kV0];
    }
};

// Runs a guest program whose thread-manager imports reach the real handlers.
class ThreadHandlersOnGuestCode : public ThreadHandlers {
protected:
    uint32_t load(uint32_t address) { return r().memory.load32(address); }
    std::string text_at(uint32_t address, uint32_t size) {
        // The string is built from the whole range and not up to the first zero, so comparisons
        // also cover the padding after a name.
        const std::vector<uint8_t> values = bytes(address, size);
        return {values.begin(), values.end()};
    }
};

TEST_F(ThreadHandlersOnGuestCode, GameSeesTheResultsOfEveryThreadCall) {
    run_program("thread_handlers");
    // The main thread is taken as the first entry of the kernel's thread map. Both GetThreadId
    // results in the table below must equal this key.
    const int32_t loader = k().threads.begin()->first;
    const auto result = [&](int index) { return word("results", static_cast<uint32_t>(index)); };

    struct Case {
        int index;
        uint32_t expected;
    };
    // Statuses are bits: 2 is ready, 4 waiting and 8 suspended, so a suspended waiter reads 4 | 8
    // = 12 and keeps its waiting state. Stack sizes round up to a multiple of 256: 512 stays as it
    // is, while 513 becomes 3 * 256 = 768. A wait that times out answers 0x800201A8 and leaves 0
    // in its timeout word.
    const Case cases[] = {
        {R_TMU_ID, static_cast<uint32_t>(loader)},
        {R_KL_ID, static_cast<uint32_t>(loader)},
        {R_PRIORITY, 0x20},
        {R_CREATE_PRIORITY_0, 0x80020193},
        {R_CREATE_PRIORITY_128, 0x80020193},
        {R_CREATE_STACK_511, 0x80020194},
        {R_CREATE_ENTRY_UNALIGNED, 0x80020192},
        {R_STACK_512, 512},
        {R_STACK_513, 768},
        {R_EXIT_STATUS_FRESH, 0},
        {R_EXIT_STATUS_READY, 0x800201A4},
        {R_TERMINATE, 0},
        {R_EXIT_STATUS_TERMINATED, 0x800201AC},
        {R_DELETE_SELF, 0x800201A4},
        {R_TERMINATE_SELF, 0x80020197},
        {R_WAIT_SELF, 0x80020197},
        {R_WAIT_UNKNOWN, 0x80020198},
        {R_WAIT_EXITED, 7},
        {R_WAIT_ZERO_TIMEOUT, 0x800201A8},
        {R_WAIT_ZERO_TIMEOUT_WORD, 0},
        {R_WAIT_TIMED, 0x800201A8},
        {R_WAIT_TIMED_WORD, 0},
        {R_WAIT_EXIT_DELETED, 0},
        {R_REFER_DELETED, 0x80020198},
        {R_WAIT_ENDED, 9},
        {R_WAKE_FIRST, 0},
        {R_WAKE_SECOND, 0},
        // Two counted wake-ups let two sleeps return at once; the third waits.
        {R_SLEEPS_BEFORE, 2},
        {R_SLEEPER_STATUS, 4},
        {R_SLEEPER_WAIT_TYPE, 1},
        {R_SLEEPER_WAKEUPS, 0},
        {R_SLEEPS_AFTER, 3},
        {R_WAKE_UNKNOWN, 0x80020198},
        {R_RELEASE, 0},
        {R_NAP_RESULT, 0x800201AA},
        {R_RELEASE_NOT_WAITING, 0x800201A6},
        {R_RELEASE_UNKNOWN, 0x80020198},
        {R_SUSPEND_ZERO, 0x80020197},
        {R_SUSPEND_SELF, 0x80020197},
        {R_SUSPEND_DORMANT, 0x800201A2},
        {R_SUSPEND, 0},
        {R_SUSPEND_TWICE, 0x800201A3},
        {R_SUSPENDED_WAITING_STATUS, 4 | 8},
        {R_SUSPENDED_READY_STATUS, 2 | 8},
        {R_RESUME, 0},
        {R_RESUME_NOT_SUSPENDED, 0x800201A5},
        {R_REFER_SIZE_0, 0},
        {R_REFER_SIZE_40, 0},
        {R_REFER_SIZE_200, 0},
        {R_REFER_NO_RECORD, 0},
        {R_DISPATCH_FIRST, 1},
        {R_DISPATCH_SECOND, 0},
        {R_DISPATCH_RESUME, 0},
        {R_ATTR_SET, 0},
        {R_ATTR_SET_READ, 0x80000010},
        {R_ATTR_CLEAR, 0},
        {R_ATTR_CLEAR_READ, 0},
        {R_CHANGE_PRIORITY, 0},
        {R_CHANGED_PRIORITY, 0x18},
        {R_CHANGE_PRIORITY_DORMANT, 0x800201A2},
        {R_CHANGE_PRIORITY_129, 0x80020193},
        {R_CHECK_CALLBACK, 0},
        {R_DELAY_CB, 0},
        {R_SLEEP_CB_WAKEUPS, 1},
        {R_SLEEP_CB, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(result(c.index), c.expected) << "result " << c.index;
    }
    // This is only a lower bound: a timed wait may last longer than its timeout but must not end
    // before it.
    EXPECT_GE(result(R_WAIT_TIMED_ELAPSED), 5000u);
    // Released at once, long before its second of delay.
    EXPECT_LT(result(R_NAP_ELAPSED), 1000u);

    // A woken thread that is suspended does not run; resuming it, or
    // enabling dispatch again, hands it the processor at once.
    EXPECT_EQ(trace(), (std::vector<uint32_t>{S_QUICK_RAN, S_MAIN_AFTER_QUICK, S_SUSPENDED_WOKEN,
                                            S_SUSPENDED_RAN, S_MAIN_AFTER_RESUME,
                                            S_DISPATCH_OFF_STARTED, S_EAGER_RAN,
                                            S_MAIN_AFTER_DISPATCH_ON}));

    // The expected filler for bytes the handler must not write. It is 4 bytes shorter than the
    // buffer because the record's first word holds the size the caller passed in.
    const std::string untouched(INFO_BUFFER_SIZE - 4, '\xAA');
    const uint32_t size_0 = symbols.address("info_size_0");
    EXPECT_EQ(load(size_0), 0u);
    EXPECT_EQ(text_at(size_0 + 4, INFO_BUFFER_SIZE - 4), untouched);

    // A size of 40 covers the size word, the 32-byte name and the word at offset 36: 4 + 32 + 4 =
    // 40. The name has 12 letters and is padded with 20 zeros, and from offset 40 on the filler
    // must survive.
    const uint32_t size_40 = symbols.address("info_size_40");
    EXPECT_EQ(load(size_40), 40u);
    EXPECT_EQ(text_at(size_40 + 4, 32), std::string("module_start") + std::string(20, '\0'));
    EXPECT_EQ(load(size_40 + 36), 0u);
    EXPECT_EQ(text_at(size_40 + 40, INFO_BUFFER_SIZE - 40),
              untouched.substr(0, INFO_BUFFER_SIZE - 40));

    // Asking for more than the record holds must not write past its end. The last field is at
    // offset 100, so 104 bytes are written and the rest keeps its filler, while the size word
    // still reads the 200 that was passed.
    const uint32_t size_200 = symbols.address("info_size_200");
    const Thread& main_thread = thread(loader);
    struct Field {
        uint32_t offset;
        uint32_t expected;
    };
    const Field fields[] = {
        {0, 200},
        {40, 1},  // the caller itself
        {44, main_thread.entry},
        {48, main_thread.stack_base},
        {52, kelvane::kLoaderStackSize},
        {56, main_thread.gp},
        {60, 0x20},
        {64, 0x20},
        {68, 0},
        {72, 0},
        {76, 0},
        {80, 0},
        {84, 0},
        {88, 0},
        {92, 0},
        {96, 0},
        {100, 0},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(load(size_200 + f.offset), f.expected) << "offset " << f.offset;
    }
    EXPECT_EQ(text_at(size_200 + 104, INFO_BUFFER_SIZE - 104),
              untouched.substr(0, INFO_BUFFER_SIZE - 104));

    // The name is kept to 32 bytes; the record shows 31 and a zero.
    const std::string long_name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // The name given has 40 characters. The kernel keeps the first 32, which end in '5'; the
    // record has 32 bytes too but spends the last on the terminator, so there the name ends in
    // '4'.
    EXPECT_EQ(thread(static_cast<int32_t>(result(R_LONG_NAME_UID))).name, long_name.substr(0, 32));
    EXPECT_EQ(text_at(symbols.address("info_long_name") + 4, 32), long_name.substr(0, 31) + '\0');
}

TEST_F(ThreadHandlers, WakingAThreadThatWaitsForAnotherObjectOnlyCountsTheWakeup) {
    const int32_t loader = start_loader();
    // A lower number is a better priority. At 0x30 the waiter gets the processor only once the
    // loader blocks, which is why the loader delays itself next.
    const int32_t waiter = spawn("waiter", 1, 0x30);
    k().delay_current(call_from(return_of(0)), 1000, 0);
    ASSERT_EQ(k().current_thread, waiter);
    // Nothing else can run, so the clock jumps to the end of the delay.
    wait_on_semaphore(900, return_of(1));
    ASSERT_EQ(k().current_thread, loader);

    EXPECT_EQ(result_of("sceKernelWakeupThread", {static_cast<uint32_t>(waiter)}), 0u);
    EXPECT_EQ(thread(waiter).status, ThreadStatus::waiting);
    // The wake-up must not end the semaphore wait. It is added to the thread's count, where a
    // later sleep can use it up.
    EXPECT_EQ(thread(waiter).wait.kind, WaitKind::sema);
    EXPECT_EQ(thread(waiter).wakeup_count, 1);
}

TEST_F(ThreadHandlers, ReleasedWaiterLeavesTheSemaphoreQueueForGood) {
    const int32_t loader = start_loader();
    const int32_t waiter = spawn("waiter", 1, 0x10);
    // Spawning the better thread did not switch to it; finishing a call from the loader does. The
    // loader stays ready and can make the release call later.
    k().finish(call_from(return_of(0)), 0);
    ASSERT_EQ(k().current_thread, waiter);
    constexpr uint32_t kTimeout = 0x08A10000;
    r().memory.store32(kTimeout, 5000);
    wait_on_semaphore(900, return_of(1), kTimeout);
    ASSERT_EQ(k().current_thread, loader);
    // Moves the clock by hand so that part of the timeout is used up. The release must then write
    // back what is left: 5000 - 1200 = 3800.
    k().clock_us += 1200;

    call("sceKernelReleaseWaitThread", return_of(2), {static_cast<uint32_t>(waiter)});
    // The released thread is better and runs at once; the caller got 0.
    EXPECT_EQ(k().current_thread, waiter);
    EXPECT_EQ(ctx().pc, return_of(1));
    EXPECT_EQ(ctx().gpr[kV0], 0x800201AAu);
    // The two results end up in different places: the released thread's error is in the live v0,
    // and the 0 for the thread that called the release is in its saved context.
    EXPECT_EQ(thread(loader).context.gpr[kV0], 0u);
    EXPECT_EQ(r().memory.load32(kTimeout), 3800u);
    EXPECT_TRUE(k().semaphores[900].waiters.empty());

    // Waiting on another semaphore now, the thread is not handed the first one.
    wait_on_semaphore(901, return_of(3));
    // Gives the first semaphore a unit and offers it to its queue. If the released thread were
    // still queued there, the count would drop to 0 and the thread would be pulled out of its wait
    // on 901; a count that stays 1 shows that no entry was left behind.
    k().semaphores[900].count = 1;
    k().release_semaphore_waiters(900);
    EXPECT_EQ(k().semaphores[900].count, 1);
    EXPECT_EQ(thread(waiter).status, ThreadStatus::waiting);
    EXPECT_EQ(thread(waiter).wait.object, 901);
}

TEST_F(ThreadHandlers, InformationRecordNamesTheWaitAndItsObject) {
    const int32_t loader = start_loader();
    // The target is created but never started, so the test can write its status and wait fields
    // directly without the scheduler acting on them.
    const int32_t target = create("target", 1, 0x30);
    struct Case {
        WaitKind kind;
        int32_t object;
        bool suspended;
        uint32_t status;
        uint32_t wait_type;
        uint32_t wait_object;
    };
    // Each row gives the wait to set up and then the three words the record should show. The
    // sleeping row is also suspended, so its status is 4 | 8 = 12 while its wait type is still 1.
    const Case cases[] = {
        {WaitKind::delay, 0, false, 4, 2, 0},
        {WaitKind::sleep, 0, true, 4 | 8, 1, 0},
        {WaitKind::sema, 301, false, 4, 3, 301},
        {WaitKind::eventflag, 302, false, 4, 4, 302},
        {WaitKind::mutex, 303, false, 4, 12, 303},
        {WaitKind::mailbox, 304, false, 4, 5, 304},
        {WaitKind::thread_end, 305, false, 4, 9, 305},
        // A vblank wait keeps a count, not a UID, in its object.
        {WaitKind::vblank, 3, false, 4, 0, 0},
        {WaitKind::host, 0, false, 4, 0, 0},
    };
    constexpr uint32_t kRecord = 0x08A20000;
    for (const Case& c : cases) {
        Thread& t = thread(target);
        t.status = ThreadStatus::waiting;
        // Starts each case from an empty wait, so that nothing set for the previous kind carries
        // over into the next record.
        t.wait = WaitState{};
        t.wait.kind = c.kind;
        t.wait.object = c.object;
        t.suspended = c.suspended;
        // The same count is used for every kind because the record shows pending wake-ups whatever
        // the thread waits for.
        t.wakeup_count = 2;
        // The size asks for the full 104-byte record. A smaller one, such as 40, would leave out
        // the fields from offset 40 on that are checked below.
        r().memory.store32(kRecord, 104);
        EXPECT_EQ(result_of("sceKernelReferThreadStatus", {static_cast<uint32_t>(target), kRecord}),
                  0u);
        const char* kind = kelvane::wait_kind_name(c.kind);
        EXPECT_EQ(r().memory.load32(kRecord + 40), c.status) << kind;
        EXPECT_EQ(r().memory.load32(kRecord + 68), c.wait_type) << kind;
        EXPECT_EQ(r().memory.load32(kRecord + 72), c.wait_object) << kind;
        EXPECT_EQ(r().memory.load32(kRecord + 76), 2u) << kind;
    }

    // Not waiting: no wait type and no object, whatever the record kept.
    thread(target).status = ThreadStatus::dormant;
    thread(target).suspended = false;
    r().memory.store32(kRecord, 104);
    result_of("sceKernelReferThreadStatus", {static_cast<uint32_t>(target), kRecord});
    // 16 is the dormant status. The suspended flag was cleared first, since it would add its own
    // bit of 8.
    EXPECT_EQ(r().memory.load32(kRecord + 40), 16u);
    EXPECT_EQ(r().memory.load32(kRecord + 68), 0u);
    EXPECT_EQ(r().memory.load32(kRecord + 72), 0u);
    EXPECT_EQ(k().current_thread, loader);
}

TEST_F(ThreadHandlers, TerminatedAndDeletedTargetEndsItsWaitersWithZero) {
    const int32_t loader = start_loader();
    const int32_t target = spawn("target", 1, 0x30);
    constexpr uint32_t kTimeout = 0x08A10000;
    // The timeout is long so that the target's end, and not the clock, finishes this wait. A
    // timeout would give an error instead of the 0 expected at the end.
    r().memory.store32(kTimeout, 100000);
    call("sceKernelWaitThreadEndCB", return_of(0), {static_cast<uint32_t>(target), kTimeout});
    ASSERT_EQ(k().current_thread, target);
    EXPECT_EQ(thread(loader).status, ThreadStatus::waiting);
    // The callback form of this wait is held as a host wait and not as a thread_end wait, so code
    // that looks for waiters by kind will not find it under thread_end.
    EXPECT_EQ(thread(loader).wait.kind, WaitKind::host);

    // A thread cannot end itself this way; an interrupt handler cannot either.
    EXPECT_EQ(result_of("sceKernelTerminateDeleteThread", {static_cast<uint32_t>(target)}),
              0x80020197u);
    // The flag is set by hand to imitate a handler's context and cleared right after. If it stayed
    // set, the calls that follow would also count as coming from an interrupt.
    k().in_interrupt = true;
    EXPECT_EQ(result_of("sceKernelExitThread", {3}), 0x800201A7u);
    k().in_interrupt = false;
    EXPECT_EQ(thread(target).status, ThreadStatus::running);

    // At 0x10 the killer is better than the target, so finishing the target's call hands it the
    // processor. The target is then no longer the caller and may be ended.
    const int32_t killer = spawn("killer", 2, 0x10);
    k().finish(call_from(return_of(1)), 0);
    ASSERT_EQ(k().current_thread, killer);
    EXPECT_EQ(result_of("sceKernelTerminateDeleteThread", {static_cast<uint32_t>(target)}), 0u);
    EXPECT_EQ(k().find_thread(target), nullptr);
    // The loader's state is checked only after the timers have been processed. By then the target
    // is gone from the kernel, so the wait has to end with 0 without a thread to read an exit
    // status from.
    k().process_timers();
    EXPECT_EQ(thread(loader).status, ThreadStatus::ready);
    // The loader, at 0x20, is worse than the running killer, so it becomes ready but does not run.
    // Its result is therefore in its saved context.
    EXPECT_EQ(thread(loader).context.gpr[kV0], 0u);
}

TEST_F(ThreadHandlers, CallbackFormsDeliverTheCallersCallbacksFirst) {
    const int32_t loader = start_loader();
    constexpr uint32_t kHandler = 0x08830000;
    // Three notified callbacks are set up directly in the kernel: 700 belongs to the caller and
    // has an entry, 701 belongs to another owner, and 702 belongs to the caller but has no entry.
    // Only the first may be delivered.
    kelvane::Callback& own = k().callbacks[700];
    own.entry = kHandler;
    own.owner = loader;
    own.notified = true;
    own.notify_count = 2;
    own.notify_argument = 0x55;
    own.common = 0x66;
    kelvane::Callback& other = k().callbacks[701];
    other.entry = kHandler + 0x100;
    other.owner = loader + 1;
    other.notified = true;
    kelvane::Callback& no_entry = k().callbacks[702];
    no_entry.owner = loader;
    no_entry.notified = true;

    // The check queues the caller's callback and its finish starts it.
    call("sceKernelCheckCallback", return_of(0));
    EXPECT_TRUE(k().in_interrupt);
    EXPECT_EQ(ctx().pc, kHandler);
    // The callback receives its notify count, the notify argument and its common value in a0 to
    // a2.
    EXPECT_EQ(ctx().gpr[kA0], 2u);
    EXPECT_EQ(ctx().gpr[kA1], 0x55u);
    EXPECT_EQ(ctx().gpr[kA2], 0x66u);
    // The check's own result, 1 for a delivered callback, was set before the callback started. It
    // is held in the interrupted context until the callback returns, because the live registers
    // now belong to the callback.
    EXPECT_EQ(k().interrupted_context.gpr[kV0], 1u);
    // Delivery resets the count to 0, while callbacks that were passed over keep their
    // notification.
    EXPECT_EQ(k().callbacks[700].notify_count, 0u);
    EXPECT_TRUE(k().callbacks[701].notified);
    EXPECT_TRUE(k().callbacks[702].notified);
    k().interrupt_return_stub(ctx());
    EXPECT_EQ(ctx().pc, return_of(0));

    // The delivered callback is no longer notified, and 702 still is but has no entry, so the
    // second check finds nothing to run and answers 0.
    EXPECT_EQ(result_of("sceKernelCheckCallback"), 0u);

    // The sleeping form delivers and then sleeps: the callback runs from the
    // scheduler while its owner waits.
    k().callbacks[700].notified = true;
    call("sceKernelSleepThreadCB", return_of(1));
    EXPECT_EQ(thread(loader).status, ThreadStatus::waiting);
    EXPECT_EQ(thread(loader).wait.kind, WaitKind::sleep);
    EXPECT_TRUE(k().in_interrupt);
    EXPECT_EQ(ctx().pc, kHandler);
}

// The 106 registrations of the thread manager, in their order.
struct Registration {
    const char* module;
    const char* name;
};
// Row order must match the order in which the registration binds, because the tests below tell
// bound rows from unbound ones by index. GetThreadId and CheckThreadStack appear twice, once under
// each module, and each pair is a row of its own.
constexpr Registration kRegistrations[] = {
    {kTmu, "sceKernelCreateThread"},
    {kTmu, "sceKernelStartThread"},
    {kTmu, "sceKernelExitThread"},
    {kTmu, "sceKernelExitDeleteThread"},
    {kTmu, "sceKernelDeleteThread"},
    {kTmu, "sceKernelTerminateThread"},
    {kTmu, "sceKernelTerminateDeleteThread"},
    {kTmu, "sceKernelGetThreadId"},
    {kKl, "sceKernelGetThreadId"},
    {kTmu, "sceKernelGetThreadCurrentPriority"},
    {kTmu, "sceKernelChangeThreadPriority"},
    {kTmu, "sceKernelChangeCurrentThreadAttr"},
    {kTmu, "sceKernelGetThreadExitStatus"},
    {kTmu, "sceKernelWaitThreadEnd"},
    {kTmu, "sceKernelWaitThreadEndCB"},
    {kTmu, "sceKernelSleepThread"},
    {kTmu, "sceKernelSleepThreadCB"},
    {kTmu, "sceKernelReleaseWaitThread"},
    {kTmu, "sceKernelWakeupThread"},
    {kTmu, "sceKernelDelayThread"},
    {kTmu, "sceKernelSuspendThread"},
    {kTmu, "sceKernelResumeThread"},
    {kTmu, "sceKernelReferThreadStatus"},
    {kTmu, "sceKernelCheckCallback"},
    {kTmu, "sceKernelDelayThreadCB"},
    {kTmu, "sceKernelSuspendDispatchThread"},
    {kTmu, "sceKernelResumeDispatchThread"},
    {kTmu, "sceKernelGetSystemTime"},
    {kTmu, "sceKernelGetSystemTimeWide"},
    {kTmu, "sceKernelGetSystemTimeLow"},
    {kTmu, "sceKernelSysClock2USec"},
    {kTmu, "sceKernelUSec2SysClockWide"},
    {kTmu, "sceKernelSysClock2USecWide"},
    {kTmu, "sceKernelCreateSema"},
    {kTmu, "sceKernelDeleteSema"},
    {kTmu, "sceKernelSignalSema"},
    {kTmu, "sceKernelWaitSema"},
    {kTmu, "sceKernelWaitSemaCB"},
    {kTmu, "sceKernelPollSema"},
    {kTmu, "sceKernelCreateEventFlag"},
    {kTmu, "sceKernelReferEventFlagStatus"},
    {kTmu, "sceKernelDeleteEventFlag"},
    {kTmu, "sceKernelSetEventFlag"},
    {kTmu, "sceKernelClearEventFlag"},
    {kTmu, "sceKernelPollEventFlag"},
    {kTmu, "sceKernelWaitEventFlag"},
    {kTmu, "sceKernelWaitEventFlagCB"},
    {kTmu, "sceKernelCreateMutex"},
    {kTmu, "sceKernelDeleteMutex"},
    {kTmu, "sceKernelLockMutex"},
    {kTmu, "sceKernelTryLockMutex"},
    {kTmu, "sceKernelUnlockMutex"},
    {kTmu, "sceKernelCreateLwMutex"},
    {kTmu, "sceKernelDeleteLwMutex"},
    {kKl, "sceKernelLockLwMutex"},
    {kKl, "sceKernelLockLwMutexCB"},
    {kKl, "sceKernelUnlockLwMutex"},
    {kTmu, "sceKernelExtendThreadStack"},
    {kTmu, "sceKernelCreateMbx"},
    {kTmu, "sceKernelDeleteMbx"},
    {kTmu, "sceKernelSendMbx"},
    {kTmu, "sceKernelPollMbx"},
    {kTmu, "sceKernelReceiveMbx"},
    {kTmu, "sceKernelReceiveMbxCB"},
    {kTmu, "sceKernelCreateVpl"},
    {kTmu, "sceKernelDeleteVpl"},
    {kTmu, "sceKernelAllocateVpl"},
    {kTmu, "sceKernelAllocateVplCB"},
    {kTmu, "sceKernelTryAllocateVpl"},
    {kTmu, "sceKernelFreeVpl"},
    {kTmu, "sceKernelCancelVpl"},
    {kTmu, "sceKernelReferVplStatus"},
    {kTmu, "sceKernelCreateFpl"},
    {kTmu, "sceKernelDeleteFpl"},
    {kTmu, "sceKernelAllocateFpl"},
    {kTmu, "sceKernelAllocateFplCB"},
    {kTmu, "sceKernelTryAllocateFpl"},
    {kTmu, "sceKernelFreeFpl"},
    {kTmu, "sceKernelCancelFpl"},
    {kTmu, "sceKernelReferFplStatus"},
    {kTmu, "sceKernelCreateMsgPipe"},
    {kTmu, "sceKernelDeleteMsgPipe"},
    {kTmu, "sceKernelSendMsgPipe"},
    {kTmu, "sceKernelSendMsgPipeCB"},
    {kTmu, "sceKernelTrySendMsgPipe"},
    {kTmu, "sceKernelReceiveMsgPipe"},
    {kTmu, "sceKernelReceiveMsgPipeCB"},
    {kTmu, "sceKernelTryReceiveMsgPipe"},
    {kTmu, "sceKernelCancelMsgPipe"},
    {kTmu, "sceKernelReferMsgPipeStatus"},
    {kTmu, "sceKernelCreateCallback"},
    {kTmu, "sceKernelDeleteCallback"},
    {kTmu, "sceKernelCreateVTimer"},
    {kTmu, "sceKernelStartVTimer"},
    {kTmu, "sceKernelSetVTimerHandlerWide"},
    {kTmu, "sceKernelGetThreadStackFreeSize"},
    {kTmu, "sceKernelReferThreadProfiler"},
    {kTmu, "sceKernelReferGlobalProfiler"},
    {kTmu, "sceKernelCheckThreadStack"},
    {kKl, "sceKernelCheckThreadStack"},
    {kKl, "sceKernelMemcpy"},
    {kKl, "sceKernelCpuSuspendIntr"},
    {kKl, "sceKernelCpuResumeIntr"},
    {kKl, "sceKernelIsCpuIntrEnable"},
    {kKl, "sceKernelCpuResumeIntrWithSync"},
    {kKl, "sceKernelMemset"},
};
// Adding or removing a row stops the build here until the count is changed, a reminder to check
// the index below as well.
static_assert(std::size(kRegistrations) == 106);
// The zero-based position of sceKernelReceiveMbx, the one row whose absence the registration
// accepts. A row inserted before it moves this index.
constexpr size_t kReceiveMbx = 62;

// A runtime that knows the built-in NIDs, the kernel installed in it.
class ThreadManagerRegistration : public testing::Test {
protected:
    void SetUp() override {
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        fresh_runtime();
    }
    void TearDown() override {
        // This runs before the runtime member is destroyed, so the global kernel is replaced while
        // the runtime it was installed in still exists.
        kelvane::kernel() = kelvane::Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
    }

    void fresh_runtime() {
        // The order matters: the old kernel goes before the runtime it was installed in is
        // replaced, and the NIDs are copied out before a test can rename one. Pacing is turned off
        // last because a new Kernel would bring its own setting back.
        kelvane::kernel() = kelvane::Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        add_builtin_nids(*runtime);
        for (const ambrel::NidSymbol& row : runtime->nids().all()) {
            nids_by_name[{row.module, row.name}] = row.nid;
        }
        kelvane::kernel().install(*runtime, kGp, kImageEnd);
        kelvane::kernel().pacing = false;
    }

    // The row's NID as the built-in table gives it, also after forget().
    uint32_t nid(const Registration& row) {
        const auto found = nids_by_name.find({row.module, row.name});
        // A pair the built-in table does not have gives 0, which the first test rejects before it
        // relies on a row.
        return found != nids_by_name.end() ? found->second : 0;
    }

    // Whether an import call of the pair finds a handler in the runtime. The
    // runtime is stopped first, so a handler that waits or exits returns at
    // once instead of scheduling.
    bool runtime_binds(const char* module, uint32_t row_nid) {
        // The probe really runs the handler, so it may change kernel state. This stop also sets a
        // known reason, which a missing import replaces with its own message.
        runtime->stop("probe");
        ambrel::AllegrexContext probe{};
        probe.gpr[kRa] = return_of(0);
        try {
            runtime->invoke_import(module, row_nid, probe);
        } catch (const std::exception&) {
            // A handler ran and failed on the empty arguments: it is bound.
        }
        // Searching backwards from position 0 can match only at the start of the text, so this
        // asks whether the reason begins with that message. Any other reason, including the
        // probe's own, counts as bound.
        return runtime->stop_reason().rfind("Missing HLE import ", 0) != 0;
    }
    bool runtime_binds(const Registration& row) { return runtime_binds(row.module, nid(row)); }

    // Gives the row's NID another name, so the registrar no longer knows it.
    void forget(const Registration& row) { runtime->nids().add(row.module, nid(row), "renamedAway"); }

    std::unique_ptr<ambrel::Runtime> runtime;
    // Keyed by module and name together, since the same function name can occur in both modules.
    std::map<std::pair<std::string, std::string>, uint32_t> nids_by_name;
};

TEST_F(ThreadManagerRegistration, BindsEveryFunctionOfTheTable) {
    // Checks first that no row is bound yet; otherwise the second loop could not show that the
    // registration did the binding.
    for (const Registration& row : kRegistrations) {
        ASSERT_NE(nid(row), 0u) << row.module << "::" << row.name;
        EXPECT_FALSE(runtime_binds(row)) << row.module << "::" << row.name;
    }
    HleRegistrar registrar(*runtime);
    kelvane::register_threadman(registrar);
    for (const Registration& row : kRegistrations) {
        EXPECT_TRUE(runtime_binds(row)) << row.module << "::" << row.name;
        // Asks the registrar as well as the runtime, because the tests that follow rely on the
        // registrar's record alone.
        EXPECT_TRUE(registrar.bound(row.module, nid(row))) << row.module << "::" << row.name;
    }
}

TEST_F(ThreadManagerRegistration, StopsAtTheFirstUnknownNameInTableOrder) {
    // Each row in turn is unknown to a fresh registrar: every row before it
    // is bound and none from it on.
    for (size_t cut = 0; cut < std::size(kRegistrations); ++cut) {
        // A missing ReceiveMbx raises no error, so it would fail the expectation below; it has a
        // test of its own.
        if (cut == kReceiveMbx) {
            continue;
        }
        const Registration& missing = kRegistrations[cut];
        forget(missing);
        // All rounds use one runtime, where handlers bound in earlier rounds remain. A new
        // registrar records only this round's bindings, which is why the check below asks it and
        // not the runtime.
        HleRegistrar registrar(*runtime);
        try {
            kelvane::register_threadman(registrar);
            ADD_FAILURE() << "no error for " << missing.name;
        } catch (const ambrel::Error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Unknown HLE function ") +
                                                     missing.module + "::" + missing.name +
                                                     " (missing from configs/nids.csv)");
        }
        // Puts the name back before the next round. Otherwise the registration would stop at this
        // earlier row again and never reach the next one.
        runtime->nids().add(missing.module, nid(missing), missing.name);
        for (size_t i = 0; i < std::size(kRegistrations); ++i) {
            const Registration& row = kRegistrations[i];
            // With the cut at row 2, rows 0 and 1 must be bound and rows 2 to 105 must not.
            // Nothing bound before the error is undone.
            EXPECT_EQ(registrar.bound(row.module, nid(row)), i < cut)
                << "cut at " << missing.name << ", row " << row.module << "::" << row.name;
        }
    }
}

TEST_F(ThreadManagerRegistration, SkipsReceiveMbxSilentlyWhenTheTableLacksIt) {
    const Registration& receive = kRegistrations[kReceiveMbx];
    // Guards the fixed index: if the table shifts, the test stops here instead of removing a
    // different function.
    ASSERT_STREQ(receive.name, "sceKernelReceiveMbx");
    forget(receive);
    HleRegistrar registrar(*runtime);
    kelvane::register_threadman(registrar);
    for (size_t i = 0; i < std::size(kRegistrations); ++i) {
        const Registration& row = kRegistrations[i];
        EXPECT_EQ(registrar.bound(row.module, nid(row)), i != kReceiveMbx)
            << row.module << "::" << row.name;
    }
    // The row after the gap answers in the runtime too, so the registration went on past the
    // missing name and did not end there.
    EXPECT_TRUE(runtime_binds(kRegistrations[kReceiveMbx + 1]));
}

}  // namespace
}  // namespace kernel_test
