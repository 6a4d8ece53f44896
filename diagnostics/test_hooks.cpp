#include "diagnostics/test_hooks.h"

#include "core/runtime.h"
#include "kernel/registrar.h"

namespace kelvane::test_hooks {

// This build carries no test switches yet: nothing is installed, nothing is
// unlocked and a flip changes nothing.
Hooks install(HleRegistrar&) {
    return Hooks{};
}

void flip(ambrel::Runtime&, uint64_t) {}

}  // namespace kelvane::test_hooks
