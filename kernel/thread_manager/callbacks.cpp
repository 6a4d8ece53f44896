// PSP callbacks: records in the kernel's callback table that name a guest
// function and the thread that owns it. Counting notifications and running
// the function while its owner processes callbacks is the kernel's work.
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

constexpr uint32_t kErrorUnknownCallback = 0x800201A1;

// Nothing is checked: an entry of 0 is stored too (it is never run), and a
// callback made outside any thread belongs to no thread.
void create_callback(Runtime& runtime, AllegrexContext& context) {
    Kernel& k = kernel();
    const int32_t uid = k.next_uid++;
    Callback callback;
    callback.name = read_cstring(runtime.memory, context.gpr[kA0], kNameLimit);
    callback.entry = context.gpr[kA1];
    callback.common = context.gpr[kA2];
    callback.owner = k.current_thread;
    k.callbacks.insert_or_assign(uid, std::move(callback));
    k.finish(context, static_cast<uint32_t>(uid));
}

// A pending notification goes with the record.
void delete_callback(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const bool removed = k.callbacks.erase(signed_arg(context, kA0)) != 0;
    k.finish(context, removed ? 0 : kErrorUnknownCallback);
}

}  // namespace

void register_callbacks_and_timers(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelCreateCallback", create_callback);
    registrar.add(kThreadMan, "sceKernelDeleteCallback", delete_callback);
    register_vtimers(registrar);
}

}  // namespace kelvane
