/*
 * Checks a kernel's thread handling from installation to deletion, calling the kernel object k()
 * directly with r() as its runtime and ctx() as the live CPU context. Installing sets up user
 * memory. Creating a thread takes a UID and a stack block, starting it fills its saved context,
 * and exiting or terminating leaves it dormant or deletes it. Some tests write thread fields by
 * hand to reach a state, such as a wait, without the call that would lead there. UIDs and
 * addresses are compared exactly, so adding or moving a create or allocate call changes the
 * numbers expected after it.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runtime_hooks.h"
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::Thread;
using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitState;

// Empty subclasses give each group its own suite name on one shared fixture, so a test filter can
// pick a single group.
class KernelInstall : public KernelTest {};
class GuestThreads : public KernelTest {};
class ThreadStack : public KernelTest {};

TEST_F(KernelInstall, PreparesTemplateUserMemoryAndStubs) {
    const ambrel::AllegrexContext& t = k().template_context;
    EXPECT_EQ(t.vfpu_ctrl[ambrel::kVfpuPrefixS], 0xE4u);
    EXPECT_EQ(t.vfpu_ctrl[ambrel::kVfpuPrefixT], 0xE4u);
    EXPECT_EQ(t.vfpu_ctrl[ambrel::kVfpuPrefixD], 0u);
    EXPECT_EQ(t.gpr[kGpReg], kGp);
    EXPECT_EQ(t.pc, 0u);
    EXPECT_EQ(k().module_gp, kGp);
    EXPECT_EQ(k().runtime, &r());
    // The stubs lie one 4-byte instruction apart. The first address is the one the loader thread
    // later gets as its return address.
    for (uint32_t stub : {0x08800000u, 0x08800004u, 0x08800008u, 0x0880000Cu}) {
        EXPECT_TRUE(r().has_function(stub)) << ambrel::hex32(stub);
    }

    // User memory starts at the image end rounded up to 4 KiB: 0x08A00000 is already aligned and
    // stays, while 0x08A00001 and 0x08A00FFF both go to 0x08A01000.
    struct Case {
        uint32_t image_end;
        uint32_t start;
    };
    const Case cases[] = {
        {0x08A00000, 0x08A00000},
        {0x08A00001, 0x08A01000},
        {0x08A00FFF, 0x08A01000},
    };
    for (const Case& c : cases) {
        // Installing again on the same kernel has to replace the free list, not add to it;
        // leftovers from the previous pass would make the size differ from 1.
        k().install(r(), kGp, c.image_end);
        ASSERT_EQ(k().free_ranges.size(), 1u);
        EXPECT_EQ(k().free_ranges[0].address, c.start);
        EXPECT_EQ(k().free_ranges[0].size, kRamEnd - c.start);
    }
    // An image that fills RAM leaves no user memory rather than a range past its end.
    k().install(r(), kGp, kRamEnd + 0x1000);
    EXPECT_TRUE(k().free_ranges.empty());
    EXPECT_EQ(k().free_memory(), 0u);
}

TEST_F(KernelInstall, StarvationIntervalComesFromTheEnvironment) {
    // The prefix picks the base, so "0x100" is 256 and "010" is octal 8. Trailing text, a sign, an
    // empty value and a number too large for 64 bits are refused. A plain "0" is a valid value and
    // yields no starvation hook at all.
    struct Case {
        const char* value;  // null: unset
        uint64_t interval;
        bool refused;  // with a message, keeping the default
    };
    // A mistyped value must not read as 0, which would turn preemption off.
    const Case cases[] = {
        {nullptr, 20000, false}, {"0x100", 256, false}, {"300", 300, false}, {"010", 8, false},
        {"0", 0, false},         {"fast", 20000, true}, {"", 20000, true},   {"12ms", 20000, true},
        {"-5", 20000, true},     {"99999999999999999999", 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) {
            setenv("VESK_STARVATION_INTERVAL", c.value, 1);
        } else {
            unsetenv("VESK_STARVATION_INTERVAL");
        }
        // The variable is read during install, so the capture has to enclose that call. The whole
        // of stderr is compared, which also proves that accepted values print nothing.
        testing::internal::CaptureStderr();
        k().install(r(), kGp, kImageEnd);
        const std::string log = testing::internal::GetCapturedStderr();
        // Only the chosen branch is evaluated, so the null value of the unset case, which is not
        // refused, never reaches the std::string constructor.
        EXPECT_EQ(log, c.refused ? "[kernel] VESK_STARVATION_INTERVAL=\"" + std::string(c.value) +
                                       "\" is not a number of dispatch work units; the default 20000 is used\n"
                                 : std::string());
        const ambrel::RuntimeHooks& hooks = ambrel::runtime_hooks();
        if (c.interval == 0) {
            EXPECT_EQ(hooks.starvation, nullptr);
        } else {
            EXPECT_NE(hooks.starvation, nullptr);
            EXPECT_EQ(hooks.starvation_interval, c.interval);
        }
    }
    // The environment belongs to the process, so a value left here would reach every later install
    // in the same run.
    unsetenv("VESK_STARVATION_INTERVAL");
}

TEST_F(GuestThreads, UidsStartAt256AndAreNeverReused) {
    const int32_t first = create("first", 1, 0x20);
    EXPECT_EQ(first, 256);
    // The thread takes its UID before its stack block.
    ASSERT_NE(k().find_block(257), nullptr);
    EXPECT_EQ(k().find_block(257)->name, "stack:first");
    EXPECT_EQ(thread(first).stack_block, 257);

    // A refused argument takes no UID; a failed stack allocation has used one.
    EXPECT_EQ(static_cast<uint32_t>(create("bad", 1, 0)), kelvane::kErrorIllegalPriority);
    EXPECT_EQ(k().next_uid, 258);
    // The size passes the argument checks, so the thread takes UID 258 before its stack allocation
    // fails. The number stays used although no thread remains under it.
    EXPECT_EQ(static_cast<uint32_t>(create("huge", 1, 0x20, 0x7FFFFF00)), kelvane::kErrorNoMemory);
    EXPECT_EQ(k().next_uid, 259);
    EXPECT_EQ(k().find_thread(258), nullptr);

    EXPECT_EQ(k().delete_thread(first), 0);
    EXPECT_EQ(k().find_block(257), nullptr);
    // Deleting the first thread freed 256 and 257, yet the count goes on: the new thread is 259,
    // its stack block 260, and the plain block below 261.
    EXPECT_EQ(create("second", 2, 0x20), 259);
    EXPECT_EQ(k().allocate_block("block", 0, 16, 0), 261);
}

TEST_F(GuestThreads, CreationChecksItsArgumentsInOrder) {
    // Rows with several bad arguments fix the order of the checks: entry first, then priority,
    // then stack size. An entry must be nonzero and 4-byte aligned, a priority lies in 1 to 127,
    // and a stack has at least 512 bytes, rounded up to a multiple of 256, so 513 becomes 768.
    struct Case {
        uint32_t entry;
        uint32_t priority;
        uint32_t stack;
        uint32_t result;  // 0: created
        uint32_t stack_size;
    };
    const Case cases[] = {
        {0, 0, 0, kelvane::kErrorIllegalEntry, 0},
        {0x08900002, 0x20, 0x1000, kelvane::kErrorIllegalEntry, 0},
        {0x08900000, 0, 0x1000, kelvane::kErrorIllegalPriority, 0},
        {0x08900000, 128, 100, kelvane::kErrorIllegalPriority, 0},
        {0x08900000, 0x20, 511, kelvane::kErrorIllegalStackSize, 0},
        {0x08900000, 1, 512, 0, 512},
        {0x08900000, 127, 513, 0, 768},
        // Rounded up, these sizes need 2^32 bytes; they are refused, never
        // wrapped to a small stack.
        {0x08900000, 0x20, 0xFFFFFFFF, kelvane::kErrorNoMemory, 0},
        {0x08900000, 0x20, 0xFFFFFF01, kelvane::kErrorNoMemory, 0},
        {0x08900000, 0x20, kRamSize, kelvane::kErrorNoMemory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ambrel::hex32(c.stack));
        // Threads created in earlier passes keep their stacks, so the baseline is read anew for
        // each case.
        const uint32_t free_before = k().free_memory();
        const int32_t result = k().create_thread("t", c.entry, c.priority, c.stack, 0, kGp);
        if (c.result != 0) {
            EXPECT_EQ(static_cast<uint32_t>(result), c.result);
            EXPECT_EQ(k().free_memory(), free_before);
            continue;
        }
        ASSERT_GT(result, 0);
        const Thread& t = thread(result);
        EXPECT_EQ(t.status, ThreadStatus::dormant);
        EXPECT_EQ(t.stack_size, c.stack_size);
        EXPECT_EQ(t.priority, c.priority);
        EXPECT_EQ(t.initial_priority, c.priority);
        EXPECT_EQ(k().find_block(t.stack_block)->size, c.stack_size);
        EXPECT_EQ(k().free_memory(), free_before - c.stack_size);
    }
}

// The whole stack, word by word, for a 1 KiB stack at the top of RAM.
TEST_F(ThreadStack, IsLaidOutWordForWord) {
    struct Case {
        uint32_t attr;
        bool filled;
    };
    for (const Case& c : {Case{0, true}, Case{kelvane::kThreadAttrNoFillStack, false}}) {
        SCOPED_TRACE(c.attr);
        // Each pass needs a fresh kernel: a stack still held from the previous pass would occupy
        // the top of RAM, where this one is expected.
        SetUp();
        // What the memory held before: the no-fill attribute keeps it.
        for (uint32_t a = kRamEnd - 0x400; a < kRamEnd; a += 4) {
            // The low half of each word repeats its own address, so a word left untouched can be
            // told from one moved there from elsewhere.
            r().memory.store32(a, 0xA5A50000 | (a & 0xFFFF));
        }
        const int32_t uid = create("s", 1, 0x20, 0x400, c.attr);
        const Thread& t = thread(uid);
        ASSERT_EQ(t.stack_base, kRamEnd - 0x400);
        ASSERT_EQ(t.stack_area, kRamEnd - 0x100);
        // The lowest word holds the UID and the top 0x100 bytes are the thread's area, both
        // written with or without the fill. The attribute therefore only affects the 764 bytes
        // between them.
        for (uint32_t a = t.stack_base; a < kRamEnd; a += 4) {
            // Below the area this subtraction wraps around; the offset is used only once the
            // address has reached stack_area.
            const uint32_t offset = a - t.stack_area;
            uint32_t expected = c.filled ? 0xFFFFFFFF : 0xA5A50000 | (a & 0xFFFF);
            if (a == t.stack_base) {
                expected = static_cast<uint32_t>(uid);
            } else if (a >= t.stack_area) {
                expected = offset == 0xC0   ? static_cast<uint32_t>(uid)
                           : offset == 0xC8 ? t.stack_base
                           : offset >= 0xF8 ? 0xFFFFFFFF
                                            : 0;
            }
            ASSERT_EQ(r().memory.load32(a), expected) << ambrel::hex32(a);
        }
    }
}

TEST_F(GuestThreads, StartLaysOutArgumentsAndRegisters) {
    // Arguments are copied below the area in a block rounded up to 16 bytes, and sp lies 64 bytes
    // lower: 5 bytes give 16 and 80, 32 bytes give 32 and 96. With a null address or zero size
    // nothing is copied, a1 is 0 and sp is 64 below.
    struct Case {
        uint32_t arg_size;
        uint32_t arg_address;
        uint32_t a1_below_area;  // 0: a1 = 0
        uint32_t sp_below_area;
    };
    const Case cases[] = {
        {5, 0x08A80000, 16, 80},
        {5, 0, 0, 64},
        {0, 0x08A80000, 0, 64},
        {32, 0x08A80000, 32, 96},
    };
    const char text[] = "abcdefghijklmnopqrstuvwxyz012345";
    r().memory.copy_in(0x08A80000, std::span(reinterpret_cast<const uint8_t*>(text), 32));
    for (const Case& c : cases) {
        // Combines both values because two cases share a size: they show up as 580 and 564.
        SCOPED_TRACE(c.arg_size * 100 + c.sp_below_area);
        const int32_t uid = create("args", 3, 0x30);
        // Status and suspension are separate: starting must make the thread ready without clearing
        // this flag.
        thread(uid).suspended = true;
        ASSERT_EQ(k().start_thread(ctx(), uid, c.arg_size, c.arg_address), 0);
        const Thread& t = thread(uid);
        const ambrel::AllegrexContext& s = t.context;
        EXPECT_EQ(t.status, ThreadStatus::ready);
        EXPECT_TRUE(t.suspended);
        // The size is passed on as given, even when a null address means that nothing was copied.
        EXPECT_EQ(s.gpr[kA0], c.arg_size);
        EXPECT_EQ(s.gpr[kA1], c.a1_below_area == 0 ? 0 : t.stack_area - c.a1_below_area);
        EXPECT_EQ(s.gpr[kSp], t.stack_area - c.sp_below_area);
        EXPECT_EQ(s.gpr[kK0], t.stack_area);
        EXPECT_EQ(s.gpr[kRa], kelvane::kThreadExitStub);
        EXPECT_EQ(s.gpr[kGpReg], kGp);
        EXPECT_EQ(s.pc, entry_of(3));
        EXPECT_EQ(s.vfpu_ctrl[ambrel::kVfpuPrefixS], 0xE4u);
        if (c.a1_below_area != 0) {
            for (uint32_t i = 0; i < c.arg_size; ++i) {
                EXPECT_EQ(r().memory.load8(s.gpr[kA1] + i), static_cast<uint8_t>(text[i]));
            }
            // Bytes past the argument block are the stack fill.
            EXPECT_EQ(r().memory.load8(s.gpr[kA1] + c.arg_size), c.arg_size % 16 ? 0xFF : 0);
        }
    }
}

TEST_F(GuestThreads, StartRefusesWhatIsNotDormantOrDoesNotFit) {
    // Provides a running thread, which the last check needs in order to start the current thread
    // itself.
    start_loader();
    const int32_t uid = create("w", 1, 0x20, 0x200);
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(ctx(), 999, 0, 0)), kelvane::kErrorUnknownThread);
    // The arguments of a 512-byte stack leave room for 192 bytes at most.
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(ctx(), uid, 193, 0x08A80000)),
              kelvane::kErrorIllegalArgument);
    // Rounding this size up to 16 in 32 bits would wrap to 0 and look as if it fitted.
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(ctx(), uid, 0xFFFFFFF8, 0x08A80000)),
              kelvane::kErrorIllegalArgument);
    EXPECT_EQ(thread(uid).status, ThreadStatus::dormant);
    EXPECT_EQ(k().start_thread(ctx(), uid, 192, 0x08A80000), 0);
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(ctx(), uid, 0, 0)), kelvane::kErrorThreadNotDormant);
    EXPECT_EQ(static_cast<uint32_t>(k().start_thread(ctx(), k().current_thread, 0, 0)),
              kelvane::kErrorThreadNotDormant);
}

TEST_F(GuestThreads, LoaderThreadStartsRunningInTheLiveContext) {
    // a0 and a1 are the loader's input and must survive the start, while register 9 holds a stale
    // value that must be cleared.
    ctx().gpr[kA0] = 17;
    ctx().gpr[kA1] = 0x08100000;
    ctx().gpr[9] = 0x1234;
    const int32_t uid = start_loader(0x08804000);
    EXPECT_EQ(uid, 256);
    const Thread& t = thread(uid);
    EXPECT_EQ(t.name, "module_start");
    EXPECT_EQ(t.status, ThreadStatus::running);
    EXPECT_EQ(t.priority, 0x20u);
    EXPECT_EQ(t.stack_size, 0x40000u);
    const kelvane::MemoryBlock* stack = k().find_block(t.stack_block);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->name, "module_start stack");
    EXPECT_EQ(stack->address + stack->size, kRamEnd);
    EXPECT_EQ(ctx().gpr[kA0], 17u);
    EXPECT_EQ(ctx().gpr[kA1], 0x08100000u);
    EXPECT_EQ(ctx().gpr[9], 0u);
    EXPECT_EQ(ctx().gpr[kK0], t.stack_area);
    EXPECT_EQ(ctx().gpr[kSp], t.stack_area - 64);
    EXPECT_EQ(ctx().gpr[kRa], 0x08800000u);
    EXPECT_EQ(ctx().gpr[kGpReg], kGp);
    EXPECT_EQ(ctx().pc, 0x08804000u);
    EXPECT_EQ(ambrel::runtime_thread_uid(), uid);
    EXPECT_STREQ(ambrel::runtime_thread_name(), "module_start");
}

// A thread returning from its entry reaches the exit stub with its result in v0.
TEST_F(GuestThreads, ReturningFromTheEntryExitsWithV0) {
    const int32_t loader = start_loader();
    const int32_t worker = spawn("worker", 1, 0x10);
    const int32_t waiter = spawn("waiter", 2, 0x30);
    // The waiter waits for the worker's end with a timeout that is far off.
    Thread& w = thread(waiter);
    w.status = ThreadStatus::waiting;
    w.wait.kind = WaitKind::thread_end;
    w.wait.object = worker;
    w.wait.timeout_address = 0x08A80000;
    w.wait.deadline = 5000;
    w.wait.has_deadline = true;
    // Completes the loader's call with result 0 and lets the scheduler choose; the worker's 0x10
    // wins because lower numbers rank higher.
    k().finish(call_from(return_of(0)), 0);
    ASSERT_EQ(k().current_thread, worker);
    // This value becomes both the worker's exit status and the result of the waiter's wait.
    ctx().gpr[kV0] = 7;
    ctx().pc = kelvane::kThreadExitStub;
    k().thread_exit_stub(ctx());

    EXPECT_EQ(thread(worker).status, ThreadStatus::dormant);
    EXPECT_EQ(thread(worker).exit_status, 7);
    EXPECT_EQ(thread(waiter).status, ThreadStatus::ready);
    EXPECT_EQ(thread(waiter).context.gpr[kV0], 7u);
    // The time left is written back to the timeout address; the full 5000 means that none of it
    // has been used up.
    EXPECT_EQ(r().memory.load32(0x08A80000), 5000u);
    // The loader resumes where its call returns.
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(ctx().pc, return_of(0));

    // Started again, the thread gets back its initial priority.
    ASSERT_EQ(k().change_priority(ctx(), worker, 0x50), static_cast<int32_t>(kelvane::kErrorThreadIsDormant));
    // Written directly because change_priority refuses a dormant thread, as just checked.
    thread(worker).priority = 0x50;
    EXPECT_EQ(k().start_thread(ctx(), worker, 0, 0), 0);
    EXPECT_EQ(thread(worker).priority, 0x10u);
    EXPECT_EQ(thread(worker).exit_status, 0);
}

TEST_F(GuestThreads, LoaderReturningIsDeleted) {
    const int32_t loader = start_loader();
    const int32_t stack = thread(loader).stack_block;
    const int32_t other = spawn("other", 1, 0x40);
    // Read after the other thread has its stack, so the later difference is the loader's 0x40000
    // bytes alone.
    const uint32_t free_before = k().free_memory();
    ctx().pc = kelvane::kThreadExitStub;
    k().thread_exit_stub(ctx());
    EXPECT_EQ(k().find_thread(loader), nullptr);
    EXPECT_EQ(k().find_block(stack), nullptr);
    EXPECT_EQ(k().free_memory(), free_before + 0x40000);
    EXPECT_EQ(k().current_thread, other);
    EXPECT_EQ(ctx().pc, entry_of(1));
}

TEST_F(GuestThreads, TerminateAndDelete) {
    const int32_t loader = start_loader();
    const int32_t waiter = spawn("waiter", 1, 0x30);
    const int32_t dormant = create("dormant", 2, 0x30);
    // Both sides of the wait are set by hand: the semaphore lists the thread, and the thread's
    // record names the semaphore. Termination has to remove the list entry, or the semaphore would
    // keep a waiter that no longer waits.
    k().semaphores[900].waiters = {waiter};
    Thread& w = thread(waiter);
    w.status = ThreadStatus::waiting;
    w.wait.kind = WaitKind::sema;
    w.wait.object = 900;

    // The loader is the running thread, and a thread cannot terminate itself through this call.
    EXPECT_EQ(static_cast<uint32_t>(k().terminate_thread(ctx(), loader, false)), kelvane::kErrorIllegalThread);
    EXPECT_EQ(static_cast<uint32_t>(k().terminate_thread(ctx(), 12345, false)), kelvane::kErrorUnknownThread);
    EXPECT_EQ(static_cast<uint32_t>(k().delete_thread(loader)), kelvane::kErrorThreadNotDormant);
    EXPECT_EQ(static_cast<uint32_t>(k().delete_thread(waiter)), kelvane::kErrorThreadNotDormant);
    EXPECT_EQ(static_cast<uint32_t>(k().delete_thread(12345)), kelvane::kErrorUnknownThread);

    // The last argument selects deletion: false keeps the thread as dormant, so w remains valid,
    // while true also frees the thread and its stack, even if it was dormant already.
    EXPECT_EQ(k().terminate_thread(ctx(), waiter, false), 0);
    EXPECT_TRUE(k().semaphores[900].waiters.empty());
    EXPECT_EQ(w.status, ThreadStatus::dormant);
    EXPECT_EQ(static_cast<uint32_t>(w.exit_status), kelvane::kErrorThreadTerminated);
    // The wait record stays until the next start.
    EXPECT_EQ(w.wait.kind, WaitKind::sema);

    const int32_t stack = thread(dormant).stack_block;
    EXPECT_EQ(k().terminate_thread(ctx(), dormant, true), 0);
    EXPECT_EQ(k().find_thread(dormant), nullptr);
    EXPECT_EQ(k().find_block(stack), nullptr);
    EXPECT_EQ(k().delete_thread(waiter), 0);
    EXPECT_EQ(static_cast<uint32_t>(k().delete_thread(waiter)), kelvane::kErrorUnknownThread);
}

TEST_F(GuestThreads, ChangePriority) {
    const int32_t loader = start_loader();
    const int32_t a = spawn("a", 1, 0x20);
    const int32_t b = spawn("b", 2, 0x20);
    const int32_t dormant = create("d", 3, 0x20);

    struct Case {
        int32_t uid;
        uint32_t priority;
        uint32_t result;
    };
    const Case errors[] = {
        {12345, 0x20, kelvane::kErrorUnknownThread},
        {dormant, 0x20, kelvane::kErrorThreadIsDormant},
        {a, 128, kelvane::kErrorIllegalPriority},
    };
    for (const Case& c : errors) {
        EXPECT_EQ(static_cast<uint32_t>(k().change_priority(ctx(), c.uid, c.priority)), c.result);
    }

    // Priority 0 is the caller's; a ready thread goes behind its equals.
    thread(loader).priority = 0x20;
    // At equal priority the earlier ready sequence wins, so a leads b until its priority is set
    // again, even to the same value.
    EXPECT_EQ(k().best_ready_thread()->uid, a);
    EXPECT_EQ(k().change_priority(ctx(), a, 0), 0);
    EXPECT_EQ(thread(a).priority, 0x20u);
    EXPECT_EQ(k().best_ready_thread()->uid, b);

    // uid 0 is the caller; the running caller has no ready sequence to renew.
    const uint64_t sequence = thread(loader).ready_sequence;
    EXPECT_EQ(k().change_priority(ctx(), 0, 0), 0);
    EXPECT_EQ(thread(loader).priority, 0x20u);
    EXPECT_EQ(thread(loader).ready_sequence, sequence);
    EXPECT_EQ(k().change_priority(ctx(), 0, 0x7F), 0);
    EXPECT_EQ(thread(loader).priority, 0x7Fu);

    // Without a current thread, 0 keeps the target's own priority.
    k().current_thread = 0;
    EXPECT_EQ(k().change_priority(ctx(), b, 0), 0);
    EXPECT_EQ(thread(b).priority, 0x20u);
    EXPECT_EQ(static_cast<uint32_t>(k().change_priority(ctx(), 0, 0x20)), kelvane::kErrorUnknownThread);
}

TEST_F(GuestThreads, NamesOfStatesAndWaitKinds) {
    // List position is the enum value, so a state inserted in the middle shifts the names after
    // it. The final "?" is one past the last state and checks the fallback; the wait kinds below
    // work the same way.
    const std::vector<std::string> statuses = {"dormant", "ready", "running", "waiting", "dead", "?"};
    for (uint32_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(kelvane::thread_status_name(static_cast<ThreadStatus>(i)), statuses[i]);
    }
    const std::vector<std::string> kinds = {"none", "delay",  "sleep",      "sema", "eventflag", "mutex",
                                            "mailbox", "vblank", "thread-end", "host", "?"};
    for (uint32_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kelvane::wait_kind_name(static_cast<WaitKind>(i)), kinds[i]);
    }
}

}  // namespace
}  // namespace kernel_test
