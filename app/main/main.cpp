// The process entry: the replay tool takes a command line that starts with
// "--replay"; every other one goes to the start-up function.
#include <string_view>

#include "app/data_folder.h"
#include "app/start.h"
#include "diagnostics/replay.h"
#include "host/display_connection.h"

int main(int argc, char** argv) {
    // First of all, before SDL opens a connection to the display in any
    // way of its own.
    kelvane::host::guard_display_connections();
    if (argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--replay") {
        // The replay reads the settings (internal scale, sharp textures,
        // window size) from the same data folder as the game.
        kelvane::install::use_sdl_preference_folder();
        return vesk::replay::run(argc, argv);
    }
    return kelvane::kelvane_main(argc, argv);
}
