#include "diagnostics/replay.h"

#include <iostream>

namespace vesk::replay {

// GE recordings and the backends that draw them are not part of this build
// yet.
int run(int, char**) {
    std::cerr << "[replay] the replay tool is not available yet\n";
    return 1;
}

}  // namespace vesk::replay
