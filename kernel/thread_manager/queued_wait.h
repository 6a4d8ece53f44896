// Parking a thread in the waiter queue of a semaphore, event flag or mutex.
#pragma once

#include "core/allegrex_context.h"
#include "core/runtime.h"
#include "kernel/kernel.h"

namespace kelvane {

// Whether the kernel will park the caller of a wait. Outside a guest thread
// or inside an interrupt handler it answers 0x800201A7 instead, and a timeout
// word outside guest memory fails on the read; such a caller must not be
// queued, because an entry of a thread that never waited would hold the
// queue's head and keep later callers from being served at once.
inline bool parks_caller(Kernel& k, const WaitState& wait) {
    return k.find_thread(k.current_thread) != nullptr && !k.in_interrupt &&
           (wait.timeout_address == 0 || k.runtime->memory.contains(wait.timeout_address, 4));
}

// Queues the caller and parks it with v0 0 until whoever ends the wait sets
// the result.
inline void park_in_queue(Kernel& k, ambrel::AllegrexContext& ctx, WaitQueue& waiters,
                          const WaitState& wait) {
    if (parks_caller(k, wait)) {
        waiters.push_back(k.current_thread);
    }
    k.block(ctx, wait, 0);
}

}  // namespace kelvane
