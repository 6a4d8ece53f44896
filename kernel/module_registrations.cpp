// The modules of the layers above the kernel that bind nothing yet. Every
// import they would serve is bound to a logging stub by the installation.
#include "kernel/module_registrations.h"

namespace kelvane {

void register_savedata(HleRegistrar&, const std::filesystem::path&) {}

}  // namespace kelvane
