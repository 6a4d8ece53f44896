// VTimers: records in the kernel's VTimer table that count virtual time
// while active and fire a guest handler when their schedule is reached. The
// handlers only create, start and set them up; the kernel's timer pass
// fires them. There is no way to stop or delete one: it lives for the run.
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

void register_vtimers(HleRegistrar& registrar);

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kLibrary = "ThreadManForUser";
constexpr uint32_t kErrorUnknownVTimer = 0x800201BE;
constexpr uint64_t kNameLimit = 32;

constexpr int kA0 = 4;
constexpr int kA2 = 6;
constexpr int kA3 = 7;
constexpr int kT0 = 8;
constexpr int kT1 = 9;

VTimer* find_vtimer(int32_t uid) {
    const auto found = kernel().vtimers.find(uid);
    return found == kernel().vtimers.end() ? nullptr : &found->second;
}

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
    VTimer* timer = find_vtimer(static_cast<int32_t>(context.gpr[kA0]));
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
    VTimer* timer = find_vtimer(static_cast<int32_t>(context.gpr[kA0]));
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
    registrar.add(kLibrary, "sceKernelCreateVTimer", create_vtimer);
    registrar.add(kLibrary, "sceKernelStartVTimer", start_vtimer);
    registrar.add(kLibrary, "sceKernelSetVTimerHandlerWide", set_vtimer_handler_wide);
}

}  // namespace kelvane
