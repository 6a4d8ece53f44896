// Counting semaphores of the game's threads. The records live in the kernel's
// table; a wait that cannot be served at once queues the caller and parks it,
// and the kernel's release pass serves the queue strictly in order.
#include <cstdint>
#include <limits>
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"
#include "kernel/thread_manager/queued_wait.h"

namespace kelvane {

namespace {

constexpr uint32_t kNoSemaphore = 0x80020199;
constexpr uint32_t kSemaphoreShort = 0x800201AD;
constexpr uint32_t kSemaphoreOverflow = 0x800201AE;
// Shared by creation, signals and waits: it answers starting values that cannot hold, a signal
// that leaves the 32-bit range downwards, and a wait or poll for less than one unit.
constexpr uint32_t kInvalidCount = 0x800201BD;

// Takes the name from a0, the attributes from a1, the starting count from a2 and the maximum from
// a3. The UID is drawn only after the values pass, so a refused creation uses up no UID and leaves
// no record behind.
void create_sema(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const std::string name = read_cstring(runtime.memory, ctx.gpr[kA0], kNameLimit);
    const int32_t initial = signed_arg(ctx, kA2);
    const int32_t maximum = signed_arg(ctx, kA3);
    // A new record therefore starts with 0 <= count <= maximum and a maximum of at least 1.
    // Initial 2 with maximum 1 fails the first test, and 0 with 0 fails only the last.
    if (maximum < initial || initial < 0 || maximum < 1) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    const int32_t uid = k.next_uid++;
    Semaphore& semaphore = k.semaphores[uid];
    semaphore.name = name;
    semaphore.attribute = ctx.gpr[kA1];
    semaphore.count = initial;
    semaphore.maximum = maximum;
    k.finish(ctx, static_cast<uint32_t>(uid));
}

void delete_sema(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    delete_queued_object(k, ctx, k.semaphores, signed_arg(ctx, kA0), kNoSemaphore);
}

void signal_sema(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    Semaphore* semaphore = find_object(k.semaphores, uid);
    if (semaphore == nullptr) {
        k.finish(ctx, kNoSemaphore);
        return;
    }
    // Wide arithmetic: the queued threads may take a signal past the maximum,
    // and a count that no longer fits 32 bits would wrap to a wrong sign.
    const int64_t count = int64_t{semaphore->count} + signed_arg(ctx, kA1);
    const int64_t queued = static_cast<int64_t>(semaphore->waiters.size());
    // Each queued thread is credited with one unit, the least a wait can ask for. With maximum 2,
    // count 1 and one thread queued for 2, a signal of 2 gives 3 - 1 = 2 and passes; a signal of 3
    // gives 4 - 1 = 3 and is refused with the count unchanged.
    if (count - queued > semaphore->maximum || count > std::numeric_limits<int32_t>::max()) {
        k.finish(ctx, kSemaphoreOverflow);
        return;
    }
    // Reached through a negative a1, which lowers the count: from -1, a signal of -2147483648
    // would no longer fit.
    if (count < std::numeric_limits<int32_t>::min()) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    // The release pass is given only the UID and works from the record, so the new count must be
    // stored first.
    semaphore->count = static_cast<int32_t>(count);
    k.release_semaphore_waiters(uid);
    k.finish(ctx, 0);
}

void wait_semaphore(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(ctx, kA0);
    const int32_t wanted = signed_arg(ctx, kA1);
    Semaphore* semaphore = find_object(k.semaphores, uid);
    if (semaphore == nullptr) {
        k.finish(ctx, kNoSemaphore);
        return;
    }
    // A request above the maximum is refused here instead of being queued, where it would block
    // everyone behind it.
    if (wanted < 1 || wanted > semaphore->maximum) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    // Signed on both sides: a count driven below zero serves nobody.
    if (semaphore->waiters.empty() && semaphore->count >= wanted) {
        semaphore->count -= wanted;
        k.finish(ctx, 0);
        return;
    }
    // The object and the wanted count go into the wait itself, because the queue holds nothing but
    // thread UIDs.
    WaitState wait;
    wait.kind = WaitKind::sema;
    wait.object = uid;
    wait.value = static_cast<uint32_t>(wanted);
    wait.timeout_address = ctx.gpr[kA2];
    park_in_queue(k, ctx, semaphore->waiters, wait);
}

// Delivery comes before the lookup, so the wait judges the semaphore as the callbacks leave it.
// The arguments are read from ctx afterwards.
void wait_sema_cb(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    kernel().deliver_callbacks();
    wait_semaphore(runtime, ctx);
}

void poll_sema(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const int32_t wanted = signed_arg(ctx, kA1);
    Semaphore* semaphore = find_object(k.semaphores, signed_arg(ctx, kA0));
    if (semaphore == nullptr) {
        k.finish(ctx, kNoSemaphore);
        return;
    }
    // Only the lower bound is tested, so a poll for more than the count gets kSemaphoreShort even
    // above the maximum, where a wait answers kInvalidCount.
    if (wanted < 1) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    // A poll may not overtake the queue: with count 1 and a head waiting for 2, a poll for 1 is
    // still refused.
    if (!semaphore->waiters.empty() || semaphore->count < wanted) {
        k.finish(ctx, kSemaphoreShort);
        return;
    }
    semaphore->count -= wanted;
    k.finish(ctx, 0);
}

}  // namespace

void register_semaphores(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateSema", create_sema);
    registrar.add(kThreadMan, "sceKernelDeleteSema", delete_sema);
    registrar.add(kThreadMan, "sceKernelSignalSema", signal_sema);
    registrar.add(kThreadMan, "sceKernelWaitSema", wait_semaphore);
    registrar.add(kThreadMan, "sceKernelWaitSemaCB", wait_sema_cb);
    registrar.add(kThreadMan, "sceKernelPollSema", poll_sema);
}

}  // namespace kelvane
