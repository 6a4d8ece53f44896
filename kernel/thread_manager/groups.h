// The thread manager's registration: the libraries ThreadManForUser and
// Kernel_Library bound to their handlers, one group function per handler
// area, each defined in the file of its handlers and called by
// register_threadman in a fixed order.
#pragma once

namespace kelvane {

class HleRegistrar;

// Binds every thread-manager function, group by group, in the order below.
void register_threadman(HleRegistrar& registrar);

void register_threads(HleRegistrar& registrar);
void register_time(HleRegistrar& registrar);
void register_semaphores(HleRegistrar& registrar);
void register_event_flags(HleRegistrar& registrar);
void register_mutexes(HleRegistrar& registrar);
void register_lightweight_mutexes(HleRegistrar& registrar);
void register_stack_extension(HleRegistrar& registrar);
void register_mailboxes(HleRegistrar& registrar);
void register_vpls(HleRegistrar& registrar);
void register_fpls(HleRegistrar& registrar);
void register_msg_pipes(HleRegistrar& registrar);
void register_callbacks_and_timers(HleRegistrar& registrar);
// The VTimer part of register_callbacks_and_timers, in vtimers.cpp.
void register_vtimers(HleRegistrar& registrar);
void register_kernel_library(HleRegistrar& registrar);

}  // namespace kelvane
