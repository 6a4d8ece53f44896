// The thread manager's registration: every group of handlers in a fixed
// order, so that a name missing from the NID table always stops the start at
// the same function.
#include "kernel/thread_manager/groups.h"

namespace kelvane {

void register_threadman(HleRegistrar& registrar) {
    register_threads(registrar);
    register_time(registrar);
    register_semaphores(registrar);
    register_event_flags(registrar);
    register_mutexes(registrar);
    register_lightweight_mutexes(registrar);
    register_stack_extension(registrar);
    register_mailboxes(registrar);
    register_vpls(registrar);
    register_fpls(registrar);
    register_msg_pipes(registrar);
    register_callbacks_and_timers(registrar);
    register_kernel_library(registrar);
}

}  // namespace kelvane
