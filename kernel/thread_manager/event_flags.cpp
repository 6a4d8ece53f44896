// 32-bit event flags of the game's threads: set, clear, poll, wait with the
// OR and AND conditions and the two clear modes, and the information record.
// A wait that cannot be served at once queues the caller; the kernel's
// release pass after a set serves the queue in order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"
#include "kernel/thread_manager/queued_wait.h"

namespace kelvane {

namespace {

// Each handler finds its flag in the kernel's table by the UID in a0 and ends the call with 0, an
// error code or, for a creation, the new UID. Poll and wait share one test, which also writes the
// pattern out and applies the clear mode; only a wait whose test fails goes on to the flag's own
// queue. Setting bits changes the pattern first and then runs the release pass over that queue,
// while deletion ends the queued waits before the record goes.
constexpr uint32_t kRecordSize = 52;
constexpr uint32_t kRecordNameBytes = 32;
// Several threads may wait at once.
constexpr uint32_t kAttrMultipleWaiters = 0x200;
// AND has no bit of its own, so a mode of 0 is valid.
constexpr uint32_t kKnownModeBits = kEventFlagWaitOr | kEventFlagClearAll | kEventFlagClearPattern;

constexpr uint32_t kIllegalMode = 0x80020195;
constexpr uint32_t kNoEventFlag = 0x8002019A;
constexpr uint32_t kConditionNotMet = 0x800201AF;
constexpr uint32_t kAlreadyWaited = 0x800201B0;
constexpr uint32_t kNoBits = 0x800201B1;

// At most one clear mode may be given. With both bits set the served path would apply only
// clear-all, so the pair is refused along with any unknown bit.
bool mode_valid(uint32_t mode) {
    constexpr uint32_t both_clears = kEventFlagClearAll | kEventFlagClearPattern;
    return (mode & ~kKnownModeBits) == 0 && (mode & both_clears) != both_clears;
}

void create_event_flag(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const std::string name = read_cstring(runtime.memory, ctx.gpr[kA0], kNameLimit);
    const int32_t uid = k.next_uid++;
    // Indexing the table makes the record. The name is read before this, so a read that raises an
    // error leaves no nameless flag behind.
    EventFlag& flag = k.event_flags[uid];
    flag.name = name;
    flag.attribute = ctx.gpr[kA1];
    flag.pattern = ctx.gpr[kA2];
    // Set, clear and the waits' own clears change only `pattern`; this copy keeps the creation
    // value for the information record.
    flag.initial_pattern = ctx.gpr[kA2];
    if (trace_sync()) {
        log_sync("CreateEventFlag " + std::to_string(uid) + " " + name);
    }
    k.finish(ctx, static_cast<uint32_t>(uid));
}

void refer_event_flag_status(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const EventFlag* flag = find_object(k.event_flags, signed_arg(ctx, kA0));
    if (flag == nullptr) {
        k.finish(ctx, kNoEventFlag);
        return;
    }
    const uint32_t address = ctx.gpr[kA1];
    // With address 0 the size is 0, so nothing is stored further down and the call still ends with
    // 0.
    const uint32_t size = address != 0 ? runtime.memory.load32(address) : 0;
    std::array<uint8_t, kRecordSize> record{};
    put_le32(record, 0, size);
    // At most 31 bytes are copied, so the zeroed record always leaves a terminator in the 32-byte
    // field at offset 4.
    const size_t name_length = std::min<size_t>(flag->name.size(), kRecordNameBytes - 1);
    for (size_t i = 0; i < name_length; ++i) {
        record[4 + i] = static_cast<uint8_t>(flag->name[i]);
    }
    put_le32(record, 36, flag->attribute);
    put_le32(record, 40, flag->initial_pattern);
    put_le32(record, 44, flag->pattern);
    put_le32(record, 48, static_cast<uint32_t>(flag->waiters.size()));
    // The caller's size cuts the record at any byte: 40 ends just after the attribute word, 42
    // adds two bytes of the initial pattern, and anything above 52 stops at 52.
    store_record(runtime.memory, address, record, 0, size);
    k.finish(ctx, 0);
}

void delete_event_flag(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    delete_queued_object(k, ctx, k.event_flags, signed_arg(ctx, kA0), kNoEventFlag);
}

void set_event_flag(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    EventFlag* flag = find_object(k.event_flags, uid);
    if (flag == nullptr) {
        k.finish(ctx, kNoEventFlag);
        return;
    }
    const uint32_t bits = ctx.gpr[kA1];
    // Bits are only added: 0x1 with 0x4 set becomes 0x5. This has to come before the release pass,
    // which judges the waiters by the stored pattern.
    flag->pattern |= bits;
    if (trace_sync()) {
        log_sync("SetEventFlag " + std::to_string(uid) + " " + flag->name + " bits=" +
                 ambrel::hex32(bits) + " -> " + ambrel::hex32(flag->pattern));
    }
    k.release_event_flag_waiters(uid);
    k.finish(ctx, 0);
}

void clear_event_flag(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    EventFlag* flag = find_object(k.event_flags, signed_arg(ctx, kA0));
    if (flag == nullptr) {
        k.finish(ctx, kNoEventFlag);
        return;
    }
    // The argument names the bits to keep.
    flag->pattern &= ctx.gpr[kA1];
    // No release pass is needed here, since taking bits away cannot meet an OR or AND condition.
    k.finish(ctx, 0);
}

// The test shared by the poll and the waits. Finishes the call and returns
// true, unless the wait form has to go on to park the caller.
bool poll_event_flag(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx, bool poll) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    const uint32_t bits = ctx.gpr[kA1];
    const uint32_t mode = ctx.gpr[kA2];
    const uint32_t out = ctx.gpr[kA3];
    EventFlag* flag = find_object(k.event_flags, uid);
    if (flag == nullptr) {
        k.finish(ctx, kNoEventFlag);
        return true;
    }
    if (!mode_valid(mode)) {
        k.finish(ctx, kIllegalMode);
        return true;
    }
    if (bits == 0) {
        k.finish(ctx, kNoBits);
        return true;
    }
    // The flag, the mode and the bits are checked in that order before this, so a call with
    // several mistakes reports the first.
    if (Kernel::event_flag_matches(flag->pattern, bits, mode)) {
        // The caller sees the pattern as it was before its own clear; a
        // thread whose condition holds is served whoever is queued.
        if (out != 0) {
            runtime.memory.store32(out, flag->pattern);
        }
        if ((mode & kEventFlagClearAll) != 0) {
            flag->pattern = 0;
        } else if ((mode & kEventFlagClearPattern) != 0) {
            // All requested bits go, even under OR where only some were set: pattern 0x5 with bits
            // 0x3 stores 0x5 for the caller and leaves 0x4.
            flag->pattern &= ~bits;
        }
        k.finish(ctx, 0);
        return true;
    }
    if (!poll) {
        // The call is still unfinished and the out word untouched; the caller must finish the call
        // or park the thread.
        return false;
    }
    // A failed poll reports the current pattern too, but clears nothing.
    if (out != 0) {
        runtime.memory.store32(out, flag->pattern);
    }
    if (trace_sync()) {
        // The key holds the UID and the bits, so a game polling in a loop logs each pair once.
        log_once("poll-evf:" + std::to_string(uid) + ":" + ambrel::hex32(bits),
                 "[sync] PollEventFlag " + std::to_string(uid) + " " + flag->name + " bits=" +
                     ambrel::hex32(bits) + " pattern=" + ambrel::hex32(flag->pattern) +
                     " (not met)");
    }
    k.finish(ctx, kConditionNotMet);
    return true;
}

// In poll form the test finishes the call on every path, so its result can be ignored.
void poll_event_flag_handler(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    poll_event_flag(runtime, ctx, true);
}

void wait_event_flag(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    if (poll_event_flag(runtime, ctx, false)) {
        return;
    }
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    // Not null: the test returns false only after it has found this flag.
    EventFlag& flag = *find_object(k.event_flags, uid);
    // Only a caller that would have to queue is refused; one whose condition already holds was
    // served above, even with a waiter present.
    if (!flag.waiters.empty() && (flag.attribute & kAttrMultipleWaiters) == 0) {
        k.finish(ctx, kAlreadyWaited);
        return;
    }
    WaitState wait;
    wait.kind = WaitKind::eventflag;
    wait.object = uid;
    wait.value = ctx.gpr[kA1];
    wait.mode = ctx.gpr[kA2];
    wait.result_address = ctx.gpr[kA3];
    // The fifth argument arrives in t0. The wait keeps the address of the timeout word, not its
    // value.
    wait.timeout_address = ctx.gpr[kT0];
    if (trace_sync()) {
        log_sync("WaitEventFlag " + std::to_string(uid) + " " + flag.name + " bits=" +
                 ambrel::hex32(wait.value) + " pattern=" + ambrel::hex32(flag.pattern));
    }
    park_in_queue(k, ctx, flag.waiters, wait);
}

void wait_event_flag_cb(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    // Callbacks come before the flag is looked up, so the test sees the flag as it stands after
    // their delivery.
    kernel().deliver_callbacks();
    wait_event_flag(runtime, ctx);
}

}  // namespace

void register_event_flags(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateEventFlag", create_event_flag);
    registrar.add(kThreadMan, "sceKernelReferEventFlagStatus", refer_event_flag_status);
    registrar.add(kThreadMan, "sceKernelDeleteEventFlag", delete_event_flag);
    registrar.add(kThreadMan, "sceKernelSetEventFlag", set_event_flag);
    registrar.add(kThreadMan, "sceKernelClearEventFlag", clear_event_flag);
    registrar.add(kThreadMan, "sceKernelPollEventFlag", poll_event_flag_handler);
    registrar.add(kThreadMan, "sceKernelWaitEventFlag", wait_event_flag);
    registrar.add(kThreadMan, "sceKernelWaitEventFlagCB", wait_event_flag_cb);
}

}  // namespace kelvane
