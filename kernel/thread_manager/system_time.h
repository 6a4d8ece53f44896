// The delay handlers: served with the system time, registered among the
// thread handlers.
#pragma once

#include "core/allegrex_context.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

// sceKernelDelayThread: a0 microseconds.
void delay_thread(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);
// sceKernelDelayThreadCB: the owner's callbacks first, then the delay.
void delay_thread_cb(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);

}  // namespace kelvane
