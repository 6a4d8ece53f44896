// Mutexes and lightweight mutexes of the game's threads, and running a guest
// function on an extended stack. Both kinds of mutex are records in the
// kernel's mutex table; a lightweight one is known to the game by the guest
// address of its work area, which these handlers keep up to date after every
// change (the kernel's record stays the truth: the work area is never read).
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"
#include "kernel/thread_manager/queued_wait.h"

namespace kelvane {

namespace {

// The owner may lock again, adding to the lock count.
constexpr uint32_t kAttrRecursive = 0x200;
constexpr uint32_t kStackAlignment = 16;

constexpr uint32_t kInvalidCount = 0x800201BD;
constexpr uint32_t kNoMutex = 0x800201C3;
constexpr uint32_t kMutexLocked = 0x800201C4;
constexpr uint32_t kMutexNotOwned = 0x800201C5;
constexpr uint32_t kMutexUnlockUnderflow = 0x800201C7;
constexpr uint32_t kMutexRelocked = 0x800201C8;

// Lightweight-mutex work area: five little-endian words.
constexpr uint32_t kWorkLockCount = 0;
constexpr uint32_t kWorkOwner = 4;
constexpr uint32_t kWorkAttribute = 8;
constexpr uint32_t kWorkWaiters = 12;
constexpr uint32_t kWorkUid = 16;

// The lightweight mutex created on each work-area address.
std::map<uint32_t, int32_t>& lw_mutex_uids() {
    static std::map<uint32_t, int32_t> table;
    return table;
}

struct FoundMutex {
    int32_t uid = 0;
    Mutex* mutex = nullptr;
};

FoundMutex find_mutex(Kernel& k, int32_t uid) {
    const auto found = k.mutexes.find(uid);
    return found != k.mutexes.end() ? FoundMutex{uid, &found->second} : FoundMutex{};
}

FoundMutex find_lw_mutex(Kernel& k, uint32_t work_area) {
    const auto& table = lw_mutex_uids();
    const auto found = table.find(work_area);
    return found != table.end() ? find_mutex(k, found->second) : FoundMutex{};
}

// Lock count, owner and queue length; the queue length may count a waiter
// that is about to be queued.
void write_work_area(ambrel::GuestMemory& memory, uint32_t work_area, const Mutex& mutex,
                     size_t waiters) {
    memory.store32(work_area + kWorkLockCount, static_cast<uint32_t>(mutex.lock_count));
    memory.store32(work_area + kWorkOwner, static_cast<uint32_t>(mutex.owner));
    memory.store32(work_area + kWorkWaiters, static_cast<uint32_t>(waiters));
}

Mutex make_mutex(const std::string& name, uint32_t attribute, int32_t initial, int32_t caller) {
    Mutex mutex;
    mutex.name = name;
    mutex.attribute = attribute;
    mutex.owner = initial > 0 ? caller : 0;
    mutex.lock_count = initial;
    return mutex;
}

// Locking either kind; a work area of 0 means an ordinary mutex.
void lock_mutex(ambrel::AllegrexContext& ctx, FoundMutex found, bool may_wait,
                uint32_t work_area) {
    Kernel& k = kernel();
    if (found.mutex == nullptr) {
        k.finish(ctx, kNoMutex);
        return;
    }
    Mutex& mutex = *found.mutex;
    const int32_t count = signed_arg(ctx, kA1);
    if (count < 1) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    ambrel::GuestMemory& memory = k.runtime->memory;
    const int32_t caller = k.current_thread;
    if (mutex.lock_count == 0) {
        mutex.owner = caller;
        mutex.lock_count = count;
        if (work_area != 0) {
            write_work_area(memory, work_area, mutex, mutex.waiters.size());
        }
        k.finish(ctx, 0);
        return;
    }
    if (mutex.owner == caller) {
        if ((mutex.attribute & kAttrRecursive) == 0) {
            k.finish(ctx, kMutexRelocked);
            return;
        }
        // A lock count past 32 bits would wrap negative and make the mutex
        // impossible to unlock.
        if (count > std::numeric_limits<int32_t>::max() - mutex.lock_count) {
            k.finish(ctx, kInvalidCount);
            return;
        }
        mutex.lock_count += count;
        if (work_area != 0) {
            write_work_area(memory, work_area, mutex, mutex.waiters.size());
        }
        k.finish(ctx, 0);
        return;
    }
    if (!may_wait) {
        k.finish(ctx, kMutexLocked);
        return;
    }
    WaitState wait;
    wait.kind = WaitKind::mutex;
    wait.object = found.uid;
    wait.value = static_cast<uint32_t>(count);
    wait.timeout_address = ctx.gpr[kA2];
    const bool parks = parks_caller(k, wait);
    if (work_area != 0) {
        write_work_area(memory, work_area, mutex, mutex.waiters.size() + (parks ? 1 : 0));
    }
    if (parks) {
        mutex.waiters.push_back(caller);
    }
    k.block(ctx, wait, 0);
}

void create_mutex(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const std::string name = read_cstring(runtime.memory, ctx.gpr[kA0], kNameLimit);
    const int32_t uid = k.next_uid++;
    k.mutexes[uid] = make_mutex(name, ctx.gpr[kA1], signed_arg(ctx, kA2), k.current_thread);
    k.finish(ctx, static_cast<uint32_t>(uid));
}

void delete_mutex(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    delete_queued_object(k, ctx, k.mutexes, signed_arg(ctx, kA0), kNoMutex);
}

void lock_mutex_handler(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    lock_mutex(ctx, find_mutex(kernel(), signed_arg(ctx, kA0)), true, 0);
}

void try_lock_mutex(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    lock_mutex(ctx, find_mutex(kernel(), signed_arg(ctx, kA0)), false, 0);
}

// Unlocking either kind; a work area of 0 means an ordinary mutex, which only
// its owner may unlock. Any thread may unlock a lightweight one.
void unlock_mutex(ambrel::AllegrexContext& ctx, FoundMutex found, uint32_t work_area) {
    Kernel& k = kernel();
    if (found.mutex == nullptr) {
        k.finish(ctx, kNoMutex);
        return;
    }
    const int32_t count = signed_arg(ctx, kA1);
    if (count < 1) {
        k.finish(ctx, kInvalidCount);
        return;
    }
    Mutex& mutex = *found.mutex;
    if (work_area == 0 && (mutex.lock_count == 0 || mutex.owner != k.current_thread)) {
        k.finish(ctx, kMutexNotOwned);
        return;
    }
    if (mutex.lock_count < count) {
        k.finish(ctx, kMutexUnlockUnderflow);
        return;
    }
    mutex.lock_count -= count;
    if (mutex.lock_count == 0) {
        // A mutex that became free goes to its oldest waiter.
        mutex.owner = 0;
        k.release_mutex_waiters(found.uid);
    }
    if (work_area != 0) {
        write_work_area(k.runtime->memory, work_area, mutex, mutex.waiters.size());
    }
    k.finish(ctx, 0);
}

void unlock_mutex_handler(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    unlock_mutex(ctx, find_mutex(kernel(), signed_arg(ctx, kA0)), 0);
}

void create_lw_mutex(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const uint32_t work_area = ctx.gpr[kA0];
    const std::string name = read_cstring(runtime.memory, ctx.gpr[kA1], kNameLimit);
    const uint32_t attribute = ctx.gpr[kA2];
    const Mutex mutex = make_mutex(name, attribute, signed_arg(ctx, kA3), k.current_thread);
    // The work area is written before the mutex exists, so an address
    // outside guest memory fails with nothing created.
    const int32_t uid = k.next_uid;
    write_work_area(runtime.memory, work_area, mutex, 0);
    runtime.memory.store32(work_area + kWorkAttribute, attribute);
    runtime.memory.store32(work_area + kWorkUid, static_cast<uint32_t>(uid));
    ++k.next_uid;
    k.mutexes[uid] = mutex;
    lw_mutex_uids()[work_area] = uid;
    k.finish(ctx, 0);
}

void delete_lw_mutex(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const uint32_t work_area = ctx.gpr[kA0];
    const FoundMutex found = find_lw_mutex(k, work_area);
    if (found.mutex == nullptr) {
        k.finish(ctx, kNoMutex);
        return;
    }
    k.cancel_waiters(found.mutex->waiters, kErrorWaitDeleted);
    k.mutexes.erase(found.uid);
    lw_mutex_uids().erase(work_area);
    k.finish(ctx, 0);
}

void lock_lw_mutex(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    const uint32_t work_area = ctx.gpr[kA0];
    lock_mutex(ctx, find_lw_mutex(kernel(), work_area), true, work_area);
}

void unlock_lw_mutex(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    const uint32_t work_area = ctx.gpr[kA0];
    unlock_mutex(ctx, find_lw_mutex(kernel(), work_area), work_area);
}

void extend_thread_stack(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    Kernel& k = kernel();
    const uint32_t size = ctx.gpr[kA0];
    const uint32_t function = ctx.gpr[kA1];
    const uint32_t argument = ctx.gpr[kA2];
    if (function == 0) {
        k.finish(ctx, kErrorIllegalEntry);
        return;
    }
    const uint32_t saved_sp = ctx.gpr[kSp];
    // The kernel rounds the size up to whole 256-byte granules; a failed
    // allocation leaves the function on the caller's own stack.
    int32_t block = k.allocate_block("ExtendStack", kPlaceHighest, size, 0);
    const MemoryBlock* area = block > 0 ? k.find_block(block) : nullptr;
    if (area != nullptr) {
        const uint64_t end = uint64_t{area->address} + area->size;
        ctx.gpr[kSp] = static_cast<uint32_t>(end & ~uint64_t{kStackAlignment - 1});
    } else {
        block = 0;
    }
    k.call_guest(
        ctx, function, {argument, 0, 0, 0, 0, 0, 0, 0},
        [saved_sp, block](ambrel::AllegrexContext& c, uint32_t result) {
            Kernel& kernel_now = kernel();
            c.gpr[kSp] = saved_sp;
            if (block != 0) {
                kernel_now.free_block(block);
            }
            kernel_now.finish(c, result);
        },
        4);
}

}  // namespace

void register_mutexes(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateMutex", create_mutex);
    registrar.add(kThreadMan, "sceKernelDeleteMutex", delete_mutex);
    registrar.add(kThreadMan, "sceKernelLockMutex", lock_mutex_handler);
    registrar.add(kThreadMan, "sceKernelTryLockMutex", try_lock_mutex);
    registrar.add(kThreadMan, "sceKernelUnlockMutex", unlock_mutex_handler);
}

void register_lightweight_mutexes(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: work areas of an earlier kernel must not name
    // its mutexes.
    lw_mutex_uids().clear();
    registrar.add(kThreadMan, "sceKernelCreateLwMutex", create_lw_mutex);
    registrar.add(kThreadMan, "sceKernelDeleteLwMutex", delete_lw_mutex);
    // The CB form delivers no callbacks.
    registrar.add(kKernelLibrary, "sceKernelLockLwMutex", lock_lw_mutex);
    registrar.add(kKernelLibrary, "sceKernelLockLwMutexCB", lock_lw_mutex);
    registrar.add(kKernelLibrary, "sceKernelUnlockLwMutex", unlock_lw_mutex);
}

void register_stack_extension(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelExtendThreadStack", extend_thread_stack);
}

}  // namespace kelvane
