// The game layer's test switches: environment variables that make a run of
// the game reproducible (pinned seeds, replayed frame times, everything
// unlocked) or observable (traced calls, watched words, the random seed, the
// ships) for automated sweeps and scorecards. Installed with the game
// layer's HLE registration and told of every displayed frame.
#pragma once

#include <cstdint>
#include <string>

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

// Forgets every switch, the race clock and what the hooks found, so that a
// test can read the environment afresh.
void reset_for_tests();

}  // namespace kelvane::test_hooks
