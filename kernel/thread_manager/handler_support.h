// Small pieces the thread-manager handlers share: reading arguments, the
// optional result and timeout words, deleting an object whose waiters queue
// in the kernel, and finding the threads parked on one object's host poll.
#pragma once

#include <cstdint>
#include <optional>

#include "core/allegrex_context.h"
#include "core/guest_memory.h"
#include "kernel/kernel.h"

namespace kelvane {

// Argument registers hold the guest's signed values (UIDs, counts) as words.
inline int32_t signed_arg(const ambrel::AllegrexContext& ctx, uint32_t reg) {
    return static_cast<int32_t>(ctx.gpr[reg]);
}

// A result word the caller may leave out by passing address 0.
inline void store_if(ambrel::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0) {
        memory.store32(address, value);
    }
}

// The timeout word of a wait; address 0 waits for ever.
inline std::optional<uint64_t> read_timeout(const ambrel::GuestMemory& memory, uint32_t address) {
    if (address == 0) {
        return std::nullopt;
    }
    return memory.load32(address);
}

// Deletes the object of `uid` from its kernel table, ending the wait of every
// thread queued on it.
template <typename Table>
void delete_queued_object(Kernel& k, ambrel::AllegrexContext& ctx, Table& table, int32_t uid,
                          uint32_t unknown_error) {
    const auto found = table.find(uid);
    if (found == table.end()) {
        k.finish(ctx, unknown_error);
        return;
    }
    k.cancel_waiters(found->second.waiters, kErrorWaitDeleted);
    table.erase(found);
    k.finish(ctx, 0);
}

// Calls `visit(thread, poll)` for every thread in a host wait whose poll is a
// `Poll` of the object `uid`.
template <typename Poll, typename Visit>
void for_each_host_waiter(Kernel& k, int32_t uid, Visit&& visit) {
    for (const auto& [thread_uid, thread] : k.threads) {
        if (thread->status != ThreadStatus::waiting || thread->wait.kind != WaitKind::host) {
            continue;
        }
        const Poll* poll = thread->wait.poll.template target<Poll>();
        if (poll != nullptr && poll->uid == uid) {
            visit(*thread, *poll);
        }
    }
}

}  // namespace kelvane
