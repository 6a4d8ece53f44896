// The process entry: the replay tool takes a command line that starts with
// "--replay"; every other one goes to the start-up function.
#include <string_view>

#include "app/start.h"
#include "diagnostics/replay.h"

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--replay") {
        return vesk::replay::run(argc, argv);
    }
    return kelvane::kelvane_main(argc, argv);
}
