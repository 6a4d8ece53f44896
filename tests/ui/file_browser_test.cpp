// The file browser on real folders in a home of the test's own: the
// listing's filter, order and notes, places, opening rules and the system
// dialog's answer, and in a window Back, Backspace and activation driven by
// the input script.
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "ui/file_browser.h"
#include "ui/kit.h"
#include "ui_fixture.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using kelvane::ui::FileBrowser;

// Folder mode as the saves screen uses it, Zed being a folder of the kind
// it picks directly.
FileBrowser::Options import_folders() {
    FileBrowser::Options options;
    // With no extensions no file is ever eligible, so folder mode lists folders alone until
    // show_all is set. A default Options behaves differently: it lists .iso images, as the listing
    // test further down expects.
    options.extensions = {};
    options.filter_name = "folders";
    options.filter_description = "folders";
    options.empty_text = "No folders here.";
    options.choose_label = "Import from this folder";
    // Only the last component of the path is compared, so any folder named Zed matches wherever it
    // lies. A path ending in a separator has an empty filename() and would not match.
    options.folder_choosable = [](const fs::path& p) { return p.filename() == "Zed"; };
    return options;
}

// The unit is picked before the number is rounded: 999999 bytes are still under a million, so they
// read "1000 KB" and not "1 MB". KB round to the nearest whole number (1499 gives 1, 2600 gives
// 3), while GB keep one decimal even when it is zero.
TEST(HumanSize, PowersOfAThousand) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},           {999, "999 bytes"},          {1000, "1 KB"},
        {999999, "1000 KB"},      {1000000, "1 MB"},           {1000000000, "1.0 GB"},
        {1500000000, "1.5 GB"},   {4700000000, "4.7 GB"},      {1499, "1 KB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::ui::human_size(c.bytes), c.text) << c.bytes;
    }
    // kUnknownSize is a marker and not an amount; file_size_text() has to catch it before it
    // formats, or the row would show a meaningless number.
    EXPECT_EQ(kelvane::ui::file_size_text(FileBrowser::kUnknownSize), "size unknown");
    EXPECT_EQ(kelvane::ui::file_size_text(2600), "3 KB");
}

TEST(FileBrowserOrder, FoldersFirstThenNamesWithOnlyAsciiCapitalsFolded) {
    // Sets only the two fields the order is meant to rest on; path and size keep the same defaults
    // on both sides of each pair.
    const auto entry = [](const char* name, bool folder) {
        FileBrowser::Entry e;
        e.name = name;
        e.is_folder = folder;
        return e;
    };
    struct Case {
        FileBrowser::Entry a;
        FileBrowser::Entry b;
        bool before;
    };
    // Several pairs stand in both directions, so a comparator that answers true for both orders
    // fails. "_" before "a" also fixes the direction of the folding: "_" is 0x5F, below "a" at
    // 0x61 but above "A" at 0x41, so names must be folded to small letters and not to capitals.
    const Case cases[] = {
        {entry("zed", true), entry("a.iso", false), true},
        {entry("a.iso", false), entry("zed", true), false},
        {entry("A.iso", false), entry("b.ISO", false), true},
        {entry("b.ISO", false), entry("A.iso", false), false},
        {entry("Disc", false), entry("disc2", false), true},
        {entry("disc2", false), entry("Disc", false), false},
        // "É" is two bytes above every ASCII letter and is not folded.
        {entry("\xC3\x89t\xC3\xA9", false), entry("z", false), false},
        {entry("Z", false), entry("\xC3\xA9", false), true},
        {entry("_", false), entry("a", false), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::ui::listing_before(c.a, c.b), c.before) << c.a.name << " / " << c.b.name;
    }
}

// A listing comes out in the comparator's order whatever the names share:
// long common beginnings, names that end where another goes on, capitals
// and the signs between the ASCII capitals and small letters, bytes above
// ASCII.
TEST(FileBrowserOrder, AListingComesInTheComparatorsOrder) {
    test_support::TempFolder folder("vesk-order");
    // The names cluster around shared beginnings of seven, eight and nine bytes, so an order that
    // settles a comparison on a fixed-length beginning and forgets the rest gives itself away. The
    // folder names below do the same.
    const std::vector<std::string> files = {
        "disc", "Disc1", "DISC12345678", "disc12345678a", "disc1234567", "disc12345679", "disc1234567Z",
        "disc1234567a", "\xC3\x89t\xC3\xA9", "_x", "zed2", "a", "B", "ab", "aB.iso", "ABCDEFGH.iso",
        "abcdefg", "abcdefghi", "~tilde", "[bracket", "Z", "z0", "abcdefgh\xFF", "ABCDEFGH0"};
    const std::vector<std::string> folders = {"Zed", "abcdefgh", "ABCDEFGHI", "[", "disc12345670", "\xC3\xA9"};
    for (const std::string& name : files) {
        // Each file holds its own name as its content, so its size is the length of its name and
        // the loop at the end can check sizes without a table.
        std::ofstream(folder / name) << name;
    }
    for (const std::string& name : folders) {
        // Every folder is made twice, once with a leading underscore, which is why the expected
        // count has 2 * folders.size(): 24 files and 12 folders make 36 entries.
        fs::create_directory(folder / ("_" + name));
        fs::create_directory(folder / name);
    }
    FileBrowser browser(folder.path());
    // show_all must be set before open(), because the listing open() makes is the one that takes
    // it into account; the constructor has already listed the folder with the flag off.
    browser.show_all = true;
    browser.open(folder.path(), {});
    ASSERT_EQ(browser.entries.size(), files.size() + 2 * folders.size());
    // Checks neighbours only, which is enough for a consistent order. The question is whether the
    // later entry belongs before the earlier one, so two entries that compare equal would pass.
    for (size_t i = 1; i < browser.entries.size(); ++i) {
        EXPECT_FALSE(kelvane::ui::listing_before(browser.entries[i], browser.entries[i - 1]))
            << browser.entries[i - 1].name << " / " << browser.entries[i].name;
    }
    for (const FileBrowser::Entry& entry : browser.entries) {
        EXPECT_EQ(entry.path, folder / entry.name);
        // A folder reports size 0 whatever it contains; only files carry their length.
        EXPECT_EQ(entry.size, entry.is_folder ? 0 : entry.name.size()) << entry.name;
    }
}

// HOME holds b.ISO, A.iso, c.txt, a folder Zed (with a folder inside), a
// dot file, a folder without permissions and a dangling link.
class FileBrowserHome : public ::testing::Test {
protected:
    // Each entry made here has a part in the counts of the tests below, so adding a file to the
    // home changes hidden_count and the notes in ListsFiltersAndCountsAsThePlayerWouldExpect.
    void SetUp() override {
        environment_.set("HOME", home_.path().string());
        environment_.set("GAMESCOPE_WAYLAND_DISPLAY", std::nullopt);
        std::ofstream(home_ / "b.ISO") << "bb";
        std::ofstream(home_ / "A.iso") << "a";
        std::ofstream(home_ / "c.txt") << "text";
        std::ofstream(home_ / ".hidden.iso") << "dot";
        fs::create_directories(home_ / "Zed" / "inner");
        fs::create_directory(home_ / "Locked");
        // Without permissions the folder still appears in its parent's listing, since that needs
        // only the parent to be readable; opening it is what fails.
        fs::permissions(home_ / "Locked", fs::perms::none);
        fs::create_symlink(home_ / "nowhere.iso", home_ / "dangling.iso");
        fs::create_directory(home_ / "Downloads");
    }
    // Runs before the members are destroyed, so the locked folder is accessible again by the time
    // home_ goes away.
    void TearDown() override { fs::permissions(home_ / "Locked", fs::perms::owner_all); }

    static std::vector<std::string> names(const FileBrowser& browser) {
        std::vector<std::string> out;
        for (const FileBrowser::Entry& e : browser.entries) {
            out.push_back(e.name);
        }
        return out;
    }

    // Declared before environment_ and so destroyed after it: the folder HOME names exists for as
    // long as environment_ does.
    test_support::TempFolder home_{"vesk-home"};
    test_support::ScopedEnv environment_;
};

TEST_F(FileBrowserHome, ListsFiltersAndCountsAsThePlayerWouldExpect) {
    const FileBrowser::Options folders = import_folders();
    struct Case {
        const char* what;
        FileBrowser::Options options;
        bool show_all;
        std::vector<std::string> names;
        std::vector<bool> eligible;
        uint64_t hidden;
        std::string note;
    };
    // The dot file and the dangling link appear in no row and in no count, not even with show_all.
    // That leaves c.txt as the one hidden file for images, and A.iso, b.ISO and c.txt as the three
    // in folder mode. Showing a file does not make it eligible: c.txt is listed under show_all but
    // cannot be chosen.
    const std::vector<Case> cases = {
        {"disc images only", {}, false, {"Downloads", "Locked", "Zed", "A.iso", "b.ISO"},
         {false, false, false, true, true}, 1, "1 other file is hidden; only .iso images are listed."},
        {"every file", {}, true, {"Downloads", "Locked", "Zed", "A.iso", "b.ISO", "c.txt"},
         {false, false, false, true, true, false}, 0, ""},
        {"folder mode hides every file", folders, false, {"Downloads", "Locked", "Zed"}, {false, false, true}, 3,
         "3 other files are hidden; only folders are listed."},
        {"folder mode showing all", folders, true, {"Downloads", "Locked", "Zed", "A.iso", "b.ISO", "c.txt"},
         {false, false, true, false, false, false}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileBrowser browser(home_.path(), c.options);
        browser.show_all = c.show_all;
        browser.open(home_.path(), {});
        EXPECT_EQ(names(browser), c.names);
        // Asserted rather than expected, because the loop indexes entries by the length of the
        // eligible list and would read past the end of a shorter listing.
        ASSERT_EQ(browser.entries.size(), c.eligible.size());
        for (size_t i = 0; i < c.eligible.size(); ++i) {
            EXPECT_EQ(browser.entries[i].eligible, c.eligible[i]) << browser.entries[i].name;
        }
        EXPECT_EQ(browser.hidden_count, c.hidden);
        EXPECT_EQ(browser.note(), c.note);
        EXPECT_EQ(browser.message, "");
        EXPECT_TRUE(browser.focus_first);
        EXPECT_FALSE(browser.select.has_value());
    }
    // No open() here: the constructor alone has to list the start folder. The rows are Downloads,
    // Locked, Zed, A.iso and b.ISO, so index 3 is the one-byte image, index 4 the two-byte one and
    // index 0 a folder.
    FileBrowser browser(home_.path());
    EXPECT_EQ(browser.entries[3].size, 1u);
    EXPECT_EQ(browser.entries[4].size, 2u);
    EXPECT_EQ(browser.entries[0].size, 0u);
}

TEST_F(FileBrowserHome, OpensFoldersByTheRulesOfTheirPaths) {
    const fs::path home = home_.path();
    const fs::path empty = home / "Zed" / "inner";
    // Gives Zed one file that the image filter hides, which is what the count in the trailing
    // separator case refers to. inner stays empty and yields the other note.
    std::ofstream(home / "Zed" / "notes.txt") << "x";
    struct Case {
        const char* what;
        fs::path start;
        fs::path open;
        fs::path folder;
        std::string message;
        std::string note;
    };
    // A failed open still moves folder to the path asked for, leaves no entries and puts the
    // reason into message, while note() stays empty so that the two texts never appear together.
    // Dividing by "" appends a separator, so the first case opens "Zed/" and expects it stored
    // without one.
    const std::vector<Case> cases = {
        {"a trailing separator", home, home / "Zed" / "", home / "Zed", "",
         "1 other file is hidden; only .iso images are listed."},
        {"dots are resolved", home, home / "Zed" / ".." / "Zed" / "inner", empty, "",
         "No folders or disc images here."},
        {"the root keeps its separator", home, "/", "/", "", ""},
        {"a missing folder", home, home / "missing", home / "missing",
         "This folder cannot be opened: No such file or directory.", ""},
        {"a file", home, home / "c.txt", home / "c.txt", "This folder cannot be opened: Not a directory.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileBrowser browser(c.start);
        browser.open(c.open, {});
        EXPECT_EQ(browser.folder, c.folder);
        EXPECT_EQ(browser.message, c.message);
        // What lies in the root differs between machines, so its note cannot be foretold; only the
        // folder and the missing error are checked for it.
        if (c.what != std::string("the root keeps its separator")) {
            EXPECT_EQ(browser.note(), c.note);
        }
        if (!c.message.empty()) {
            EXPECT_TRUE(browser.entries.empty());
        }
    }
    // Root passes permission checks, so the locked folder would open without an error when the
    // tests run as that user.
    if (::geteuid() != 0) {
        FileBrowser browser(home);
        browser.open(home / "Locked", {});
        EXPECT_EQ(browser.message, "This folder cannot be opened: Permission denied.");
    }
}

TEST_F(FileBrowserHome, StartsAtHomeWhenTheStartIsNoFolderAndKnowsItsPlaces) {
    // Three kinds of unusable start: an empty path, one that does not exist and one that is a
    // file. All of them fall back to HOME and none is reported as an error path in folder.
    for (const fs::path& start : {fs::path(), home_ / "missing", home_ / "A.iso"}) {
        FileBrowser browser(start);
        EXPECT_EQ(browser.folder, home_.path()) << start;
    }
    FileBrowser browser(home_ / "Zed");
    EXPECT_EQ(browser.folder, home_ / "Zed");
    // Only a lower bound, since a machine may offer further places after these; the assert also
    // guards the three indexed reads below.
    ASSERT_GE(browser.places.size(), 3u);
    EXPECT_EQ(browser.places[0].label, "Home");
    EXPECT_EQ(browser.places[0].path, home_.path());
    // Only the user folders that exist, then the root.
    EXPECT_EQ(browser.places[1].label, "Downloads");
    EXPECT_EQ(browser.places[1].path, home_ / "Downloads");
    EXPECT_EQ(browser.places[2].label, "/");

    // home() reads the variable at each call, so changing it here takes effect at once. An unset
    // and an empty HOME are treated alike, and both give the working directory.
    environment_.set("HOME", std::nullopt);
    EXPECT_EQ(FileBrowser::home(), fs::current_path());
    environment_.set("HOME", "");
    EXPECT_EQ(FileBrowser::home(), fs::current_path());
}

// The file browser drawn inside a panel of the modal loop.
class FileBrowserWindow : public WindowedLayer {
protected:
    void SetUp() override {
        WindowedLayer::SetUp();
        // HOME has to be in place before a test builds its browser, because the constructor reads
        // it for the places and for the fallback start.
        environment_.set("HOME", home_.path().string());
        fs::create_directories(home_ / "Alpha");
        fs::create_directories(home_ / "Zed" / "inner");
        std::ofstream(home_ / "A.iso") << "a";
    }

    // Runs the browser until it decides or `frames` pass; the folder after
    // each frame is kept.
    FileBrowser::Result drive(FileBrowser& browser, int frames, std::vector<fs::path>* folders = nullptr) {
        // Stays at browsing if the frames run out, so a test that expects browsing is saying that
        // the browser made no decision in the whole time it was given.
        FileBrowser::Result result = FileBrowser::Result::browsing;
        int left = frames;
        layer().set_interactive(true);
        layer().run(
            [&] {
                kelvane::ui::begin_panel("##test-browser", "Browser", "", false);
                kelvane::ui::begin_content();
                // take_back() hands a pending Back press to the browser, which then decides
                // between going to the parent folder and leaving.
                result = browser.frame(layer().take_back());
                kelvane::ui::begin_footer();
                kelvane::ui::end_panel();
                if (folders != nullptr) {
                    // Recorded after frame() has run, so a folder opened during a frame already
                    // shows in that frame's entry.
                    folders->push_back(browser.folder);
                }
                // The loop ends on the first result other than browsing. Otherwise the counter
                // falls once per frame: with frames at 5 it reaches 0 in the fifth call, which is
                // the last.
                return result == FileBrowser::Result::browsing && --left > 0;
            },
            false);
        return result;
    }

    test_support::TempFolder home_{"vesk-home"};
};

TEST_F(FileBrowserWindow, BackspaceAndBackOpenTheParentWithTheFolderLeftFocused) {
    // Backspace in Zed opens home with Zed focused; Return opens it again;
    // Esc goes up once more, and Return again opens Zed.
    environment_.set("VESK_INPUT_SCRIPT", "3: key Backspace 1;8: key Return 1;14: key Escape 1;40: key Return 1");
    START_RENDERER_OR_SKIP();
    FileBrowser browser(home_ / "Zed");
    std::vector<fs::path> folders;
    EXPECT_EQ(drive(browser, 50, &folders), FileBrowser::Result::browsing);
    // Folds the list of one folder per frame into the list of changes by dropping repeats that
    // follow each other; a folder visited again later is kept.
    std::vector<fs::path> visited;
    for (const fs::path& f : folders) {
        if (visited.empty() || visited.back() != f) {
            visited.push_back(f);
        }
    }
    EXPECT_EQ(visited, (std::vector<fs::path>{home_ / "Zed", home_.path(), home_ / "Zed", home_.path(), home_ / "Zed"}));
}

TEST_F(FileBrowserWindow, BackAtTheRootLeaves) {
    START_RENDERER_OR_SKIP();
    FileBrowser root("/");
    layer().set_interactive(true);
    FileBrowser::Result result = FileBrowser::Result::browsing;
    run_frames(1, [&] {
        kelvane::ui::begin_panel("##test-browser", "Browser", "", false);
        kelvane::ui::begin_content();
        // Passes Back in directly instead of scripting a key. The root has no parent to open, so
        // the browser answers left and keeps its folder.
        result = root.frame(true);
        kelvane::ui::begin_footer();
        kelvane::ui::end_panel();
    });
    EXPECT_EQ(result, FileBrowser::Result::left);
    EXPECT_EQ(root.folder, fs::path("/"));
}

// Home lists Parent folder, Alpha, Zed, A.iso: the first row has the focus
// and three downs reach the image.
TEST_F(FileBrowserWindow, KeysReachRowsAndAFileIsChosen) {
    environment_.set("VESK_INPUT_SCRIPT", "3: key Down 1;6: key Down 1;9: key Down 1;12: key Return 1");
    START_RENDERER_OR_SKIP();
    FileBrowser browser(home_.path());
    // The result is chosen because A.iso is eligible. Return on Alpha or Zed, which are not
    // eligible with the default options, would have opened them and kept browsing.
    EXPECT_EQ(drive(browser, 30), FileBrowser::Result::chosen);
    EXPECT_EQ(browser.chosen_path, home_ / "A.iso");
}

TEST_F(FileBrowserWindow, AnEligibleFolderIsChosenNotOpened) {
    // The choose row comes first here and holds the focus, so three downs go over Parent folder
    // and Alpha to Zed. folder_choosable accepts Zed, and that turns Return from opening the
    // folder into choosing it.
    environment_.set("VESK_INPUT_SCRIPT", "3: key Down 1;6: key Down 1;9: key Down 1;12: key Return 1");
    START_RENDERER_OR_SKIP();
    // Rows: choose, Parent folder, Alpha, Zed.
    FileBrowser browser(home_.path(), import_folders());
    EXPECT_EQ(drive(browser, 30), FileBrowser::Result::chosen);
    EXPECT_EQ(browser.chosen_path, home_ / "Zed");
    EXPECT_EQ(browser.folder, home_.path()) << "an eligible folder is chosen, not opened";
}

TEST_F(FileBrowserWindow, TheChooseRowHasTheFocusAndChoosesTheFolderShown) {
    environment_.set("VESK_INPUT_SCRIPT", "3: key Return 1");
    START_RENDERER_OR_SKIP();
    // folder_choosable refuses Alpha, and the choose row returns it all the same: that row takes
    // the folder on show without asking the rule that makes single rows eligible.
    FileBrowser browser(home_ / "Alpha", import_folders());
    EXPECT_EQ(drive(browser, 20), FileBrowser::Result::chosen);
    EXPECT_EQ(browser.chosen_path, home_ / "Alpha");
}

TEST_F(FileBrowserWindow, APlaceChipOpensItsFolder) {
    // Up from the first row reaches the chips; Left walks to "Home".
    environment_.set("GAMESCOPE_WAYLAND_DISPLAY", "1");
    environment_.set("VESK_INPUT_SCRIPT",
                     "3: key Up 1;6: key Left 1;9: key Left 1;12: key Left 1;15: key Left 1;18: key Return 1");
    START_RENDERER_OR_SKIP();
    FileBrowser browser(home_ / "Zed" / "inner");
    std::vector<fs::path> folders;
    // Opening a place is navigation and not a decision, so the result is still browsing and all 30
    // frames run.
    EXPECT_EQ(drive(browser, 30, &folders), FileBrowser::Result::browsing);
    EXPECT_EQ(browser.folder, home_.path());
    // The walk along the chips must not have switched show_all on by the way.
    EXPECT_FALSE(browser.show_all);
}

// The longest run along one line of pixels within `tolerance` of a colour,
// in a band of the picture: its length and where it starts.
struct PixelRun {
    int length = 0;
    int x = 0;
};
PixelRun longest_run(const test_support::BmpPicture& picture, int top, int bottom, std::array<int, 3> colour,
                int tolerance) {
    PixelRun best;
    // The band is clamped to the picture, so a caller may pass one that reaches beyond it; bottom
    // itself is not examined.
    for (int y = std::max(top, 0); y < std::min<int>(bottom, static_cast<int>(picture.height)); ++y) {
        int run = 0;
        for (int x = 0; x < static_cast<int>(picture.width); ++x) {
            const std::array<int, 3> c = picture.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            // The tolerance applies to each channel on its own, not to their sum.
            const bool near = std::abs(c[0] - colour[0]) <= tolerance && std::abs(c[1] - colour[1]) <= tolerance &&
                              std::abs(c[2] - colour[2]) <= tolerance;
            run = near ? run + 1 : 0;
            if (run > best.length) {
                // Turns the run's last pixel into its first: a run of 4 ending at x = 9 starts at
                // 9 + 1 - 4 = 6. As only a longer run replaces the best, the topmost and then
                // leftmost of equal runs wins.
                best = {run, x + 1 - run};
            }
        }
    }
    return best;
}

// Home is the current folder; the focus ring goes up to the chips and right,
// away from Home. The amber fill is the focused chip's alone (translucent
// over the panel), and Home keeps a bar under its label instead.
TEST_F(FileBrowserWindow, TheFocusedChipAloneIsFilledAndTheCurrentFolderHasABar) {
    environment_.set("GAMESCOPE_WAYLAND_DISPLAY", "1");
    fs::create_directories(home_ / "Downloads");
    environment_.set("VESK_INPUT_SCRIPT", "3: key Up 1;6: key Right 1");
    START_RENDERER_OR_SKIP();
    FileBrowser browser(home_.path());
    const fs::path shot = folder_ / "chips.bmp";
    int frame = 0;
    float top = 0;
    layer().set_interactive(true);
    layer().run(
        [&] {
            kelvane::ui::begin_panel("##test-browser", "Browser", "", false);
            kelvane::ui::begin_content();
            // Read after begin_content() and before the browser draws, so it is the top edge of
            // the first thing drawn, the line of chips.
            top = ImGui::GetCursorScreenPos().y;
            browser.frame(false);
            kelvane::ui::begin_footer();
            kelvane::ui::end_panel();
            // The picture is taken well after the last scripted key at 6, when the focus has
            // settled, and the loop goes on for two more frames before the file is read.
            if (++frame == 14) {
                shell_->capture_window(shot.string());
            }
            return frame < 16;
        },
        false);
    ASSERT_EQ(browser.folder, home_.path());
    const test_support::BmpPicture picture = test_support::read_bmp(shot);
    const float f = layer().font_px;
    const int band_top = static_cast<int>(top);
    // The chips' line is 1.7 font sizes high, and the extra 1 takes in its last line of pixels: at
    // a font size of 20 the band covers 34 + 1 = 35 lines.
    const int band_bottom = static_cast<int>(top + std::round(1.7f * f)) + 1;
    // The focused chip's fill blends with the panel and so misses this colour. Plain amber in a
    // run as long as the font size would mean a chip that is filled without the focus; shorter
    // runs are tolerated.
    const PixelRun amber = longest_run(picture, band_top, band_bottom, {217, 166, 75}, 12);
    EXPECT_LT(amber.length, f) << "no chip is filled amber while the focus is elsewhere";
    const PixelRun ring = longest_run(picture, band_top, band_bottom, {251, 230, 166}, 3);
    EXPECT_GT(ring.length, 2 * f) << "the focused chip's ring";
    const PixelRun bar = longest_run(picture, band_top, band_bottom, {246, 220, 174}, 3);
    EXPECT_GT(bar.length, f) << "a bar under a chip's label";
    // Tells the two marks apart by place: Home is the first chip and the focus was moved to the
    // right of it, so the bar has to start before the ring does.
    EXPECT_LT(bar.x, ring.x) << "the bar is Home's, left of the focused chip";
}

// A fake zenity alone on PATH.
class SystemDialogTest : public FileBrowserWindow {
protected:
    // Writes a shell script that first appends each of its arguments in brackets on a line of its
    // own, so that spaces inside an argument stay visible, and then runs `body`, which plays the
    // player's answer. Calling it again replaces the script but not the recorded arguments.
    void put_zenity(const std::string& body) {
        const fs::path program = bin_ / "zenity";
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '"
                               << (bin_ / "args").string() << "'; done\n"
                               << body << "\n";
        fs::permissions(program, fs::perms::owner_all);
        // PATH holds this one folder, so the name zenity cannot lead to a program installed on the
        // machine.
        environment_.set("PATH", bin_.path().string());
    }
    std::string args() const {
        // If the script never ran there is no such file and the result is an empty string, which
        // shows as a mismatch in the comparison.
        std::ifstream in(bin_ / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits for the dialog's callback to have answered into `state`.
    static bool answered(const std::shared_ptr<FileBrowser::SystemDialog>& state) {
        // Gives up after 500 waits of 10 ms, about five seconds. The lock is held only while
        // looking and released before the sleep, so that the callback can get in to write its
        // answer.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->picked || !state->error.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    test_support::TempFolder bin_{"vesk-bin"};
};

TEST_F(SystemDialogTest, TheAnswerIsTakenAtTheNextFrame) {
    START_RENDERER_OR_SKIP();
    // The space in the name and the newline after it are deliberate: the chosen path must come out
    // whole and without the line's end.
    put_zenity("printf '/discs/my vesk.iso\\n'; exit 0");
    FileBrowser browser(home_ / "Zed");
    browser.open_system_dialog();
    ASSERT_TRUE(answered(browser.dialog));
    // The callback only leaves its answer in the shared state; the browser turns it into a result
    // when drive() next calls frame().
    EXPECT_EQ(drive(browser, 5), FileBrowser::Result::chosen);
    EXPECT_EQ(browser.chosen_path, fs::path("/discs/my vesk.iso"));
    // The folder is passed with a separator at its end, so that the dialog opens inside it and
    // does not take Zed for a file name to preselect in its parent.
    EXPECT_EQ(args(), "[--file-selection]\n[--title=Choose a file]\n[--filename=" + (home_ / "Zed").string() +
                          "/]\n[--file-filter=Disc images (*.iso) | *.iso]\n[--file-filter=All files | *]\n");

    FileBrowser::Options options = import_folders();
    options.choose_label = "Back up to this folder";
    FileBrowser folders(home_.path(), options);
    // The script appends to this file, so without the removal the arguments of the first dialog
    // would still stand before those of the second.
    fs::remove(bin_ / "args");
    put_zenity("printf '/backups\\n'");
    folders.open_system_dialog();
    ASSERT_TRUE(answered(folders.dialog));
    EXPECT_EQ(drive(folders, 5), FileBrowser::Result::chosen);
    EXPECT_EQ(folders.chosen_path, fs::path("/backups"));
    // Folder mode asks for --directory and sends no file filters. The title does not follow
    // choose_label, which was changed above for that reason.
    EXPECT_EQ(args(), "[--file-selection]\n[--title=Choose a folder]\n[--directory]\n[--filename=" +
                          home_.path().string() + "/]\n");
}

TEST_F(SystemDialogTest, AFailureIsShownAndACancelChangesNothing) {
    START_RENDERER_OR_SKIP();
    // An exit status of 2 stands for a failure; status 1, used for the second browser below, is
    // what zenity gives when the player cancels.
    put_zenity("exit 2");
    FileBrowser browser(home_.path());
    browser.open_system_dialog();
    ASSERT_TRUE(answered(browser.dialog));
    EXPECT_EQ(drive(browser, 2), FileBrowser::Result::browsing);
    EXPECT_EQ(browser.message, "The system file dialog could not be opened (zenity ended with exit status 2).");

    put_zenity("touch '" + (bin_ / "done").string() + "'; exit 1");
    FileBrowser calm(home_.path());
    calm.open_system_dialog();
    for (int i = 0; i < 500 && !fs::exists(bin_ / "done"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A cancel is no error: the browser goes on browsing in the same folder and shows no message.
    EXPECT_EQ(drive(calm, 3), FileBrowser::Result::browsing);
    EXPECT_EQ(calm.message, "");
    EXPECT_EQ(calm.folder, home_.path());
}

TEST_F(SystemDialogTest, AnAnswerAfterTheBrowserWentIsDroppedWithItsState) {
    put_zenity("sleep 0.3; printf '/late.iso\\n'");
    // A weak pointer keeps nothing alive, so its expiry shows that the last share of the dialog's
    // state has been dropped. No renderer is started, since this test draws no frame.
    std::weak_ptr<FileBrowser::SystemDialog> watch;
    {
        FileBrowser browser(home_.path());
        // Taken while the browser still exists, as its dialog member cannot be reached after the
        // block ends.
        watch = browser.dialog;
        browser.open_system_dialog();
    }
    EXPECT_FALSE(watch.expired()) << "the open dialog holds a share";
    for (int i = 0; i < 500 && !watch.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ui_test
