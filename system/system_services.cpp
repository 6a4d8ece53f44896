// The system, process and platform services.
#include "kernel/module_registrations.h"

namespace kelvane {

void register_system(HleRegistrar&) {}

}  // namespace kelvane
