// Switches for driving the game in tests: installed with the game layer's
// HLE registration and told of every displayed frame.
#pragma once

#include <cstdint>

namespace ambrel {
class Runtime;
}

namespace kelvane {
class HleRegistrar;
}

namespace kelvane::test_hooks {

struct Hooks {
    // Everything in the game unlocked: sceKernelGetGPI then answers 1.
    bool unlock_all = false;
};

Hooks install(HleRegistrar& registrar);

// Called once per displayed frame, before it is presented; flips count from 1.
void flip(ambrel::Runtime& runtime, uint64_t flip_number);

}  // namespace kelvane::test_hooks
