// The synchronisation objects whose waiting threads queue inside their
// records. The thread-manager handlers create the records and queue the
// waiters; the kernel's release passes hand the objects to them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace kelvane {

// UIDs of waiting threads, oldest first. Entries of threads that have since
// stopped waiting are skipped by every pass.
using WaitQueue = std::deque<int32_t>;

struct Semaphore {
    std::string name;
    uint32_t attribute = 0;
    // Signed: a signal of a negative count lowers it below 0.
    int32_t count = 0;
    int32_t maximum = 0;
    WaitQueue waiters;
};

struct EventFlag {
    std::string name;
    // Bit 0x200: several threads may wait at once.
    uint32_t attribute = 0;
    uint32_t pattern = 0;
    WaitQueue waiters;
    uint32_t initial_pattern = 0;
};

// Event-flag wait modes.
inline constexpr uint32_t kEventFlagWaitOr = 0x01;
inline constexpr uint32_t kEventFlagClearAll = 0x10;
inline constexpr uint32_t kEventFlagClearPattern = 0x20;

struct Mutex {
    std::string name;
    // Bit 0x200: the owner may lock again.
    uint32_t attribute = 0;
    // 0 when unlocked.
    int32_t owner = 0;
    int32_t lock_count = 0;
    WaitQueue waiters;
};

struct Mailbox {
    std::string name;
    uint32_t attributes = 0;
    // Guest addresses of the queued messages, oldest first.
    std::deque<uint32_t> messages;
    WaitQueue waiters;
};

}  // namespace kelvane
