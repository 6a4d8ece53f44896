// VTimers: records in the kernel's VTimer table that count virtual time
// while active and fire a guest handler when their schedule is reached. The
// handlers only create, start and set them up; the kernel's timer pass
// fires them. There is no way to stop or delete one: it lives for the run.
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint32_t kErrorUnknownVTimer = 0x800201BE;

void create_vtimer(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = k.next_uid++;
    VTimer timer;
    timer.name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    // Without a handler the timer never fires, whatever the schedule.
    timer.schedule = 0;
    k.vtimers.insert_or_assign(uid, std::move(timer));
    k.finish(context, static_cast<uint32_t>(uid));
}

// An active timer keeps its start time: a second start returns 1.
void start_vtimer(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    VTimer* timer = find_object(k.vtimers, signed_arg(context, kA0));
    if (timer == nullptr) {
        k.finish(context, kErrorUnknownVTimer);
        return;
    }
    if (timer->active) {
        k.finish(context, 1);
        return;
    }
    timer->active = true;
    timer->started_at = k.clock_us;
    k.finish(context, 0);
}

// The 64-bit schedule is the aligned register pair a2 (low), a3 (high). The
// values are stored whether or not the timer runs; a handler of 0 keeps it
// from firing.
void set_vtimer_handler_wide(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    VTimer* timer = find_object(k.vtimers, signed_arg(context, kA0));
    if (timer == nullptr) {
        k.finish(context, kErrorUnknownVTimer);
        return;
    }
    timer->schedule = (uint64_t{context.gpr[kA3]} << 32) | context.gpr[kA2];
    timer->handler = context.gpr[kT0];
    timer->common = context.gpr[kT1];
    k.finish(context, 0);
}

}  // namespace

void register_vtimers(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateVTimer", create_vtimer);
    registrar.add(kThreadMan, "sceKernelStartVTimer", start_vtimer);
    registrar.add(kThreadMan, "sceKernelSetVTimerHandlerWide", set_vtimer_handler_wide);
}

}  // namespace kelvane
