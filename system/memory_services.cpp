// The memory services: SysMem blocks, the volatile memory lock and sceDmac.
#include "kernel/module_registrations.h"

namespace kelvane {

void register_sysmem(HleRegistrar&) {}

}  // namespace kelvane
