// Guest code that the host makes run: interrupt-style calls queued in a FIFO
// and run one at a time on the interrupt stack, the registered sub-interrupt
// handlers, and the PSP callbacks delivered to the threads that own them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane {

struct InterruptCall {
    uint32_t handler = 0;
    // For a0, a1, a2, a3, t0, t1, t2, t3.
    uint32_t args[8] = {};
    // a0 to a3 are always loaded, t0 to t3 only up to the count.
    uint32_t arg_count = 0;
    // Receives the handler's v0 when it returns; may be empty.
    std::function<void(uint32_t)> continuation;
    // The thread the call runs for (a callback's owner), current while it
    // runs; 0 leaves whichever thread was interrupted current.
    int32_t thread = 0;
};

struct SubInterruptHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
    bool enabled = false;
};

struct Callback {
    std::string name;
    uint32_t entry = 0;
    uint32_t common = 0;
    int32_t owner = 0;
    uint32_t notify_count = 0;
    uint32_t notify_argument = 0;
    bool notified = false;
};

// Every interrupt-style call starts with this stack pointer; the calls never
// nest, so they share it.
inline constexpr uint32_t kInterruptStackTop = 0x081FFFC0;
// The interrupt number of the vblank.
inline constexpr uint32_t kVblankInterrupt = 30;

}  // namespace kelvane
