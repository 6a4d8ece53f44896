// A kit game reads back what the GE drew, run by the program in a window on
// the Vulkan renderer: the frame it flipped reaches its memory one flip
// later in its pixel format, and a block transfer out of a frame buffer it
// drew copies the drawn pixels.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"
#include "tests/common/xvfb_display.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

TEST(FrameWriteBackRun, TheGameReadsItsDrawnFramesBack) {
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    TempFolder temp;
    const fs::path game = temp / "game";
    fs::create_directories(game);
    fs::create_directories(temp / "data");
    fs::copy_file(guest_kit::program_file("frame_write_back.elf"), game / "EBOOT.ELF");
    RunSetup setup;
    setup.data_dir = temp / "data";
    setup.render = true;
    setup.env["VESK_SHELL"] = "vulkan";
    setup.env["VESK_GE_BACKEND"] = "vulkan";
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    if (result.out.find("Renderer: Vulkan") == std::string::npos) {
        GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
    }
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
