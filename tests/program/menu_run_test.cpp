// The in-game menu in a Vulkan window over a kit program that flips frames,
// driven by the input script, with the menu dump on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "savedata/save_store.h"
#include "tests/savedata/save_folders.h"
#include "tests/common/one_pixel_png.h"
#include "window_run.h"

namespace program_test {
namespace {

std::string read_settings(const fs::path& data) {
    std::ifstream in(data / "settings.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class MenuRun : public ::testing::Test {
protected:
    WindowRun run(const std::string& script, std::map<std::string, std::string> env = {},
                  const std::string& program = "ge_frames") {
        const fs::path game = kit_game_folder(temp, program);
        if (!settings.empty()) {
            std::ofstream(temp / "data" / "settings.ini") << settings;
        }
        env["VESK_INPUT_SCRIPT"] = script;
        env["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation";
        return run_in_vulkan_window(game, temp / "data", temp.path(), std::move(env));
    }

    TempFolder temp;
    std::string settings;
};

// Esc opens the paused menu, which dumps its four tabs in consecutive frames
// and then shows the Video tab; Esc closes it and the game runs on.
TEST_F(MenuRun, EscOpensThePausedMenuWhichDumpsItsTabsAndEscClosesIt) {
    const WindowRun window = run("20: key Escape; 60: key Escape; 120: quit", {{"VESK_MENU_DUMP", ""}});
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "[menu] opened; the game is paused\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "[menu] tabs: Video, Audio, Controls, System\n")) << out;
    EXPECT_TRUE(has(out, "[menu] Audio: Volume, Mute, Device, Restore audio defaults\n")) << out;
    const size_t video = out.find("[menu] Video:");
    const size_t audio = out.find("[menu] Audio:");
    const size_t controls = out.find("[menu] Controls:");
    const size_t system = out.find("[menu] System:");
    ASSERT_NE(system, std::string::npos) << out;
    EXPECT_LT(video, audio);
    EXPECT_LT(audio, controls);
    EXPECT_LT(controls, system);
    EXPECT_TRUE(has(out, "[menu] closed after ")) << out;
    EXPECT_FALSE(has(out, "; quitting")) << out;
    EXPECT_TRUE(has(out, "Runtime stopped: ")) << out;
    EXPECT_FALSE(has(out, "Runtime stopped: quit from the menu")) << out;
    EXPECT_TRUE(has(read_settings(temp / "data"), "menu_hint_seen")) << read_settings(temp / "data");
    EXPECT_FALSE(has(out + window.result.err, "Validation Error")) << out << window.result.err;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pixels of two 24-bit BMP pictures of one size that differ in the top
// left, up to 400x400 and above the middle, where the start hint never is.
int differing_top_left_pixels(const std::string& a, const std::string& b) {
    uint32_t width = 0;
    uint32_t height = 0;
    std::memcpy(&width, a.data() + 18, 4);
    std::memcpy(&height, a.data() + 22, 4);
    const size_t row = (3 * size_t{width} + 3) & ~size_t{3};
    if (a.size() != b.size() || a.size() < 54 + row * height) {
        return -1;
    }
    int differing = 0;
    for (uint32_t y = 0; y < std::min(400u, height / 2); ++y) {
        // Bottom-up rows.
        const size_t start = 54 + (height - 1 - y) * row;
        for (uint32_t x = 0; x < std::min(400u, width); ++x) {
            differing += a.compare(start + 3 * x, 3, b, start + 3 * x, 3) != 0 ? 1 : 0;
        }
    }
    return differing;
}

// The start hint is drawn over a game whose picture never changes until the
// menu opens, and nothing else is; once it has opened the hint is gone for
// good and saved so.
TEST_F(MenuRun, TheStartHintShowsUntilTheMenuHasOpened) {
    const fs::path shots = temp / "shots";
    fs::create_directories(shots);
    const WindowRun window = run("10: shot hint; 20: key Escape; 40: key Escape; 70: shot after; 80: shot later; "
                                 "100: quit",
                                 {{"VESK_SCREENSHOT_DIR", shots.string()}}, "audio_frames");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string hint = read_bytes(shots / "hint.bmp");
    const std::string after = read_bytes(shots / "after.bmp");
    const std::string later = read_bytes(shots / "later.bmp");
    ASSERT_GT(hint.size(), 54u) << window.result.out;
    ASSERT_EQ(hint.size(), after.size());
    EXPECT_NE(hint, after) << "the hint is drawn over the game";
    EXPECT_EQ(differing_top_left_pixels(hint, after), 0)
        << "the top left, where Dear ImGui's implicit window stands when a widget is drawn outside a window, shows "
           "the game's picture while the hint shows";
    EXPECT_EQ(after, later) << "nothing over the game once the menu has opened";
    EXPECT_TRUE(has(read_settings(temp / "data"), "ui.menu_hint_seen=1\n")) << read_settings(temp / "data");
}

// L3 and R3 together open the menu and close it again.
TEST_F(MenuRun, TheTwoStickButtonsOpenAndCloseTheMenu) {
    const WindowRun window = run("20: pad leftstick+rightstick; 60: pad leftstick+rightstick; 120: quit");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "[menu] opened; the game is paused\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "[menu] closed after ")) << out;
    EXPECT_TRUE(has(out, "Runtime stopped: window closed")) << out;
}

// With the pause off the menu opens over the running game.
TEST_F(MenuRun, WithoutThePauseTheMenuOpensOverTheRunningGame) {
    const WindowRun window = run("20: key Escape; 60: key Escape; 120: quit", {{"VESK_MENU_PAUSE", "0"}});
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "[menu] opened; the game keeps running\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "[menu] closed after ")) << out;
    EXPECT_FALSE(has(out, "; quitting")) << out;
    EXPECT_FALSE(has(out + window.result.err, "Validation Error")) << out << window.result.err;
}

// Two quick Escs in the game open the menu and close it again, paused or
// over the running game, however close together they come.
TEST_F(MenuRun, ASecondEscClosesTheMenuTheFirstOpened) {
    for (const bool pauses : {true, false}) {
        for (const int gap : {1, 2, 5, 10}) {
            SCOPED_TRACE(std::string(pauses ? "paused, " : "over the game, ") + std::to_string(gap) + " frames apart");
            const WindowRun window = run("20: key Escape 1; " + std::to_string(20 + gap) + ": key Escape 1; 200: quit",
                                         {{"VESK_MENU_PAUSE", pauses ? "1" : "0"}});
            SKIP_WITHOUT_VULKAN_WINDOW(window);
            const std::string& out = window.result.out;
            const size_t opened = out.find("[menu] opened; ");
            const size_t closed = out.find("[menu] closed after ");
            const size_t quit = out.find(": quit\n");
            ASSERT_NE(opened, std::string::npos) << out << window.result.err;
            EXPECT_EQ(out.find("[menu] opened; ", opened + 1), std::string::npos) << "opened once: " << out;
            ASSERT_NE(closed, std::string::npos) << out;
            EXPECT_LT(closed, quit) << "closed by the second Esc, not with the window: " << out;
            EXPECT_TRUE(has(out, "Runtime stopped: window closed\n")) << out;
            std::filesystem::remove_all(temp / "game");
        }
    }
}

// Closing the window while the paused menu is up is a closed window, not
// the menu's Quit.
TEST_F(MenuRun, ClosingTheWindowDuringThePausedMenuStopsWithWindowClosed) {
    const WindowRun window = run("20: key Escape; 60: quit");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "[menu] opened; the game is paused\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "[menu] closed after ")) << out;
    EXPECT_FALSE(has(out, "; quitting")) << out;
    EXPECT_TRUE(has(out, "Runtime stopped: window closed\n")) << out;
}

// Quit game on the System tab asks first; Quit stops the run.
TEST_F(MenuRun, QuitOnTheSystemTabStopsTheRunFromTheMenu) {
    const WindowRun window = run(
        "20: key Escape; 40: key Q; 50: key Down; 60: key Down; 70: key Down; 80: key Down; 90: key Space; "
        "100: key Left; 110: key Space; 200: quit");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "; quitting\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "Runtime stopped: quit from the menu\n")) << out;
}

// Quit from the menu over the running game: the flip stops the run after
// the next event pump. The pause row, set by the environment here, is
// greyed and takes no focus, so Quit is three rows below Resume.
TEST_F(MenuRun, QuitFromTheMenuOverTheRunningGameStopsTheRun) {
    const WindowRun window = run(
        "20: key Escape; 40: key Q; 50: key Down; 60: key Down; 70: key Down; 90: key Space; "
        "100: key Left; 110: key Space; 200: quit",
        {{"VESK_MENU_PAUSE", "0"}});
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    EXPECT_TRUE(has(out, "[menu] opened; the game keeps running\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "; quitting\n")) << out;
    EXPECT_TRUE(has(out, "Runtime stopped: quit from the menu\n")) << out;
}

// On the Audio tab with SDL's dummy device: Mute silences the sink, Mute
// again gives it the volume of 35 back, and the restore button gives full
// volume, not muted, and saves it.
TEST_F(MenuRun, TheAudioRowsSetTheSinksGain) {
    settings = "audio.volume=35\n";
    const WindowRun window = run(
        "20: key Escape; 40: key W; 50: key Down; 60: key Space; 70: key Space; 80: key Down; 90: key Down; "
        "100: key Space; 120: quit",
        {{"SDL_AUDIODRIVER", "dummy"}}, "audio_frames");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    const size_t muted = out.find("Audio: output gain 0\n");
    const size_t unmuted = out.find("Audio: output gain 0.35\n");
    const size_t restored = out.find("Audio: output gain 1\n");
    ASSERT_NE(restored, std::string::npos) << out << window.result.err;
    EXPECT_LT(muted, unmuted) << out;
    EXPECT_LT(unmuted, restored) << out;
    const std::string ini = read_settings(temp / "data");
    EXPECT_TRUE(has(ini, "audio.volume=100\n")) << ini;
    EXPECT_TRUE(has(ini, "audio.mute=0\n")) << ini;
}

// Without a device the rows are disabled: Mute changes nothing.
TEST_F(MenuRun, WithoutADeviceTheAudioRowsChangeNothing) {
    const WindowRun window = run("20: key Escape; 40: key W; 50: key Down; 60: key Space; 120: quit",
                                 {{"SDL_AUDIODRIVER", "dummy"}, {"VESK_NO_AUDIO", "1"}}, "audio_frames");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    EXPECT_TRUE(has(window.result.out, "[menu] opened; the game is paused\n")) << window.result.out;
    EXPECT_FALSE(has(window.result.out, "Audio: output gain")) << window.result.out;
    EXPECT_FALSE(has(read_settings(temp / "data"), "audio.mute=1")) << read_settings(temp / "data");
}

// On the System tab "Back up saves…" and then "Back up to the backups
// folder" copy the memory stick's save into a dated folder of the data
// folder's save-backups, over the running kit game.
TEST_F(MenuRun, TheSystemTabBacksUpTheSavesIntoTheDataFolder) {
    const fs::path stick = temp / "game" / "ms0";
    savedata_test::write_test_save(stick, "QRZX31740P0000", savedata_test::Protection::plain,
                                   savedata_test::pattern(300));
    const WindowRun window = run(
        "20: key Escape; 40: key Q; 50: key Down; 60: key Down; 70: key Down; 80: key Down; 90: key Down; "
        "100: key Down; 110: key Down; 120: key Space; 130: key Down; 140: key Space; 170: quit");
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    const fs::path backups = temp / "data" / "save-backups";
    ASSERT_TRUE(has(out, "[saves] back up to " + backups.string() + "/")) << out << window.result.err;
    EXPECT_TRUE(has(out, ": done\n")) << out;
    std::vector<fs::path> dated;
    for (const fs::directory_entry& entry : fs::directory_iterator(backups)) {
        dated.push_back(entry.path());
    }
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(savedata_test::file_bytes(kelvane::savedata::savedata_root(stick) / "QRZX31740P0000" / "DATA.BIN"),
              savedata_test::file_bytes(dated[0] / "QRZX31740P0000" / "DATA.BIN"));
}

// The paused menu, where only interface frames are presented: the Video
// page's import row, a pack dropped on the window, its copy row, and the
// install once the renderer has let go of its pack, which it then reloads.
TEST_F(MenuRun, APackDroppedOnThePausedMenusImportIsCopiedAndInstalled) {
    const fs::path pack = temp / "pack";
    fs::create_directories(pack);
    std::ofstream(pack / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n00000001000000000000a000 = a.png\n";
    std::ofstream(pack / "a.png", std::ios::binary) << test_support::one_pixel_png();
    settings = "video.texture_pack=0\n";
    std::string script = "20: key Escape";
    int frame = 40;
    for (int i = 0; i < 7; ++i, frame += 10) {
        script += "; " + std::to_string(frame) + ": key Down";
    }
    script += "; " + std::to_string(frame) + ": key Space; " + std::to_string(frame + 30) + ": drop " +
              pack.string() + "; " + std::to_string(frame + 120) + ": key Space; " + std::to_string(frame + 300) +
              ": key Escape; " + std::to_string(frame + 330) + ": key Escape; " + std::to_string(frame + 400) +
              ": quit";
    const WindowRun window = run(script);
    SKIP_WITHOUT_VULKAN_WINDOW(window);
    const std::string& out = window.result.out;
    const fs::path release = temp / "data" / "textures" / "QRZX31740";
    EXPECT_TRUE(has(out, "[menu] opened; the game is paused\n")) << out << window.result.err;
    EXPECT_TRUE(has(out, "[texpack] import from " + pack.string() + ": " + pack.string() +
                             ", 1 keys, 1 images, 2 files, 0 MB, 0 missing\n"))
        << out;
    const size_t installed = out.find("[texpack] installed " + release.string() + "\n");
    ASSERT_NE(installed, std::string::npos) << out;
    EXPECT_NE(out.find("[texpack] 1 textures from " + release.string(), installed), std::string::npos)
        << "the renderer loads the installed pack under the menu: " << out;
    EXPECT_TRUE(fs::exists(release / "a.png"));
    const std::string ini = read_settings(temp / "data");
    EXPECT_TRUE(has(ini, "video.texture_pack=1\n")) << ini;
    const size_t closed = out.find("[menu] closed after ");
    EXPECT_LT(installed, closed) << out;
    EXPECT_FALSE(has(out + window.result.err, "Validation Error")) << out << window.result.err;
}

}  // namespace
}  // namespace program_test
