// Fixed-length pools: one kernel memory block cut into equal blocks. Threads
// that find no free block queue in strict arrival order on the pool's ticket
// queue and wait on a host condition that the kernel polls; only the thread
// at the head of the queue may take a block.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/fixed_pool.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;
using kernel_pools::FixedPool;
using kernel_pools::FixedPoolLayout;

constexpr const char* kLibrary = "ThreadManForUser";

constexpr uint32_t kErrorIllegalAttribute = 0x80020191;
constexpr uint32_t kErrorUnknownFpl = 0x8002019D;
constexpr uint32_t kErrorIllegalMemorySize = 0x800201B7;

constexpr uint32_t kFplAttrPriorityWaiters = 0x100;
constexpr uint32_t kFplAttrHighMemory = 0x4000;
constexpr uint32_t kFplKnownAttributes = kFplAttrPriorityWaiters | kFplAttrHighMemory;
// Alignments up to this are met by the memory block's own granule.
constexpr uint32_t kPlainPlacementAlignment = 4;
constexpr uint32_t kOptionWithAlignment = 8;
constexpr uint64_t kNameLimit = 32;

constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;
constexpr int kT0 = 8;
constexpr int kT1 = 9;

struct FplObject {
    std::string name;
    uint32_t attributes = 0;
    int32_t block_uid = 0;
    FixedPool pool;
};

std::map<int32_t, FplObject>& fpl_table() {
    static std::map<int32_t, FplObject> table;
    return table;
}

FplObject* find_fpl(int32_t uid) {
    const auto found = fpl_table().find(uid);
    return found == fpl_table().end() ? nullptr : &found->second;
}

std::string hex(uint32_t value) { return ambrel::hex32(value); }

// The condition of a thread queued for a block. A named type, so that the
// pool can recognise its own waiters among the kernel's host waits.
struct FplPoll {
    int32_t uid = 0;
    uint32_t result_address = 0;
    uint32_t timeout_address = 0;
    uint64_t ticket = 0;
    uint64_t generation = 0;
    GuestMemory* memory = nullptr;

    std::optional<uint32_t> operator()(bool timed_out) const;
};

// Takes out the tickets of threads that no longer wait for them: a wait can
// end without the poll seeing it (a released wait, a terminated thread, a
// wait the kernel refused), and such a ticket would otherwise stay first in
// line and keep every later caller from the pool for good. `keep` is the
// caller's own ticket while its wait is still being set up.
void drop_stale_tickets(int32_t uid, FixedPool& pool, uint64_t keep = 0) {
    const auto waits_with = [uid](uint64_t ticket) {
        bool waited = false;
        for_each_host_waiter<FplPoll>(kernel(), uid, [&](const auto&, const FplPoll& poll) {
            waited = waited || poll.ticket == ticket;
        });
        return waited;
    };
    std::erase_if(pool.queue, [&](uint64_t ticket) { return ticket != keep && !waits_with(ticket); });
}

std::optional<uint32_t> FplPoll::operator()(bool timed_out) const {
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        return kErrorWaitDeleted;
    }
    FixedPool& pool = object->pool;
    if (pool.generation != generation) {
        return kErrorWaitCancelled;
    }
    drop_stale_tickets(uid, pool, ticket);
    if (pool.first_in_line(ticket)) {
        if (const std::optional<uint32_t> address = pool.allocate()) {
            pool.leave(ticket);
            store_if(*memory, result_address, *address);
            return 0u;
        }
    }
    if (!timed_out) {
        return std::nullopt;
    }
    pool.leave(ticket);
    store_if(*memory, timeout_address, 0);
    return kErrorWaitTimeout;
}

void create_fpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    std::string name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    const uint32_t partition = context.gpr[kA1];
    const uint32_t attributes = context.gpr[kA2];
    const uint32_t block_size = context.gpr[kA3];
    const uint32_t count = context.gpr[kT0];
    const uint32_t option = context.gpr[kT1];
    uint32_t alignment = 0;
    if (option != 0 && runtime.memory.load32(option) >= kOptionWithAlignment) {
        alignment = runtime.memory.load32(option + 4);
    }
    if (trace_sync()) {
        log_sync("[kernel] CreateFpl \"" + name + "\" partition=" + std::to_string(partition) +
                 " attr=" + hex(attributes) + " block=" + hex(block_size) +
                 " count=" + std::to_string(count) + " option=" + hex(option) +
                 " align=" + std::to_string(alignment));
    }
    if ((attributes & ~kFplKnownAttributes) != 0) {
        k.finish(context, kErrorIllegalAttribute);
        return;
    }
    const std::optional<FixedPoolLayout> layout =
        kernel_pools::fixed_pool_layout(block_size, count, alignment);
    if (!layout) {
        k.finish(context, block_size == 0 || count == 0 ? kErrorIllegalMemorySize
                                                        : kErrorIllegalArgument);
        return;
    }
    if ((attributes & kFplAttrPriorityWaiters) != 0) {
        log_once("fpl-priority",
                 "[kernel] an Fpl asks for waiters by priority; they are served in order");
    }
    const bool high = (attributes & kFplAttrHighMemory) != 0;
    const bool aligned = layout->alignment > kPlainPlacementAlignment;
    const uint32_t placement = aligned ? (high ? kPlaceHighestAligned : kPlaceLowestAligned)
                                       : (high ? kPlaceHighest : kPlaceLowest);
    const int32_t block = k.allocate_block("fpl:" + name, placement, layout->total_size,
                                           aligned ? layout->alignment : 0);
    if (block < 0) {
        k.finish(context, kErrorNoMemory);
        return;
    }
    const uint32_t base = k.find_block(block)->address;
    // Built only once the guest memory exists: its in-use flags then never
    // cost the host more than the pool's guest memory.
    FixedPool pool(base, block_size, count, *layout);
    const int32_t uid = k.next_uid++;
    if (trace_sync()) {
        log_sync("[kernel] fpl " + name + " uid=" + std::to_string(uid) + " at " + hex(base) +
                 " bytes=" + hex(layout->total_size));
    }
    fpl_table().insert_or_assign(uid, FplObject{std::move(name), attributes, block, std::move(pool)});
    k.finish(context, static_cast<uint32_t>(uid));
}

void delete_fpl(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const auto found = fpl_table().find(static_cast<int32_t>(context.gpr[kA0]));
    if (found == fpl_table().end()) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    k.free_block(found->second.block_uid);
    fpl_table().erase(found);
    k.finish(context, 0);
}

void allocate_fpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    FixedPool& pool = object->pool;
    const uint32_t result_address = context.gpr[kA1];
    const uint32_t timeout_address = context.gpr[kA2];
    drop_stale_tickets(uid, pool);
    if (pool.queue.empty()) {
        if (const std::optional<uint32_t> address = pool.allocate()) {
            store_if(runtime.memory, result_address, *address);
            if (trace_sync()) {
                log_sync("[kernel] AllocateFpl " + std::to_string(uid) + " -> " + hex(*address));
            }
            k.finish(context, 0);
            return;
        }
    }
    const std::optional<uint64_t> timeout = read_timeout(runtime.memory, timeout_address);
    const uint64_t ticket = pool.enqueue();
    const FplPoll poll{uid, result_address, timeout_address, ticket, pool.generation,
                       &runtime.memory};
    if (trace_sync()) {
        log_sync("[kernel] AllocateFpl " + std::to_string(uid) + " waits");
    }
    k.wait_host(context, timeout, poll, false);
}

void try_allocate_fpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    FixedPool& pool = object->pool;
    drop_stale_tickets(uid, pool);
    // Waiting threads come first, even when a block is free.
    const std::optional<uint32_t> address =
        pool.queue.empty() ? pool.allocate() : std::optional<uint32_t>();
    if (!address) {
        k.finish(context, kErrorNoMemory);
        return;
    }
    store_if(runtime.memory, context.gpr[kA1], *address);
    k.finish(context, 0);
}

void free_fpl(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    FplObject* object = find_fpl(static_cast<int32_t>(context.gpr[kA0]));
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    k.finish(context, object->pool.free(context.gpr[kA1]) ? 0 : kErrorUnknownMemoryBlock);
}

void cancel_fpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    drop_stale_tickets(uid, object->pool);
    const uint32_t dropped = object->pool.cancel_waiters();
    store_if(runtime.memory, context.gpr[kA1], dropped);
    k.finish(context, 0);
}

// Each field is written only when the caller's size word covers its last
// byte; the name gives as many of its 32 bytes as fit.
void refer_fpl_status(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    FixedPool& pool = object->pool;
    drop_stale_tickets(uid, pool);
    GuestMemory& memory = runtime.memory;
    const uint32_t address = context.gpr[kA1];
    const uint32_t size = memory.load32(address);
    if (size > 4) {
        char name[32] = {};
        std::memcpy(name, object->name.data(), std::min<size_t>(object->name.size(), sizeof name));
        const uint32_t length = std::min<uint32_t>(size - 4, sizeof name);
        for (uint32_t i = 0; i < length; ++i) {
            memory.store8(address + 4 + i, static_cast<uint8_t>(name[i]));
        }
    }
    const std::pair<uint32_t, uint32_t> words[] = {
        {36, object->attributes},
        {40, pool.block_size},
        {44, static_cast<uint32_t>(pool.in_use.size())},
        {48, pool.free_count()},
        {52, static_cast<uint32_t>(pool.queue.size())},
    };
    for (const auto& [offset, value] : words) {
        if (size >= offset + 4) {
            for (uint32_t i = 0; i < 4; ++i) {
                memory.store8(address + offset + i, static_cast<uint8_t>(value >> (8 * i)));
            }
        }
    }
    k.finish(context, 0);
}

}  // namespace

void register_fpls(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: pools of an earlier kernel must not answer to them.
    fpl_table().clear();
    registrar.add(kLibrary, "sceKernelCreateFpl", create_fpl);
    registrar.add(kLibrary, "sceKernelDeleteFpl", delete_fpl);
    registrar.add(kLibrary, "sceKernelAllocateFpl", allocate_fpl);
    registrar.add(kLibrary, "sceKernelAllocateFplCB", allocate_fpl);
    registrar.add(kLibrary, "sceKernelTryAllocateFpl", try_allocate_fpl);
    registrar.add(kLibrary, "sceKernelFreeFpl", free_fpl);
    registrar.add(kLibrary, "sceKernelCancelFpl", cancel_fpl);
    registrar.add(kLibrary, "sceKernelReferFplStatus", refer_fpl_status);
}

}  // namespace kelvane
