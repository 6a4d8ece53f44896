// The savedata utility as a game sees it in runs of the program: kit
// programs save, load, size, list and delete, and ask to pick from a list of
// their saves, which the input script answers on the headless shell and the
// player answers in the save list dialog of a window. The saves land in the
// game folder's ms0/PSP/SAVEDATA.
#include <gtest/gtest.h>

#include <string>

#include "tests/savedata/made_up_keys.h"
#include "window_run.h"

namespace program_test {
namespace {

const std::string kGame = "QRZX31740";

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

fs::path save_root(const fs::path& game) { return game / "ms0" / "PSP" / "SAVEDATA"; }

TEST(SavedataRun, SavesLoadsAndDeletesWithTheKeysFileWithoutAWindow) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "savedata_requests");
    write_file(temp / "keys.txt", savedata_test::made_up_keys_file());
    RunSetup setup;
    setup.data_dir = temp / "data";
    setup.env["VESK_KEYS"] = (temp / "keys.txt").string();
    setup.env["VESK_TRACE_SAVEDATA"] = "1";
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";

    const fs::path root = save_root(game);
    EXPECT_EQ(fs::file_size(root / (kGame + "SLOT2") / "PARAM.SFO"), 4912u);
    EXPECT_EQ(fs::file_size(root / (kGame + "SLOT2") / "DATA.BIN"), 128u) << "mode 5: a header and padding";
    EXPECT_EQ(fs::file_size(root / kGame / "DATA.BIN"), 116u) << "mode 1: a header";
    EXPECT_FALSE(fs::exists(root / (kGame + "SLOT1")));
    EXPECT_NE(result.err.find("[savedata] SAVE (3) game=\"QRZX31740\" save=\"SLOT1\" file=\"DATA.BIN\" size=0x"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" bytes to " + (root / (kGame + "SLOT2")).string() + " (encrypted)\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[savedata] result 0x80110388\n"), std::string::npos);
    EXPECT_EQ(result.err.find("21262b30"), std::string::npos) << "the game key never reaches the log";
    EXPECT_EQ(result.err.find("21262B30"), std::string::npos) << "the game key never reaches the log";
}

TEST(SavedataRun, ListRequestsTakeTheirDefaultsWithoutADialog) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "savedata_list");
    RunSetup setup;
    setup.data_dir = temp / "data";
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    // C is written after A, but both can land in one tick of the file
    // system's clock, and of equal times the first is taken.
    const auto written = [&](const char* name) {
        return fs::last_write_time(save_root(game) / (kGame + name) / "PARAM.SFO");
    };
    const std::string newest = written("C") > written("A") ? "C" : "A";
    EXPECT_NE(result.err.find("[savedata] LISTLOAD: " + newest + ", the newest save\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[savedata] LISTSAVE: B, the first free slot\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[savedata] LISTDELETE: no save named; cancelled, nothing deleted\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[savedata] result 0x00000001\n"), std::string::npos);
    for (const char* name : {"A", "B", "C"}) {
        EXPECT_TRUE(fs::exists(save_root(game) / (kGame + name) / "DATA.BIN")) << name;
    }
}

TEST(SavedataRun, TheScriptsSaveAnswersPickOnTheHeadlessShell) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "savedata_list");
    RunSetup setup;
    setup.data_dir = temp / "data";
    setup.render = true;
    setup.env["VESK_SHELL"] = "headless";
    setup.env["VESK_GE_BACKEND"] = "null";
    setup.env["VESK_INPUT_SCRIPT"] = "1: save 2;2: save free;3: save cancel";
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    EXPECT_NE(result.err.find("[savedata] LISTLOAD: the script's answer \"2\": C\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[savedata] LISTSAVE: the script's answer \"free\": B\n"), std::string::npos);
    EXPECT_NE(result.err.find("[savedata] LISTDELETE: the script's answer \"cancel\": cancel\n"), std::string::npos);
    EXPECT_NE(result.err.find("[savedata] loaded 64 bytes from " + (save_root(game) / (kGame + "C")).string()),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::exists(save_root(game) / (kGame + "B") / "DATA.BIN"));
    EXPECT_TRUE(fs::exists(save_root(game) / (kGame + "C") / "DATA.BIN")) << "the delete was cancelled";
}

// The dialog over the game: the load list opens on the newest save, a key
// press moves to the other and Return picks it; the save and delete lists
// are backed out of with Esc.
TEST(SavedataRun, TheSaveListDialogPicksAndBacksOutInAWindow) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "savedata_list");
    const WindowRun run = run_in_vulkan_window(
        game, temp / "data", temp.path(),
        {{"VESK_INPUT_SCRIPT", "50: key Up;56: key Return;62: key Return;100: key Escape;150: key Escape"},
         // The validation layer on, through the loader: the program itself
         // sets no message sink, so the layer reports on the streams.
         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}});
    SKIP_WITHOUT_VULKAN_WINDOW(run);
    const ProgramResult& result = run.result;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out << result.err;
    EXPECT_NE(result.out.find("[ui] save list open: Load, 2 entries, on C\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[ui] save list open: Save, 3 entries, on B\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[ui] save list open: Delete, 2 entries, on A\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[savedata] LISTLOAD: the save list is open (2 entries)\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[savedata] loaded 64 bytes from " + (save_root(game) / (kGame + "A")).string()),
              std::string::npos)
        << result.err;
    EXPECT_EQ(count_of(result.err, "[savedata] the save list closed: result 0x00000000\n"), 1u) << result.err;
    EXPECT_EQ(count_of(result.err, "[savedata] the save list closed: result 0x00000001\n"), 2u) << result.err;
    EXPECT_FALSE(fs::exists(save_root(game) / (kGame + "B")));
    EXPECT_TRUE(fs::exists(save_root(game) / (kGame + "A")));
    EXPECT_TRUE(fs::exists(save_root(game) / (kGame + "C")));
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";
    EXPECT_EQ((result.out + result.err).find("Validation Error"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace program_test
