// sceLibFont.
#include "kernel/module_registrations.h"

namespace kelvane {

void register_font(HleRegistrar&) {}

}  // namespace kelvane
