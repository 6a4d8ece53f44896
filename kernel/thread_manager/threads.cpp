// The thread handlers of ThreadManForUser: creation, start, exit, deletion
// and termination, priorities and attributes, waiting for a thread's end,
// sleeping and waking, releasing waits, suspension, the thread information
// record, callback checks and the dispatch switch.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"
#include "kernel/thread_manager/system_time.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint32_t kErrorAlreadySuspended = 0x800201A3;
constexpr uint32_t kErrorNotSuspended = 0x800201A5;
constexpr uint32_t kErrorNotWaiting = 0x800201A6;
constexpr uint32_t kErrorWaitReleased = 0x800201AA;

constexpr uint32_t kThreadInfoSize = 104;

// One sync-trace line naming the target thread by UID and name.
void trace_thread(const char* what, const Thread& thread) {
    // The test comes first so that no string is built while tracing is off.
    if (trace_sync()) {
        log_sync(std::string(what) + " " + std::to_string(thread.uid) + " " + thread.name);
    }
}

// The fifth argument arrives in t0. The caller's gp is passed along as well, and the value
// create_thread returns becomes the result unchanged.
void sceKernelCreateThread(Runtime& runtime, AllegrexContext& ctx) {
    const std::string name = read_cstring(runtime.memory, ctx.gpr[kA0], kNameLimit);
    const int32_t uid = kernel().create_thread(name, ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3],
                                               ctx.gpr[kT0], ctx.gpr[kGp]);
    kernel().finish(ctx, static_cast<uint32_t>(uid));
}

void sceKernelStartThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t result =
        k.start_thread(ctx, signed_arg(ctx, kA0), ctx.gpr[kA1], ctx.gpr[kA2]);
    k.finish(ctx, static_cast<uint32_t>(result));
}

// Only a guest thread can end itself: from an interrupt handler the exit
// would leave the kernel scheduling threads while it still counts the
// handler as running.
bool may_exit(const Kernel& k) { return k.current_thread != 0 && !k.in_interrupt; }

// A refused exit goes back to its caller with an error. An accepted one has no finish after it,
// because the calling thread has ended and there is nobody to hand a result to; a0 becomes its
// exit status.
void exit_thread(AllegrexContext& ctx, bool delete_it) {
    Kernel& k = kernel();
    if (!may_exit(k)) {
        k.finish(ctx, kErrorCannotWait);
        return;
    }
    k.exit_current_thread(ctx, signed_arg(ctx, kA0), delete_it);
}

void sceKernelExitThread(Runtime&, AllegrexContext& ctx) { exit_thread(ctx, false); }

void sceKernelExitDeleteThread(Runtime&, AllegrexContext& ctx) { exit_thread(ctx, true); }

void sceKernelDeleteThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    // A running thread is by definition not dormant, so it cannot delete itself this way. The test
    // for 0 matters outside a guest thread, where current_thread is 0 too: a UID of 0 then goes on
    // to delete_thread for its answer.
    if (uid == k.current_thread && uid != 0) {
        k.finish(ctx, kErrorThreadNotDormant);
        return;
    }
    k.finish(ctx, static_cast<uint32_t>(k.delete_thread(uid)));
}

// Differs from the deleting variant below only in the last argument, as the two exit handlers
// differ in delete_it.
void sceKernelTerminateThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    k.finish(ctx, static_cast<uint32_t>(k.terminate_thread(ctx, signed_arg(ctx, kA0), false)));
}

void sceKernelTerminateDeleteThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    k.finish(ctx, static_cast<uint32_t>(k.terminate_thread(ctx, signed_arg(ctx, kA0), true)));
}

// Outside a guest thread the result is 0, the value may_exit also takes to mean that no thread is
// running.
void sceKernelGetThreadId(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    k.finish(ctx, static_cast<uint32_t>(k.current_thread));
}

void sceKernelGetThreadCurrentPriority(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const Thread* current = k.find_thread(k.current_thread);
    // With no current thread the call yields 0 instead of an error.
    k.finish(ctx, current != nullptr ? current->priority : 0);
}

void sceKernelChangeThreadPriority(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t result = k.change_priority(ctx, signed_arg(ctx, kA0), ctx.gpr[kA1]);
    k.finish(ctx, static_cast<uint32_t>(result));
}

void sceKernelChangeCurrentThreadAttr(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    if (Thread* current = k.find_thread(k.current_thread)) {
        // Clears the bits of a0 first and then sets those of a1, so a bit named in both ends up
        // set. Attributes 0xC with a0 0x4 and a1 0x1 become 0x9.
        current->attr = (current->attr & ~ctx.gpr[kA0]) | ctx.gpr[kA1];
    }
    // Reports success even when there was no current thread to change.
    k.finish(ctx, 0);
}

void sceKernelGetThreadExitStatus(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const Thread* thread = k.find_thread(signed_arg(ctx, kA0));
    if (thread == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    // Only a dormant thread has a status to read here. A dead one gets the same error as a running
    // one, although has_ended counts it as ended.
    if (thread->status != ThreadStatus::dormant) {
        k.finish(ctx, kErrorThreadNotDormant);
        return;
    }
    k.finish(ctx, static_cast<uint32_t>(thread->exit_status));
}

// Treats dormant and dead alike, for the end-of-thread wait and for the refusal to suspend.
bool has_ended(const Thread& thread) {
    return thread.status == ThreadStatus::dormant || thread.status == ThreadStatus::dead;
}

// Waits through a host condition instead of a waiter queue: the kernel asks the poll below whether
// the target has ended, so the exit and deletion paths need not know who is waiting. A target that
// has already ended gets no special case here; the poll answers it with the exit status.
void sceKernelWaitThreadEnd(Runtime& runtime, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    if (k.find_thread(uid) == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    // A thread waiting for its own end could never reach it, so this is refused before any wait is
    // set up.
    if (uid == k.current_thread) {
        k.finish(ctx, kErrorIllegalThread);
        return;
    }
    // Kept apart from the timeout value because the poll writes back to this address when the time
    // runs out.
    const uint32_t timeout_address = ctx.gpr[kA1];
    const std::optional<uint64_t> timeout = read_timeout(runtime.memory, timeout_address);
    // The target is looked up on every poll: a deleted target leaves only
    // its UID behind, and its waiters then receive 0.
    ambrel::GuestMemory* memory = &runtime.memory;
    // The closure holds copies of the UID and the address and a pointer to the guest memory,
    // nothing from this handler's stack frame, as it is polled after the handler has returned. An
    // empty answer means keep waiting; a value ends the wait and becomes its result.
    HostWaitPoll poll = [uid, timeout_address, memory](bool timed_out) -> std::optional<uint32_t> {
        const Thread* target = kernel().find_thread(uid);
        if (target == nullptr) {
            return 0;
        }
        // Tested before the timeout, so a target that has ended by the time the limit expires
        // still yields its exit status and not kErrorWaitTimeout.
        if (has_ended(*target)) {
            return static_cast<uint32_t>(target->exit_status);
        }
        if (!timed_out) {
            return std::nullopt;
        }
        // No time is left, so the caller's timeout word becomes 0. The other outcomes of this poll
        // leave the word untouched.
        store_if(*memory, timeout_address, 0);
        return kErrorWaitTimeout;
    };
    k.wait_host(ctx, timeout, std::move(poll), false);
}

// Uses up one saved wakeup if there is one and parks the caller otherwise. After two early wakeups
// the next two sleeps return at once and the third one waits.
void sleep_current(AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Inside an interrupt handler the interrupted thread is left out of it, so its saved wakeups
    // are not spent on a call it did not make. Control then falls through to block, which refuses
    // to park such a caller.
    Thread* current = k.in_interrupt ? nullptr : k.find_thread(k.current_thread);
    if (current != nullptr && current->wakeup_count > 0) {
        --current->wakeup_count;
        k.finish(ctx, 0);
        return;
    }
    WaitState wait;
    wait.kind = WaitKind::sleep;
    k.block(ctx, wait, 0);
}

void sceKernelSleepThread(Runtime&, AllegrexContext& ctx) { sleep_current(ctx); }

// Callbacks are delivered before the saved wakeups are looked at, so a wakeup counted during
// delivery lets this sleep return at once.
void sceKernelSleepThreadCB(Runtime&, AllegrexContext& ctx) {
    kernel().deliver_callbacks();
    sleep_current(ctx);
}

void sceKernelWakeupThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    Thread* target = k.find_thread(signed_arg(ctx, kA0));
    if (target == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    trace_thread("WakeupThread", *target);
    // Only a thread parked by a sleep is woken directly, and its counter stays as it is. In any
    // other state, a semaphore wait included, the wakeup is saved for a later sleep_current, so
    // one that arrives before the sleep is not lost.
    if (target->status == ThreadStatus::waiting && target->wait.kind == WaitKind::sleep) {
        k.wake(*target, 0);
    } else {
        ++target->wakeup_count;
    }
    k.finish(ctx, 0);
}

// Ends whatever wait the target is in, with kErrorWaitReleased as that wait's result. The caller
// itself receives 0.
void sceKernelReleaseWaitThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    Thread* target = k.find_thread(signed_arg(ctx, kA0));
    if (target == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    // The kind of wait is not looked at: a sleep or a delay is released just like a wait on an
    // object.
    if (target->status != ThreadStatus::waiting) {
        k.finish(ctx, kErrorNotWaiting);
        return;
    }
    trace_thread("ReleaseWaitThread", *target);
    // The target must leave its object's queue as well as its wait. An entry left behind would
    // belong to a thread that no longer waits, and could hold up the ones queued behind it.
    k.remove_waiter(*target);
    k.wake(*target, kErrorWaitReleased);
    k.finish(ctx, 0);
}

void sceKernelSuspendThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    // Checked before the lookup, so 0 and the caller's own UID give kErrorIllegalThread and not an
    // unknown-thread error.
    if (uid == 0 || uid == k.current_thread) {
        k.finish(ctx, kErrorIllegalThread);
        return;
    }
    Thread* target = k.find_thread(uid);
    if (target == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    if (has_ended(*target)) {
        k.finish(ctx, kErrorThreadIsDormant);
        return;
    }
    if (target->suspended) {
        k.finish(ctx, kErrorAlreadySuspended);
        return;
    }
    // Suspension is a flag beside the status, not a status of its own: a waiting thread stays
    // waiting, keeps its wait data and can be suspended at the same time.
    target->suspended = true;
    trace_thread("SuspendThread", *target);
    k.finish(ctx, 0);
}

// Suspensions do not nest. A second suspend is refused, so a single resume always clears the flag,
// and a resume without a suspend is an error.
void sceKernelResumeThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    Thread* target = k.find_thread(signed_arg(ctx, kA0));
    if (target == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    if (!target->suspended) {
        k.finish(ctx, kErrorNotSuspended);
        return;
    }
    target->suspended = false;
    trace_thread("ResumeThread", *target);
    k.finish(ctx, 0);
}

// The codes are separate bits, which lets suspension be added to the state: a suspended waiting
// thread reads 4 | 8 = 12, a suspended ready one 2 | 8 = 10.
uint32_t status_code(const Kernel& k, const Thread& thread) {
    uint32_t code = 0;
    // The current thread is reported as running whatever its stored status says.
    if (thread.uid == k.current_thread) {
        code = 1;
    } else {
        switch (thread.status) {
        case ThreadStatus::dormant: code = 16; break;
        case ThreadStatus::ready: code = 2; break;
        case ThreadStatus::running: code = 1; break;
        case ThreadStatus::waiting: code = 4; break;
        case ThreadStatus::dead: code = 32; break;
        }
    }
    return thread.suspended ? code | 8 : code;
}

// Translates the kernel's own enum into the numbers the game reads from the record, so reordering
// WaitKind does not change them. Kinds without a case give 0, the same value the record holds for
// a thread that is not waiting.
uint32_t wait_type_code(WaitKind kind) {
    switch (kind) {
    case WaitKind::delay: return 2;
    case WaitKind::sleep: return 1;
    case WaitKind::sema: return 3;
    case WaitKind::eventflag: return 4;
    case WaitKind::mutex: return 12;
    case WaitKind::mailbox: return 5;
    case WaitKind::thread_end: return 9;
    default: return 0;
    }
}

// Only these waits name an object; a vblank wait keeps a count there.
bool waits_on_object(WaitKind kind) {
    switch (kind) {
    case WaitKind::sema:
    case WaitKind::eventflag:
    case WaitKind::mutex:
    case WaitKind::mailbox:
    case WaitKind::thread_end: return true;
    default: return false;
    }
}

// Builds the whole record on the host; how much of it reaches the game is settled when it is
// stored. The array starts zeroed, so the bytes from 84 to the end, which no line here fills, read
// as 0.
std::array<uint8_t, kThreadInfoSize> thread_info(const Kernel& k, const Thread& thread,
                                                 uint32_t size_word) {
    std::array<uint8_t, kThreadInfoSize> record{};
    put_le32(record, 0, size_word);
    // The name field runs from byte 4 to byte 35. Cutting the name one short of kNameLimit leaves
    // a zero byte after it, as long as that limit is at most 32.
    const size_t name_length = std::min<size_t>(thread.name.size(), kNameLimit - 1);
    std::copy_n(thread.name.begin(), name_length, record.begin() + 4);
    const bool waiting = thread.status == ThreadStatus::waiting;
    put_le32(record, 36, thread.attr);
    put_le32(record, 40, status_code(k, thread));
    put_le32(record, 44, thread.entry);
    put_le32(record, 48, thread.stack_base);
    put_le32(record, 52, thread.stack_size);
    put_le32(record, 56, thread.gp);
    put_le32(record, 60, thread.initial_priority);
    put_le32(record, 64, thread.priority);
    put_le32(record, 68, waiting ? wait_type_code(thread.wait.kind) : 0);
    // Both wait fields are filled only while the thread is waiting, so data kept from an earlier
    // wait does not show. The object is further limited to kinds that name one; a delay reports
    // type 2 and object 0.
    put_le32(record, 72,
          waiting && waits_on_object(thread.wait.kind) ? static_cast<uint32_t>(thread.wait.object)
                                                       : 0);
    put_le32(record, 76, static_cast<uint32_t>(thread.wakeup_count));
    put_le32(record, 80, static_cast<uint32_t>(thread.exit_status));
    return record;
}

void sceKernelReferThreadStatus(Runtime& runtime, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    // A UID of 0 asks for the caller's own record. Outside a guest thread that lookup uses 0
    // again.
    const Thread* thread = k.find_thread(uid == 0 ? k.current_thread : uid);
    if (thread == nullptr) {
        k.finish(ctx, kErrorUnknownThread);
        return;
    }
    const uint32_t address = ctx.gpr[kA1];
    // The record's first word is set by the caller and says how many bytes it has room for. A null
    // address is not read and counts as size 0.
    const uint32_t size = address != 0 ? runtime.memory.load32(address) : 0;
    const std::array<uint8_t, kThreadInfoSize> record = thread_info(k, *thread, size);
    // Stored from offset 0, so the size word is written too; thread_info put the caller's own
    // value there, which leaves it unchanged.
    store_record(runtime.memory, address, record, 0, size);
    k.finish(ctx, 0);
}

void sceKernelCheckCallback(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Tells the caller whether the check delivered anything: 1 if so, 0 if not.
    k.finish(ctx, k.deliver_callbacks() ? 1 : 0);
}

void sceKernelSuspendDispatchThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // The old state is read before it is overwritten and is returned as a token for the resume
    // call. In a nested pair the inner suspend returns 0, so handing that back keeps dispatch off
    // until the outer call returns its 1.
    const bool was_enabled = k.dispatch_enabled;
    k.dispatch_enabled = false;
    k.finish(ctx, was_enabled ? 1 : 0);
}

void sceKernelResumeDispatchThread(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Sets the state from a0 instead of simply enabling it, which is what makes the nested pairs
    // work.
    k.dispatch_enabled = ctx.gpr[kA0] != 0;
    k.finish(ctx, 0);
}

}  // namespace

void register_threads(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateThread", sceKernelCreateThread);
    registrar.add(kThreadMan, "sceKernelStartThread", sceKernelStartThread);
    registrar.add(kThreadMan, "sceKernelExitThread", sceKernelExitThread);
    registrar.add(kThreadMan, "sceKernelExitDeleteThread", sceKernelExitDeleteThread);
    registrar.add(kThreadMan, "sceKernelDeleteThread", sceKernelDeleteThread);
    registrar.add(kThreadMan, "sceKernelTerminateThread", sceKernelTerminateThread);
    registrar.add(kThreadMan, "sceKernelTerminateDeleteThread", sceKernelTerminateDeleteThread);
    registrar.add(kThreadMan, "sceKernelGetThreadId", sceKernelGetThreadId);
    // The same handler is bound under a second library name, so a game gets the same answer
    // through either one.
    registrar.add(kKernelLibrary, "sceKernelGetThreadId", sceKernelGetThreadId);
    registrar.add(kThreadMan, "sceKernelGetThreadCurrentPriority",
                  sceKernelGetThreadCurrentPriority);
    registrar.add(kThreadMan, "sceKernelChangeThreadPriority", sceKernelChangeThreadPriority);
    registrar.add(kThreadMan, "sceKernelChangeCurrentThreadAttr", sceKernelChangeCurrentThreadAttr);
    registrar.add(kThreadMan, "sceKernelGetThreadExitStatus", sceKernelGetThreadExitStatus);
    registrar.add(kThreadMan, "sceKernelWaitThreadEnd", sceKernelWaitThreadEnd);
    registrar.add(kThreadMan, "sceKernelWaitThreadEndCB", sceKernelWaitThreadEnd);
    registrar.add(kThreadMan, "sceKernelSleepThread", sceKernelSleepThread);
    registrar.add(kThreadMan, "sceKernelSleepThreadCB", sceKernelSleepThreadCB);
    registrar.add(kThreadMan, "sceKernelReleaseWaitThread", sceKernelReleaseWaitThread);
    registrar.add(kThreadMan, "sceKernelWakeupThread", sceKernelWakeupThread);
    // This and the CB variant further down are defined in system_time.cpp and only bound here.
    registrar.add(kThreadMan, "sceKernelDelayThread", delay_thread);
    registrar.add(kThreadMan, "sceKernelSuspendThread", sceKernelSuspendThread);
    registrar.add(kThreadMan, "sceKernelResumeThread", sceKernelResumeThread);
    registrar.add(kThreadMan, "sceKernelReferThreadStatus", sceKernelReferThreadStatus);
    registrar.add(kThreadMan, "sceKernelCheckCallback", sceKernelCheckCallback);
    registrar.add(kThreadMan, "sceKernelDelayThreadCB", delay_thread_cb);
    registrar.add(kThreadMan, "sceKernelSuspendDispatchThread", sceKernelSuspendDispatchThread);
    registrar.add(kThreadMan, "sceKernelResumeDispatchThread", sceKernelResumeDispatchThread);
}

}  // namespace kelvane
