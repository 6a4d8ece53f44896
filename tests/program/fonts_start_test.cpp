// The font summary of the start-up: the program names the font of the game's
// text, or what went wrong with the chosen one, before the game runs.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"

namespace program_test {
namespace {

ProgramResult run_with_font(const TempFolder& temp, const std::string& font) {
    const fs::path game = temp / "game";
    fs::create_directories(game);
    fs::copy_file(kGameFolder / "EBOOT.ELF", game / "EBOOT.ELF");
    RunSetup setup;
    setup.data_dir = temp / "data";
    fs::create_directories(setup.data_dir);
    setup.env["VESK_NO_RENDER"] = "1";
    setup.env["VESK_FONT"] = font;
    return run_program({game.string()}, setup, temp.path());
}

TEST(FontStartUp, NamesTheFontOfTheGamesText) {
    const TempFolder temp;
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const ProgramResult result = run_with_font(temp, dejavu);
    const size_t line = result.out.find("Fonts: game text from DejaVu Sans (" + dejavu + "), ");
    ASSERT_NE(line, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" px em, baseline ", line), std::string::npos) << result.out;
    // Before the game's code runs.
    EXPECT_LT(line, result.out.find("Runtime stopped: "));
}

TEST(FontStartUp, SaysWhenTheChosenFontCannotBeUsed) {
    const TempFolder temp;
    const ProgramResult result = run_with_font(temp, "/nonexistent/chosen.ttf");
    EXPECT_NE(result.out.find("[font] cannot open /nonexistent/chosen.ttf; using the default font\n"),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace program_test
