// Small pieces the thread-manager handlers share: the argument registers and
// library names, reading arguments, the optional result and timeout words,
// finding and deleting objects, building information records, and finding
// the threads parked on one object's host poll.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allegrex_context.h"
#include "core/guest_memory.h"
#include "kernel/kernel.h"

namespace kelvane {

inline constexpr uint32_t kA0 = 4;
inline constexpr uint32_t kA1 = 5;
inline constexpr uint32_t kA2 = 6;
inline constexpr uint32_t kA3 = 7;
inline constexpr uint32_t kT0 = 8;
inline constexpr uint32_t kT1 = 9;
inline constexpr uint32_t kGp = 28;
inline constexpr uint32_t kSp = 29;

inline constexpr const char* kThreadMan = "ThreadManForUser";
inline constexpr const char* kKernelLibrary = "Kernel_Library";

// The longest name an object keeps.
inline constexpr uint64_t kNameLimit = 32;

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

// The record of `uid` in one of the object tables, or nullptr.
template <typename Table>
auto* find_object(Table& table, int32_t uid) {
    const auto found = table.find(uid);
    return found != table.end() ? &found->second : nullptr;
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

// How many bytes from the start of the range are guest memory.
inline uint32_t guest_prefix(const ambrel::GuestMemory& memory, uint32_t address, uint32_t size) {
    if (memory.contains(address, size)) {
        return size;
    }
    uint64_t good = 0;
    uint64_t bad = size;
    while (bad - good > 1) {
        const uint64_t middle = good + (bad - good) / 2;
        (memory.contains(address, middle) ? good : bad) = middle;
    }
    return static_cast<uint32_t>(good);
}

// A little-endian word of an information record built on the host.
inline void put_le32(std::span<uint8_t> record, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Stores the bytes [from, end) of a record, byte by byte, and none past the
// record's own end: the caller's size word decides how far a record reaches.
inline void store_record(ambrel::GuestMemory& memory, uint32_t address,
                         std::span<const uint8_t> record, uint32_t from, uint32_t end) {
    const uint32_t stop = std::min(end, static_cast<uint32_t>(record.size()));
    for (uint32_t i = from; i < stop; ++i) {
        memory.store8(address + i, record[i]);
    }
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

// Whether a thread still waits on `ticket` of the object `uid`. A wait can end
// without its poll seeing it (a released wait, a terminated thread, a caller
// the kernel would not park), and the ticket it held must then be dropped.
template <typename Poll>
bool ticket_waited(Kernel& k, int32_t uid, uint64_t ticket) {
    bool waited = false;
    for_each_host_waiter<Poll>(k, uid, [&](const Thread&, const Poll& poll) {
        waited = waited || poll.ticket == ticket;
    });
    return waited;
}

}  // namespace kelvane
