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

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr const char* kLibrary = "ThreadManForUser";

constexpr uint32_t kErrorUnknownVpl = 0x8002019C;

constexpr uint32_t kVplAttrHighMemory = 0x4000;
constexpr uint64_t kNameLimit = 32;
constexpr uint64_t kHeaderSize = 8;

constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;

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

VplObject* find_vpl(int32_t uid) {
    const auto found = vpl_table().find(uid);
    return found == vpl_table().end() ? nullptr : &found->second;
}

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
            if (result_address != 0) {
                memory->store32(result_address, *address);
            }
            return 0u;
        }
        if (!timed_out) {
            return std::nullopt;
        }
        if (timeout_address != 0) {
            memory->store32(timeout_address, 0);
        }
        return kErrorWaitTimeout;
    }
};

// Counted from the threads that still wait, so a wait that was released or
// whose thread was terminated no longer counts.
uint32_t vpl_waiting(int32_t uid, const VplObject& pool) {
    uint32_t waiting = 0;
    for (const auto& [thread_uid, thread] : kernel().threads) {
        if (thread->status != ThreadStatus::waiting || thread->wait.kind != WaitKind::host) {
            continue;
        }
        const VplPoll* poll = thread->wait.poll.target<VplPoll>();
        if (poll != nullptr && poll->uid == uid && poll->generation == pool.generation) {
            ++waiting;
        }
    }
    return waiting;
}

void store_le32(std::array<uint8_t, 52>& record, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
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
    const auto found = vpl_table().find(static_cast<int32_t>(context.gpr[kA0]));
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
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    VplObject* pool = find_vpl(uid);
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t size = context.gpr[kA1];
    if (size == 0 || size > pool->size) {
        k.finish(context, kErrorIllegalArgument);
        return;
    }
    const uint32_t result_address = context.gpr[kA2];
    const uint32_t timeout_address = context.gpr[kA3];
    std::optional<uint64_t> timeout;
    if (timeout_address != 0) {
        timeout = runtime.memory.load32(timeout_address);
    }
    if (const std::optional<uint32_t> address = vpl_try_allocate(*pool, size)) {
        if (result_address != 0) {
            runtime.memory.store32(result_address, *address);
        }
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
    VplObject* pool = find_vpl(static_cast<int32_t>(context.gpr[kA0]));
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t size = context.gpr[kA1];
    if (size == 0 || size > pool->size) {
        k.finish(context, kErrorIllegalArgument);
        return;
    }
    const std::optional<uint32_t> address = vpl_try_allocate(*pool, size);
    if (!address) {
        k.finish(context, kErrorNoMemory);
        return;
    }
    if (context.gpr[kA2] != 0) {
        runtime.memory.store32(context.gpr[kA2], *address);
    }
    k.finish(context, 0);
}

void free_vpl(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    VplObject* pool = find_vpl(static_cast<int32_t>(context.gpr[kA0]));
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
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    VplObject* pool = find_vpl(uid);
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t waiting = vpl_waiting(uid, *pool);
    ++pool->generation;
    if (context.gpr[kA1] != 0) {
        runtime.memory.store32(context.gpr[kA1], waiting);
    }
    k.finish(context, 0);
}

// Written byte by byte, only as far as the caller's size word reaches: a
// caller that declares a short record gets its front, and nothing past it.
void refer_vpl_status(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = static_cast<int32_t>(context.gpr[kA0]);
    const VplObject* pool = find_vpl(uid);
    if (pool == nullptr) {
        k.finish(context, kErrorUnknownVpl);
        return;
    }
    const uint32_t address = context.gpr[kA1];
    const uint32_t size = runtime.memory.load32(address);
    std::array<uint8_t, 52> record{};
    store_le32(record, 0, size);
    std::memcpy(record.data() + 4, pool->name.data(), std::min<size_t>(pool->name.size(), 32));
    store_le32(record, 36, pool->attributes);
    store_le32(record, 40, pool->size);
    store_le32(record, 44, vpl_free_size(*pool));
    store_le32(record, 48, vpl_waiting(uid, *pool));
    const uint32_t end = std::min<uint32_t>(size, static_cast<uint32_t>(record.size()));
    for (uint32_t i = 4; i < end; ++i) {
        runtime.memory.store8(address + i, record[i]);
    }
    k.finish(context, 0);
}

}  // namespace

void register_vpls(HleRegistrar& registrar) {
    // A registration binds the handlers for a freshly made kernel, whose UID
    // counter starts again: pools of an earlier kernel must not answer to them.
    vpl_table().clear();
    registrar.add(kLibrary, "sceKernelCreateVpl", create_vpl);
    registrar.add(kLibrary, "sceKernelDeleteVpl", delete_vpl);
    registrar.add(kLibrary, "sceKernelAllocateVpl", allocate_vpl);
    registrar.add(kLibrary, "sceKernelAllocateVplCB", allocate_vpl);
    registrar.add(kLibrary, "sceKernelTryAllocateVpl", try_allocate_vpl);
    registrar.add(kLibrary, "sceKernelFreeVpl", free_vpl);
    registrar.add(kLibrary, "sceKernelCancelVpl", cancel_vpl);
    registrar.add(kLibrary, "sceKernelReferVplStatus", refer_vpl_status);
}

}  // namespace kelvane
