// Kit programs run by the program in a Vulkan window, on an X server of the
// test's own; a test skips when this machine has no X server or no Vulkan
// device to open the window on.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "program_run.h"
#include "tests/common/xvfb_display.h"
#include "tests/guest/guest_program.h"

namespace program_test {

// A game folder "game" in `temp` holding the kit program `program` (its
// name without ".elf") as its executable, and a data folder "data" beside it.
inline fs::path kit_game_folder(const TempFolder& temp, const std::string& program) {
    const fs::path game = temp / "game";
    fs::create_directories(game);
    fs::create_directories(temp / "data");
    fs::copy_file(guest_kit::program_file(program + ".elf"), game / "EBOOT.ELF");
    return game;
}

struct WindowRun {
    ProgramResult result;
    std::string skip;  // why there was no Vulkan window; empty when there was one
};

// Runs the game folder `game` with the data folder `data` in a Vulkan window,
// `env` added to the run's variables; the streams land in `scratch`.
inline WindowRun run_in_vulkan_window(const fs::path& game, const fs::path& data, const fs::path& scratch,
                                      std::map<std::string, std::string> env = {}) {
    WindowRun run;
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        run.skip = display.error();
        return run;
    }
    RunSetup setup;
    setup.data_dir = data;
    setup.render = true;
    setup.env = std::move(env);
    setup.env["VESK_SHELL"] = "vulkan";
    run.result = run_program({game.string()}, setup, scratch);
    if (run.result.out.find("Renderer: Vulkan") == std::string::npos) {
        run.skip = "no Vulkan window: " + run.result.out + run.result.err;
    }
    return run;
}

}  // namespace program_test

// Skips the test when `run` had no Vulkan window, with the reason.
#define SKIP_WITHOUT_VULKAN_WINDOW(run)                \
    do {                                               \
        if (!(run).skip.empty()) {                     \
            GTEST_SKIP() << (run).skip;                \
        }                                              \
    } while (false)
