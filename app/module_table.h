// The system's HLE modules, assembled here at the top because their handlers
// live in the layers above the kernel: the table the start-up hands to
// kelvane::install_system.
#pragma once

#include "kernel/install_system.h"

namespace kelvane {

// The overlay support and every module in the kernel's fixed order: the
// thread manager, memory, files, system services, display and media, the
// movie libraries, the offline network, fonts, the utility dialogs and ad
// hoc play.
const ModuleTable& module_table();

}  // namespace kelvane
