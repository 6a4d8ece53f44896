// The utility dialogs as a game sees them in a run of the program without a
// window: a kit program asks the on-screen keyboard for names, shows message
// dialogs and installs its data; the keyboard answers from the game's own
// text or from the name the environment sets.
#include <gtest/gtest.h>

#include <string>

#include "window_run.h"

namespace program_test {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(UtilityRun, AnswersTheDialogsOfAGameWithoutAWindow) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "utility_dialogs");
    RunSetup setup;
    setup.data_dir = temp / "data";
    setup.env["VESK_OSK_TEXT"] = "Ava\tLee";
    setup.env["VESK_TRACE_OSK"] = "1";
    setup.env["VESK_TRACE_SAVEDATA"] = "1";
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";

    // The keyboard: the game's initial text, then the fixed name (its tab
    // written out in the log), then the text cut to the room left.
    EXPECT_NE(result.out.find("[osk] entered \"Ren\"\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[osk] entered \"Ava\\tLee\"\n"), std::string::npos) << result.out;
    EXPECT_EQ(count_of(result.out, "[osk] entered "), 3u) << result.out;
    EXPECT_NE(result.out.find("[osk-trace] GetStatus -> 4\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[osk-trace]   params +30: 0x00000001 0x"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[osk-trace]   field+28 -> @0x"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(": 59 6f 75 72 20 6e 61 6d 65 0\n"), std::string::npos) << result.out;

    EXPECT_EQ(count_of(result.err, "[msgdialog] \"Save your progress?\\nThe old save is lost.\""), 2u)
        << result.err;
    EXPECT_NE(result.err.find("[msgdialog] error 0x80110F01\n"), std::string::npos) << result.err;
    EXPECT_EQ(count_of(result.err, "[gamedata] the game asked the shell to install its data"), 1u)
        << result.err;
    EXPECT_EQ(count_of(result.out, "[gamedata] InitStart params=0x"), 2u) << result.out;
    EXPECT_NE(result.out.find(" size=64\n[gamedata]   +0x00000000 40 00 00 00 00 00 00 00 "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[gamedata]   +0x00000030 "), std::string::npos) << result.out;
}

// In a window the drawn keyboard over the game takes the script's typing;
// the game polls until the answer is in its buffer.
TEST(UtilityRun, TheScriptTypesTheNameIntoTheWindowedKeyboard) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "osk_window");
    const WindowRun run = run_in_vulkan_window(
        game, temp / "data", temp.path(),
        {{"VESK_INPUT_SCRIPT", "10: text Ada;16: key Return"}, {"VESK_TRACE_OSK", "1"}});
    SKIP_WITHOUT_VULKAN_WINDOW(run);
    const ProgramResult& result = run.result;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    EXPECT_NE(result.out.find("[osk] on-screen keyboard open, up to 16 characters\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[osk] entered \"RenAda\"\n"), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("[osk-trace] GetStatus -> 3\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";
}

}  // namespace
}  // namespace program_test
