// A guest thread as the kernel keeps it: a saved register context, its stack,
// its scheduling state and what it waits for while it cannot run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/allegrex_context.h"

namespace kelvane {

enum class ThreadStatus : uint32_t {
    dormant = 0,
    ready = 1,
    running = 2,
    waiting = 3,
    dead = 4,
};

enum class WaitKind : uint32_t {
    none = 0,
    delay = 1,
    sleep = 2,
    sema = 3,
    eventflag = 4,
    mutex = 5,
    mailbox = 6,
    vblank = 7,
    thread_end = 8,
    host = 9,
};

// "dormant", "ready", ...; "?" for a value outside the enumeration.
const char* thread_status_name(ThreadStatus status);
// "none", "delay", ..., "thread-end", "host"; "?" above 9.
const char* wait_kind_name(WaitKind kind);

// The condition of a host wait: given whether the wait has timed out, the
// value the waiting call returns, or nothing while it must go on waiting.
using HostWaitPoll = std::function<std::optional<uint32_t>(bool timed_out)>;

struct WaitState {
    WaitKind kind = WaitKind::none;
    // The UID waited on; for vblank waits the number of vblanks still to wait.
    int32_t object = 0;
    // Units of a semaphore, lock count of a mutex, bits of an event flag.
    uint32_t value = 0;
    // Event-flag mode: bit 0 OR, 0x10 clear all, 0x20 clear the wanted bits.
    uint32_t mode = 0;
    // Guest word that receives the event flag's bits or the mailbox message.
    uint32_t result_address = 0;
    // Guest word holding the timeout in microseconds; rewritten with the time
    // left when the wait ends.
    uint32_t timeout_address = 0;
    uint64_t deadline = 0;
    bool has_deadline = false;
    HostWaitPoll poll;
    // The host condition changes through host-side activity (the network).
    bool host_driven = false;
    // Begun by a CB form: callbacks notified during the wait run at once.
    bool callbacks = false;
};

// Threads created with this attribute keep whatever their stack held.
inline constexpr uint32_t kThreadAttrNoFillStack = 0x00100000;

struct Thread {
    int32_t uid = 0;
    std::string name;
    uint32_t entry = 0;
    // A lower number runs first.
    uint32_t priority = 0;
    uint32_t initial_priority = 0;
    uint32_t attr = 0;
    // A multiple of 256.
    uint32_t stack_size = 0;
    uint32_t stack_base = 0;
    // The 256-byte area at the top of the stack; the thread's k0.
    uint32_t stack_area = 0;
    uint32_t gp = 0;
    int32_t stack_block = 0;
    ThreadStatus status = ThreadStatus::dormant;
    ambrel::AllegrexContext context{};
    WaitState wait;
    int32_t exit_status = 0;
    int32_t wakeup_count = 0;
    uint64_t ready_sequence = 0;
    bool suspended = false;
};

}  // namespace kelvane
