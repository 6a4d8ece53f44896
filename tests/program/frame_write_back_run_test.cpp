// A kit game reads back what the GE drew, run by the program in a window on
// the Vulkan renderer: the frame it flipped reaches its memory one flip
// later in its pixel format, and a block transfer out of a frame buffer it
// drew copies the drawn pixels.
#include <gtest/gtest.h>

#include <string>

#include "window_run.h"

namespace program_test {
namespace {

TEST(FrameWriteBackRun, TheGameReadsItsDrawnFramesBack) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "frame_write_back");
    const WindowRun run = run_in_vulkan_window(game, temp / "data", temp.path(), {{"VESK_GE_BACKEND", "vulkan"}});
    SKIP_WITHOUT_VULKAN_WINDOW(run);
    const ProgramResult& result = run.result;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    // The first flip's frame is stored during the second flip.
    EXPECT_NE(result.err.find("[guest] one flip 00000000\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[guest] two flips 0000821f\n"), std::string::npos) << result.err;
    // Blue 8888, read back before the copy.
    EXPECT_NE(result.err.find("[guest] block transfer ffff0000\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";
}

}  // namespace
}  // namespace program_test
