#include "diagnostics/replay.h"

#include "platform/line_writer.h"

namespace vesk::replay {

// GE recordings and the backends that draw them are not part of this build
// yet.
int run(int, char**) {
    platform::write_line(std::cerr, "[replay] the replay tool is not available yet");
    return 1;
}

}  // namespace vesk::replay
