// Fixed-length pools: one kernel memory block cut into equal blocks. Threads
// that find no free block queue in strict arrival order on the pool's ticket
// queue and wait on a host condition that the kernel polls; only the thread
// at the head of the queue may take a block.
#include <algorithm>
#include <array>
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

constexpr uint32_t kErrorIllegalAttribute = 0x80020191;
constexpr uint32_t kErrorUnknownFpl = 0x8002019D;
constexpr uint32_t kErrorIllegalMemorySize = 0x800201B7;

constexpr uint32_t kFplAttrPriorityWaiters = 0x100;
constexpr uint32_t kFplAttrHighMemory = 0x4000;
constexpr uint32_t kFplKnownAttributes = kFplAttrPriorityWaiters | kFplAttrHighMemory;
// Alignments up to this are met by the memory block's own granule.
constexpr uint32_t kPlainPlacementAlignment = 4;
constexpr uint32_t kOptionWithAlignment = 8;
// The information record: size word, name, attributes, block size, block
// count, free blocks, waiting threads.
constexpr uint32_t kRecordSize = 56;
constexpr uint32_t kRecordFirstWord = 36;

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

FplObject* find_fpl(int32_t uid) { return find_object(fpl_table(), uid); }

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

// Takes out the tickets of threads that no longer wait for them: such a
// ticket would otherwise stay first in line and keep every later caller from
// the pool for good. `keep` is the caller's own ticket while its wait is
// still being set up.
void drop_stale_tickets(int32_t uid, FixedPool& pool, uint64_t keep = 0) {
    std::erase_if(pool.queue, [&](uint64_t ticket) {
        return ticket != keep && !ticket_waited<FplPoll>(kernel(), uid, ticket);
    });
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

// The pool of a0, its queue rid of the tickets nobody waits on; nullptr, with
// the call ended, when there is none.
FplObject* live_fpl_argument(Kernel& k, AllegrexContext& context) {
    const int32_t uid = signed_arg(context, kA0);
    FplObject* object = find_fpl(uid);
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return nullptr;
    }
    drop_stale_tickets(uid, object->pool);
    return object;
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
    const auto found = fpl_table().find(signed_arg(context, kA0));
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
    FplObject* object = live_fpl_argument(k, context);
    if (object == nullptr) {
        return;
    }
    FixedPool& pool = object->pool;
    const int32_t uid = signed_arg(context, kA0);
    const uint32_t result_address = context.gpr[kA1];
    const uint32_t timeout_address = context.gpr[kA2];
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
    FplObject* object = live_fpl_argument(k, context);
    if (object == nullptr) {
        return;
    }
    FixedPool& pool = object->pool;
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
    FplObject* object = find_fpl(signed_arg(context, kA0));
    if (object == nullptr) {
        k.finish(context, kErrorUnknownFpl);
        return;
    }
    k.finish(context, object->pool.free(context.gpr[kA1]) ? 0 : kErrorUnknownMemoryBlock);
}

void cancel_fpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    FplObject* object = live_fpl_argument(k, context);
    if (object == nullptr) {
        return;
    }
    const uint32_t dropped = object->pool.cancel_waiters();
    store_if(runtime.memory, context.gpr[kA1], dropped);
    k.finish(context, 0);
}

// Each field is written only when the caller's size word covers its last
// byte; the name gives as many of its 32 bytes as fit.
void refer_fpl_status(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const FplObject* object = live_fpl_argument(k, context);
    if (object == nullptr) {
        return;
    }
    const FixedPool& pool = object->pool;
    const uint32_t address = context.gpr[kA1];
    const uint32_t size = runtime.memory.load32(address);
    std::array<uint8_t, kRecordSize> record{};
    std::memcpy(record.data() + 4, object->name.data(), std::min<size_t>(object->name.size(), 32));
    put_le32(record, 36, object->attributes);
    put_le32(record, 40, pool.block_size);
    put_le32(record, 44, static_cast<uint32_t>(pool.in_use.size()));
    put_le32(record, 48, pool.free_count());
    put_le32(record, 52, static_cast<uint32_t>(pool.queue.size()));
    const uint32_t words_end = std::min(size, kRecordSize);
    const uint32_t end = size <= kRecordFirstWord
                             ? size
                             : kRecordFirstWord + (words_end - kRecordFirstWord) / 4 * 4;
    store_record(runtime.memory, address, record, 4, end);
    k.finish(context, 0);
}

}  // namespace

void register_fpls(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: pools of an earlier kernel must not answer to them.
    fpl_table().clear();
    registrar.add(kThreadMan, "sceKernelCreateFpl", create_fpl);
    registrar.add(kThreadMan, "sceKernelDeleteFpl", delete_fpl);
    registrar.add(kThreadMan, "sceKernelAllocateFpl", allocate_fpl);
    registrar.add(kThreadMan, "sceKernelAllocateFplCB", allocate_fpl);
    registrar.add(kThreadMan, "sceKernelTryAllocateFpl", try_allocate_fpl);
    registrar.add(kThreadMan, "sceKernelFreeFpl", free_fpl);
    registrar.add(kThreadMan, "sceKernelCancelFpl", cancel_fpl);
    registrar.add(kThreadMan, "sceKernelReferFplStatus", refer_fpl_status);
}

}  // namespace kelvane
