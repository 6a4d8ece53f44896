// The system clock as the game reads it, its conversions and timed delays.
// The system clock is the kernel's virtual clock: one tick per microsecond,
// so the conversions only split or widen values.
#include "kernel/thread_manager/system_time.h"

#include <cstdint>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint64_t kMicrosecondsPerSecond = 1000000;

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined. Low
// 5 with high 1 gives 4294967301.
uint64_t pair(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// Either output may be absent.
void store_split(ambrel::GuestMemory& memory, uint64_t value, uint32_t seconds_address,
                 uint32_t microseconds_address) {
    // 2500000 is stored as 2 seconds and 500000 microseconds. The remainder fits a word by its
    // nature; of the seconds only the low 32 bits are kept.
    store_if(memory, seconds_address, static_cast<uint32_t>(value / kMicrosecondsPerSecond));
    store_if(memory, microseconds_address, static_cast<uint32_t>(value % kMicrosecondsPerSecond));
}

void sceKernelGetSystemTime(Runtime& runtime, AllegrexContext& ctx) {
    Kernel& k = kernel();
    store64(runtime.memory, ctx.gpr[kA0], k.clock_us);
    k.finish(ctx, 0);
}

// Hands back the full 64-bit clock as the call's result, with no guest memory involved.
void sceKernelGetSystemTimeWide(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    k.finish64(ctx, k.clock_us);
}

// The low word wraps every 4294967296 microseconds, a little under 72 minutes. An unsigned 32-bit
// difference of two readings stays right across a single wrap.
void sceKernelGetSystemTimeLow(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    k.finish(ctx, static_cast<uint32_t>(k.clock_us));
}

// a0 points at the clock value in memory, low word first. The seconds go to the address in a1 and
// the microseconds to the one in a2.
void sceKernelSysClock2USec(Runtime& runtime, AllegrexContext& ctx) {
    const uint32_t clock = ctx.gpr[kA0];
    const uint64_t value = pair(runtime.memory.load32(clock), runtime.memory.load32(clock + 4));
    store_split(runtime.memory, value, ctx.gpr[kA1], ctx.gpr[kA2]);
    kernel().finish(ctx, 0);
}

// a0 is unsigned, so the widened value has a zero high word: 0xFFFFFFFF becomes 4294967295, not
// -1.
void sceKernelUSec2SysClockWide(Runtime&, AllegrexContext& ctx) {
    kernel().finish64(ctx, ctx.gpr[kA0]);
}

// Here the value itself arrives in a0 and a1, low word first, which moves the two output addresses
// on to a2 and a3.
void sceKernelSysClock2USecWide(Runtime& runtime, AllegrexContext& ctx) {
    store_split(runtime.memory, pair(ctx.gpr[kA0], ctx.gpr[kA1]), ctx.gpr[kA2], ctx.gpr[kA3]);
    kernel().finish(ctx, 0);
}

}  // namespace

void delay_thread(Runtime&, AllegrexContext& ctx) {
    kernel().delay_current(ctx, ctx.gpr[kA0], 0);
}

// The delay is read from a0 and begins only after delivery has returned.
void delay_thread_cb(Runtime& runtime, AllegrexContext& ctx) {
    kernel().deliver_callbacks();
    delay_thread(runtime, ctx);
}

// The two delay handlers are absent here because register_threads binds them.
void register_time(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelGetSystemTime", sceKernelGetSystemTime);
    registrar.add(kThreadMan, "sceKernelGetSystemTimeWide", sceKernelGetSystemTimeWide);
    registrar.add(kThreadMan, "sceKernelGetSystemTimeLow", sceKernelGetSystemTimeLow);
    registrar.add(kThreadMan, "sceKernelSysClock2USec", sceKernelSysClock2USec);
    registrar.add(kThreadMan, "sceKernelUSec2SysClockWide", sceKernelUSec2SysClockWide);
    registrar.add(kThreadMan, "sceKernelSysClock2USecWide", sceKernelSysClock2USecWide);
}

}  // namespace kelvane
