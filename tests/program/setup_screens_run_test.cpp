// The first run on screen: the program started with an empty data folder
// opens its setup screens in a Vulkan window of an X server of the test's
// own, and the input script drops images on them.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"
#include "tests/common/xvfb_display.h"
#include "tests/io/game_disc.h"

namespace program_test {
namespace {

class SetupScreensRun : public ::testing::Test {
protected:
    SetupScreensRun() : data(temp / "data") {}

    // The program without a game folder, in a window, with `script`.
    ProgramResult run(const std::string& script, std::string& skip) {
        test_support::XvfbDisplay display;
        if (!display.error().empty()) {
            skip = display.error();
            return {};
        }
        RunSetup setup;
        setup.data_dir = data;
        setup.render = true;
        setup.env["VESK_SHELL"] = "vulkan";
        setup.env["VESK_INPUT_SCRIPT"] = script;
        setup.env["HOME"] = temp.path().string();
        ProgramResult result = run_program({}, setup, temp.path());
        if (result.out.find("Renderer: Vulkan") == std::string::npos) {
            skip = "no Vulkan window: " + result.out + result.err;
        }
        return result;
    }

    TempFolder temp;
    fs::path data;
};

TEST_F(SetupScreensRun, ADroppedFileThatIsNoImageIsRefusedWithTheInstallersMessage) {
    const fs::path bad = temp / "notes.iso";
    write_file(bad, "not a disc image at all");
    std::string skip;
    const ProgramResult result = run("10: drop " + bad.string() + ";60: key Escape 1", skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    EXPECT_NE(result.exit_code, 0);
    // The installer's own message, which the unusable-file screen shows.
    EXPECT_NE(result.err.find("Setup: "), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(data / "EBOOT.ELF"));
    EXPECT_EQ(result.out.find("Executable: "), std::string::npos) << result.out;
}

TEST_F(SetupScreensRun, AGoodImageIsCheckedCopiedAndPlayStartsTheGame) {
    const fs::path image = kelvane::test::make_game_disc(temp.path(), "vesk.iso");
    std::string skip;
    // Welcome (the drop), the storage choice (Return copies), then Play.
    const ProgramResult result = run("10: drop " + image.string() + ";80: key Return 1;300: key Return 1", skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    EXPECT_NE(result.out.find("Copying the disc image: 100%\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Preparing the executable: 100%\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(data / "disc.iso"), read_file(image));
    EXPECT_EQ(read_file(data / "EBOOT.ELF"), read_file(kGameFolder / "EBOOT.ELF"));
    EXPECT_NE(read_file(data / "settings.ini").find("\ndisc_image=disc.iso\n"), std::string::npos);
    EXPECT_NE(result.out.find("Executable: " + (data / "EBOOT.ELF").string() + "\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
}

}  // namespace
}  // namespace program_test
