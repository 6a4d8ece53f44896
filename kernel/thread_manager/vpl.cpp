// Variable-length pools: one kernel memory block carved first fit into blocks
// of any length. The bookkeeping stays on the host; the headers in front of
// the blocks are reserved in guest memory but never written. A thread that
// asks for more than fits waits on a host condition that the kernel polls.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr uint32_t kErrorUnknownVpl = 0x8002019C;

constexpr uint32_t kVplAttrHighMemory = 0x4000;
constexpr uint64_t kHeaderSize = 8;
constexpr uint32_t kRecordSize = 52;

struct VplObject {
    std::string name;
    uint32_t attributes = 0;
    int32_t block_uid = 0;
    uint32_t base = 0;
    // As requested; the memory block may be larger.
    uint32_t size = 0;
    // Start of each block's header -> its length including the header.
    std::map<uint32_t, uint32_t> allocations;
    // Raised by every cancel, so that the waits it ended can tell.
    uint64_t generation = 0;
};

std::map<int32_t, VplObject>& vpl_table() {
    static std::map<int32_t, VplObject> table;
    return table;
}

VplObject* find_vpl(int32_t uid) { return find_object(vpl_table(), uid); }

// Placed first fit from the low end of the pool, whatever the attributes.
// The length is computed in 64 bits, so no request can wrap.
std::optional<uint32_t> vpl_try_allocate(VplObject& pool, uint32_t size) {
    const uint64_t needed = ((uint64_t{size} + 7) & ~uint64_t{7}) + kHeaderSize;
    uint64_t cursor = pool.base;
    for (const auto& [start, length] : pool.allocations) {
        if (start - cursor >= needed) {
            break;
        }
        cursor = uint64_t{start} + length;
    }
    const uint64_t end = uint64_t{pool.base} + pool.size;
    if (cursor > end || end - cursor < needed) {
        return std::nullopt;
    }
    pool.allocations.emplace(static_cast<uint32_t>(cursor), static_cast<uint32_t>(needed));
    return static_cast<uint32_t>(cursor + kHeaderSize);
}

// The largest gap, less its header; 0 when no gap holds a header.
uint32_t vpl_free_size(const VplObject& pool) {
    uint64_t largest = 0;
    uint64_t cursor = pool.base;
    for (const auto& [start, length] : pool.allocations) {
        largest = std::max<uint64_t>(largest, start - cursor);
        cursor = uint64_t{start} + length;
    }
    largest = std::max<uint64_t>(largest, uint64_t{pool.base} + pool.size - cursor);
    return largest < kHeaderSize ? 0 : static_cast<uint32_t>(largest - kHeaderSize);
}

// The condition of a thread waiting for room. A named type, so that the
// pool can recognise its own waiters among the kernel's host waits.
struct VplPoll {
    int32_t uid = 0;
    uint32_t size = 0;
    uint32_t result_address = 0;
    uint32_t timeout_address = 0;
    uint64_t generation = 0;
    GuestMemory* memory = nullptr;

    std::optional<uint32_t> operator()(bool timed_out) const {
        VplObject* pool = find_vpl(uid);
        if (pool == nullptr) {
            return kErrorWaitDeleted;
        }
        if (pool->generation != generation) {
            return kErrorWaitCancelled;
        }
        if (const std::optional<uint32_t> address = vpl_try_allocate(*pool, size)) {
            store_if(*memory, result_address, *address);
            return 0u;
        }
        if (!timed_out) {
            return std::nullopt;
        }
        store_if(*memory, timeout_address, 0);
        return kErrorWaitTimeout;
    }
};

// Counted from the threads that still wait, so a wait that was released or
// whose thread was terminated no longer counts.
uint32_t vpl_waiting(int32_t uid, const VplObject& pool) {
    uint32_t waiting = 0;
    for_each_host_waiter<VplPoll>(kernel(), uid, [&](const Thread&, const VplPoll& poll) {
        waiting += poll.generation == pool.generation ? 1 : 0;
    });
    return waiting;
}

// The pool of a0, when the size in a1 is one it can ever hold; otherwise the
// call ends with the error and the answer is nullptr.
VplObject* pool_for_request(Kernel& k, AllegrexContext& context) {
    VplObject* pool = find_vpl(signed_arg(context, kA0));
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return nullptr;
    }
    const uint32_t size = context.gpr[kA1];
    if (size == 0 || size > pool->size) {
        k.finish(context, kErrorIllegalArgument);
        return nullptr;
    }
    return pool;
}

void create_vpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    std::string name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    const uint32_t attributes = context.gpr[kA2];
    const int32_t size = static_cast<int32_t>(context.gpr[kA3]);
    if (size <= 0) {
        k.finish(context, kErrorIllegalArgument);
        return;
    }
    const uint32_t placement = (attributes & kVplAttrHighMemory) != 0 ? kPlaceHighest : kPlaceLowest;
    const int32_t block = k.allocate_block("vpl:" + name, placement, static_cast<uint32_t>(size), 0);
    if (block < 0) {
        k.finish(context, static_cast<uint32_t>(block));
        return;
    }
    const uint32_t base = k.find_block(block)->address;
    const int32_t uid = k.next_uid++;
    if (trace_sync()) {
        log_sync("[kernel] vpl " + name + " size=" + ambrel::hex32(static_cast<uint32_t>(size)) +
                 " at " + ambrel::hex32(base) + " uid=" + std::to_string(uid));
    }
    VplObject pool;
    pool.name = std::move(name);
    pool.attributes = attributes;
    pool.block_uid = block;
    pool.base = base;
    pool.size = static_cast<uint32_t>(size);
    vpl_table().insert_or_assign(uid, std::move(pool));
    k.finish(context, static_cast<uint32_t>(uid));
}

void delete_vpl(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const auto found = vpl_table().find(signed_arg(context, kA0));
    if (found == vpl_table().end()) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    k.free_block(found->second.block_uid);
    vpl_table().erase(found);
    k.finish(context, 0);
}

void allocate_vpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    VplObject* pool = pool_for_request(k, context);
    if (pool == nullptr) {
        return;
    }
    const int32_t uid = signed_arg(context, kA0);
    const uint32_t size = context.gpr[kA1];
    const uint32_t result_address = context.gpr[kA2];
    const uint32_t timeout_address = context.gpr[kA3];
    const std::optional<uint64_t> timeout = read_timeout(runtime.memory, timeout_address);
    if (const std::optional<uint32_t> address = vpl_try_allocate(*pool, size)) {
        store_if(runtime.memory, result_address, *address);
        k.finish(context, 0);
        return;
    }
    k.wait_host(context, timeout,
                VplPoll{uid, size, result_address, timeout_address, pool->generation,
                        &runtime.memory},
                false);
}

void try_allocate_vpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    VplObject* pool = pool_for_request(k, context);
    if (pool == nullptr) {
        return;
    }
    const std::optional<uint32_t> address = vpl_try_allocate(*pool, context.gpr[kA1]);
    if (!address) {
        k.finish(context, kErrorNoMemory);
        return;
    }
    store_if(runtime.memory, context.gpr[kA2], *address);
    k.finish(context, 0);
}

void free_vpl(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    VplObject* pool = find_vpl(signed_arg(context, kA0));
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t header = context.gpr[kA1] - static_cast<uint32_t>(kHeaderSize);
    const auto found = pool->allocations.find(header);
    if (found == pool->allocations.end()) {
        k.finish(context, kErrorUnknownMemoryBlock);
        return;
    }
    pool->allocations.erase(found);
    k.finish(context, 0);
}

void cancel_vpl(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(context, kA0);
    VplObject* pool = find_vpl(uid);
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t waiting = vpl_waiting(uid, *pool);
    ++pool->generation;
    store_if(runtime.memory, context.gpr[kA1], waiting);
    k.finish(context, 0);
}

// Written byte by byte, only as far as the caller's size word reaches: a
// caller that declares a short record gets its front, and nothing past it.
void refer_vpl_status(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = signed_arg(context, kA0);
    const VplObject* pool = find_vpl(uid);
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t address = context.gpr[kA1];
    const uint32_t size = runtime.memory.load32(address);
    std::array<uint8_t, kRecordSize> record{};
    std::memcpy(record.data() + 4, pool->name.data(), std::min<size_t>(pool->name.size(), 32));
    put_le32(record, 36, pool->attributes);
    put_le32(record, 40, pool->size);
    put_le32(record, 44, vpl_free_size(*pool));
    put_le32(record, 48, vpl_waiting(uid, *pool));
    store_record(runtime.memory, address, record, 4, size);
    k.finish(context, 0);
}

}  // namespace

void register_vpls(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: pools of an earlier kernel must not answer to them.
    vpl_table().clear();
    registrar.add(kThreadMan, "sceKernelCreateVpl", create_vpl);
    registrar.add(kThreadMan, "sceKernelDeleteVpl", delete_vpl);
    registrar.add(kThreadMan, "sceKernelAllocateVpl", allocate_vpl);
    registrar.add(kThreadMan, "sceKernelAllocateVplCB", allocate_vpl);
    registrar.add(kThreadMan, "sceKernelTryAllocateVpl", try_allocate_vpl);
    registrar.add(kThreadMan, "sceKernelFreeVpl", free_vpl);
    registrar.add(kThreadMan, "sceKernelCancelVpl", cancel_vpl);
    registrar.add(kThreadMan, "sceKernelReferVplStatus", refer_vpl_status);
}

}  // namespace kelvane
