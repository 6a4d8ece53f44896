// A kit game's frame loop run by the program on the null backend and the
// headless shell: the bootstrap's lines, the backend's counts of what the
// game drew, the stop the input script asks for, and the game layer's frame
// and draw-sync options acting on the game's own flips and syncs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "program_run.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

class MediaRun : public ::testing::Test {
protected:
    ProgramResult run(std::map<std::string, std::string> env, const std::string& settings = "") {
        const fs::path game = temp / "game";
        const fs::path data = temp / "data";
        fs::create_directories(game);
        fs::create_directories(data);
        fs::copy_file(guest_kit::program_file("ge_frames.elf"), game / "EBOOT.ELF",
                      fs::copy_options::overwrite_existing);
        if (!settings.empty()) {
            write_file(data / "settings.ini", settings);
        }
        env["VESK_GE_BACKEND"] = "null";
        RunSetup setup;
        setup.data_dir = data;
        setup.env = std::move(env);
        return run_program({game.string()}, setup, temp.path());
    }

    static bool has(const ProgramResult& result, const std::string& text) {
        return result.out.find(text) != std::string::npos;
    }

    TempFolder temp;
};

TEST_F(MediaRun, AFrameLoopDrawsOnTheNullBackendUntilTheInputScriptQuits) {
    const ProgramResult result = run({{"VESK_INPUT_SCRIPT", "10: pad x; 300: quit"}});
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_TRUE(has(result, "[shell] headless (no window and no GPU; the pad from the input script)\n")) << result.out;
    EXPECT_TRUE(has(result, "[render] GE backend null (draws nothing, presents black, counts draws), without a "
                            "window\n"))
        << result.out;
    EXPECT_TRUE(has(result, "Runtime stopped: quit from the input script\n")) << result.out;
    // Two lists of two draws and a block transfer every frame.
    EXPECT_TRUE(has(result, "[render] null backend: 300 frames, 1200 draws submitted, 300 block transfers, 0 "
                            "uploads in "))
        << result.out;
}

TEST_F(MediaRun, TheFrameOptionsCountTheGamesFlips) {
    const ProgramResult result =
        run({{"VESK_EXIT_AT_FRAME", "5"}, {"VESK_FRAME_LOG", "2"}, {"VESK_PACED_FROM", "3"}});
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_TRUE(has(result, "[vesk] frame 2\n[vesk] paced from frame 3 t=")) << result.out;
    EXPECT_TRUE(has(result, "[vesk] frame 4\n[vesk] exit at frame 5\n")) << result.out;
    EXPECT_FALSE(has(result, "[vesk] frame 6\n")) << result.out;
    EXPECT_TRUE(has(result, "Runtime stopped: VESK_EXIT_AT_FRAME reached\n")) << result.out;
    EXPECT_TRUE(has(result, "[render] null backend: 5 frames, 20 draws submitted")) << result.out;
}

// The game enters its race from the fourth frame: the draw-sync options
// then switch it to full rate and pace its vblanks to the display.
TEST_F(MediaRun, TheRaceOptionsActOnTheGamesDrawSyncs) {
    const ProgramResult result = run({{"VESK_EXIT_AT_FRAME", "8"}, {"VESK_DISPLAY_HZ", "120"}},
                                     "game.sixty_fps=1\ngame.display_rate=1\n");
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_TRUE(has(result, "[vesk] display rate: 120 Hz display, the game at 119.40 Hz in a race (margin 0.005), "
                            "the PSP's 59.94 Hz outside one\n"))
        << result.out;
    EXPECT_TRUE(has(result, "[vesk] display rate: 120 Hz display, the game at 119.40 Hz (margin 0.005, 8375 us a "
                            "vblank)\n"))
        << result.out;
    EXPECT_TRUE(has(result, "[vesk] sixty fps: on (game.sixty_fps)\n")) << result.out;
}

}  // namespace
}  // namespace program_test
