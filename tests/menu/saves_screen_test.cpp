// The saves screen of the System page in real UI frames over a memory stick
// whose saves the save store wrote (plain and protected, under made-up
// keys), with folders from outside made at test time: driven through the
// menu by the input script as a player drives it, and page by page where a
// check is simpler so. The file manager is an xdg-open on PATH that writes
// down the address it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "config/store.h"
#include "io/install/installer_flow.h"
#include "savedata/protection.h"
#include "savedata/save_checks.h"
#include "savedata/save_store.h"
#include "savedata/save_swap.h"
#include "platform/line_writer.h"
#include "savedata/save_backups.h"
#include "tests/common/file_manager_stub.h"
#include "tests/savedata/save_folders.h"
#include "tests/menu/menu_fixture.h"
#include "tests/ui/layout_checks.h"
#include "menu/menu_window.h"
#include "menu/open_folder.h"
#include "menu/saves_screen.h"
#include "menu/saves_screen_state.h"
#include "menu/system_page.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using savedata_test::game_folder;
using savedata_test::pattern;
using savedata_test::Protection;
using savedata_test::write_test_save;
namespace fs = std::filesystem;
namespace sd = kelvane::savedata;
using savedata_test::made_up_keys;
using Rows = std::vector<std::string>;

const std::string kProfile1 = game_folder("P0000");
const std::string kProfile2 = game_folder("P0001");
const std::string kProfile4 = game_folder("P0003");

bool contains(const Rows& rows, const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); }

std::string joined(const Rows& rows) {
    std::string text;
    for (const std::string& row : rows) {
        text += row + " | ";
    }
    return text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A save of another game, as the store writes one.
void write_other_game_save(const fs::path& stick, const std::string& game, const std::string& name) {
    sd::SaveFiles files;
    files.game_name = game;
    files.save_name = name;
    files.file_name = "DATA.BIN";
    std::string message;
    ASSERT_TRUE(sd::write_save(stick, files, savedata_test::save_contents(pattern(20, 9)), message)) << message;
}

class SavesScreen : public MenuPage {
protected:
    static inline int64_t frame_clock_ns = 0;
    static int64_t frame_clock() { return frame_clock_ns; }

    void SetUp() override {
        MenuPage::SetUp();
        reset_saves_screen_for_tests();
        sd::use_keys_for_tests(&keys_);
        sd::set_memory_stick(stick());
        fs::create_directories(home());
        environment_.set("HOME", home().string());
        environment_.set("FLATPAK_ID", std::nullopt);
        file_manager_.emplace(folder_.path(), environment_);
        frame_clock_ns = Layer::steady_now();
        layer().clock = &frame_clock;
    }
    void TearDown() override {
        reset_saves_screen_for_tests();
        kelvane::install::reset_exit_requests_for_tests();
        sd::set_memory_stick({});
        sd::forget_game_key_for_tests();
        sd::restore_program_keys();
        layer().clock = &Layer::steady_now;
        MenuPage::TearDown();
    }

    fs::path stick() const { return folder_ / "memstick"; }
    fs::path root() const { return sd::savedata_root(stick()); }
    fs::path home() const { return folder_ / "home"; }
    fs::path backups() const { return folder_ / "save-backups"; }
    // The addresses the file manager was handed, once `count` have come.
    Rows opened(size_t count) const { return file_manager_->opened(count); }

    void page() override { system_page(page_state_); }
    Rows rows_of_page() { return rows(); }

    // One press of Space on the row of that label.
    void press_row(const char* label) {
        // A frame first, for the focus that closing the screen leaves.
        frames(1, [this] { page(); });
        step(label, SDL_SCANCODE_SPACE);
        focus_.clear();
    }
    void back() {
        page_state_.back_requested = true;
        frames(1, [this] { page(); });
        page_state_.back_requested = false;
    }
    // The chosen folder as the desktop's own chooser hands it over.
    void choose(const fs::path& folder) {
        ASSERT_NE(saves_state().browser, nullptr);
        {
            std::lock_guard<std::mutex> lock(saves_state().browser->dialog->mutex);
            saves_state().browser->dialog->picked = folder;
        }
        frames(1, [this] { page(); });
    }
    std::string out_of(const std::function<void()>& action) {
        test_support::Captured out(std::cout);
        action();
        return out.str();
    }

    // Menu frames with the script's input, a guest frame's time apart; the
    // rows each frame dumped and the page it ended on.
    void menu_frames(int count, const std::function<void(int)>& each = {}) {
        bool open = true;
        int frame = 0;
        run_frames(count, [&] {
            frame_clock_ns += 16'666'667;
            Rows rows;
            menu_dump_rows = &rows;
            if (open) {
                open = menu_frame(menu_);
            }
            menu_dump_rows = nullptr;
            dumps_.push_back(std::move(rows));
            pages_.push_back(saves_state().page);
            if (each) {
                each(frame);
            }
            ++frame;
        });
    }
    // The rows of the first frame that showed `row`.
    Rows dump_showing(const std::string& row) const {
        for (const Rows& rows : dumps_) {
            if (contains(rows, row)) {
                return rows;
            }
        }
        return {};
    }

    kelvane::CryptoKeys keys_ = made_up_keys();
    MenuState page_state_ = fresh_menu_state(true);
    MenuState menu_ = fresh_menu_state(true);
    std::vector<Rows> dumps_;
    std::vector<SavesPage> pages_;
    std::optional<test_support::FileManagerStub> file_manager_;
};

// From the menu: Q to the System tab, down to "Import save…", through the
// browser into an old memory stick's folder and choose it; the review lists
// this game's two saves and counts the other game's, and opens on Replace
// and import, past the rows that only inform; that brings them in, keeping
// the save it replaced; Restart now asks for the restart once. The
// protected save's link to an outside file stays behind.
TEST_F(SavesScreen, ImportsAnOldStickFromTheMenuAndAsksForARestart) {
    const fs::path old_stick = home() / "Old stick";
    write_test_save(stick(), kProfile1, Protection::plain, pattern(40, 1));
    write_test_save(old_stick, kProfile1, Protection::plain, pattern(64, 2));
    write_test_save(old_stick, kProfile2, Protection::mode1, pattern(80, 3));
    write_other_game_save(old_stick, "ABCD12345", "DATA");
    std::ofstream(folder_ / "secret.txt") << "not for the memory stick";
    fs::create_symlink(folder_ / "secret.txt", sd::savedata_root(old_stick) / kProfile2 / "SECRET.BIN");

    environment_.set("VESK_INPUT_SCRIPT",
                     "2: key Q 1;6: key Down 1;9: key Down 1;12: key Down 1;15: key Down 1;18: key Down 1;"
                     "21: key Space 1;25: key Down 1;28: key Down 1;31: key Return 1;36: key Return 1;"
                     "58: key Space 1;68: key Space 1");
    START_RENDERER_OR_SKIP();
    const std::string out = out_of([&] { menu_frames(76); });

    const Rows review = dump_showing("Profile 1 (" + kProfile1 + ")");
    ASSERT_FALSE(review.empty()) << out;
    EXPECT_TRUE(contains(review, "From " + old_stick.string())) << joined(review);
    EXPECT_TRUE(contains(review, "1 save belongs to other games and is left out.")) << joined(review);
    EXPECT_TRUE(contains(review, "Profile 2 (" + kProfile2 + ")")) << joined(review);
    EXPECT_TRUE(contains(review, "Title (Profile, Chapter 3)")) << "the save's own words: " << joined(review);
    EXPECT_TRUE(contains(review, "Current save (None)")) << joined(review);
    EXPECT_TRUE(contains(review, "Replace and import")) << joined(review);
    EXPECT_FALSE(contains(review, "Import these saves")) << joined(review);

    const Rows results = dump_showing("Restart now");
    ASSERT_FALSE(results.empty()) << out;
    EXPECT_TRUE(contains(results, "Profile 1 (Imported; the old save was kept)")) << joined(results);
    EXPECT_TRUE(contains(results, "Profile 2 (Imported)")) << joined(results);
    EXPECT_TRUE(contains(results, "Later")) << joined(results);

    EXPECT_NE(out.find("[saves] 2 save folder(s) found in " + old_stick.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[saves]   " + kProfile1 + ": ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[saves] import " + kProfile1 + " from " + (sd::savedata_root(old_stick) / kProfile1).string() +
                       ": done; the replaced save is in " + (root() / ".backup").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[saves] import " + kProfile2 + " from "), std::string::npos) << out;

    EXPECT_EQ(savedata_test::file_bytes(root() / kProfile1 / "DATA.BIN"), pattern(64, 2));
    const std::vector<fs::path> kept = entries_of(root() / ".backup");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(savedata_test::file_bytes(root() / ".backup" / kept[0] / kProfile1 / "DATA.BIN"), pattern(40, 1));
    EXPECT_TRUE(fs::exists(root() / kProfile2 / "PARAM.SFO"));
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / kProfile2 / "SECRET.BIN", error)))
        << "neither the link nor what it points at comes in";
    EXPECT_FALSE(fs::exists(root() / "ABCD12345DATA"));

    EXPECT_FALSE(save_screen_open());
    EXPECT_TRUE(kelvane::install::restart_requested_on_exit()) << "the System page took the request";
    EXPECT_TRUE(menu_.leaving);
    EXPECT_FALSE(take_restart_request()) << "answered once";
}

// From the menu: "Back up saves…" with the timestamp on makes a dated
// folder in the backups folder and "Open the folder" shows it; Done, which
// the result page focuses, goes back to the rows with "Back up saves…"
// focused again. Then the switch off, saved at once: the first backup
// goes straight into the backups folder, the next one asks, naming both
// saves; back and Cancel copy nothing, Replace copies.
TEST_F(SavesScreen, BacksUpFromTheMenuWithAndWithoutTheTimestamp) {
    write_test_save(stick(), kProfile1, Protection::plain, pattern(40, 1));
    write_test_save(stick(), kProfile4, Protection::mode5, pattern(50, 4));
    environment_.set("VESK_INPUT_SCRIPT",
                     // To "Back up saves…" and into a dated backup.
                     "2: key Q 1;6: key Down 1;9: key Down 1;12: key Down 1;15: key Down 1;18: key Down 1;"
                     "21: key Down 1;24: key Down 1;27: key Space 1;31: key Down 1;34: key Space 1;"
                     // Done has the focus: up to open the folder, then Done.
                     "38: key Up 1;44: key Space 1;47: key Down 1;50: key Space 1;"
                     // Back up saves… has the focus again; the switch off; back up into the folder
                     // itself; Done.
                     "60: key Space 1;64: key Space 1;67: key Down 1;70: key Space 1;"
                     "83: key Space 1;"
                     // Once more: asked; Esc, then asked again and Cancel; then Replace.
                     "93: key Space 1;97: key Down 1;100: key Space 1;"
                     "104: key Escape 1;125: key Down 1;128: key Space 1;132: key Space 1;"
                     "136: key Down 1;139: key Space 1;143: key Down 1;146: key Space 1");
    START_RENDERER_OR_SKIP();
    bool copied_before_replace = false;
    const std::string out = out_of([&] {
        menu_frames(155, [&](int frame) {
            if (frame == 86) {
                // The save as it is now, which only Replace copies.
                savedata_test::put_file(root() / kProfile1 / "DATA.BIN", pattern(40, 7));
            }
            if (frame == 144) {
                copied_before_replace =
                    savedata_test::file_bytes(backups() / kProfile1 / "DATA.BIN") != pattern(40, 1);
            }
        });
    });

    const Rows options = dump_showing("Add a timestamp to the backup name (on)");
    ASSERT_FALSE(options.empty()) << out;
    EXPECT_TRUE(contains(options, "Copies Profile 1 and Profile 4 to a folder. To restore a backup, import it."))
        << joined(options);
    const Rows dated = dump_showing("Open the folder");
    ASSERT_FALSE(dated.empty()) << out;
    EXPECT_TRUE(contains(dated, "Backed up (Profile 1 and Profile 4)")) << joined(dated);

    const Rows asked = dump_showing("Replace the earlier backup?");
    ASSERT_FALSE(asked.empty()) << out;
    EXPECT_TRUE(contains(asked, backups().string() +
                                    " already holds a backup of Profile 1 and Profile 4. Backing up again replaces "
                                    "it with your saves as they are now."))
        << joined(asked);
    EXPECT_FALSE(copied_before_replace) << "back and Cancel copy nothing";

    std::vector<SavesPage> visited;
    for (const SavesPage page : pages_) {
        if (visited.empty() || visited.back() != page) {
            visited.push_back(page);
        }
    }
    using P = SavesPage;
    EXPECT_EQ(visited, (std::vector<SavesPage>{P::closed, P::backup_options, P::backup_result, P::closed,
                                                P::backup_options, P::backup_result, P::closed, P::backup_options,
                                                P::backup_confirm, P::backup_options, P::backup_confirm,
                                                P::backup_options, P::backup_confirm, P::backup_result}))
        << "Esc and Cancel on the question go back to the back-up page";

    // The dated folder, and the two saves straight in the backups folder,
    // the last copy replacing the earlier one.
    std::vector<fs::path> entries = entries_of(backups());
    ASSERT_EQ(entries.size(), 3u) << out;
    EXPECT_EQ(entries[1], fs::path(kProfile1));
    EXPECT_EQ(entries[2], fs::path(kProfile4));
    const fs::path stamped = backups() / entries[0];
    EXPECT_EQ(savedata_test::file_bytes(stamped / kProfile1 / "DATA.BIN"), pattern(40, 1));
    EXPECT_TRUE(fs::exists(stamped / kProfile4 / "PARAM.SFO"));
    EXPECT_EQ(savedata_test::file_bytes(backups() / kProfile1 / "DATA.BIN"), pattern(40, 7));
    EXPECT_NE(out.find("[saves] back up to " + stamped.string() + ": done\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[saves] back up to " + backups().string() + ": done\n"), std::string::npos) << out;

    const Rows urls = opened(1);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], file_url(stamped.string()));
    EXPECT_NE(read_text(folder_ / "settings.ini").find("saves.backup_timestamp=0\n"), std::string::npos)
        << read_text(folder_ / "settings.ini");
    kelvane::settings::reset_store_for_tests();
    EXPECT_FALSE(kelvane::settings::current().backup_timestamp) << "read back at the next start";
    EXPECT_EQ(pages_.back(), SavesPage::backup_result);
}

TEST_F(SavesScreen, TheRowsWaitForTheMemoryStickButTheBackupsFolderOpens) {
    START_RENDERER_OR_SKIP();
    sd::set_memory_stick({});
    const Rows rows = dump([this] { save_rows(); });
    EXPECT_EQ(rows, (Rows{"Import save\xE2\x80\xA6 (disabled)", "Export save\xE2\x80\xA6 (disabled)",
                          "Back up saves\xE2\x80\xA6 (disabled)", "Open the saves folder (disabled)",
                          "Open the backups folder"}));
    focus_ = "Import save\xE2\x80\xA6";
    frames(1, [] { save_rows(); });
    press(SDL_SCANCODE_SPACE, [] { save_rows(); });
    EXPECT_FALSE(save_screen_open());
    EXPECT_EQ(footer_of("Open the backups folder"), "Show " + backups().string() + ".");
    focus_ = "Open the backups folder";
    frames(1, [] { save_rows(); });
    press(SDL_SCANCODE_SPACE, [] { save_rows(); });
    focus_.clear();
    EXPECT_EQ(opened(1), Rows{file_url(backups().string())});
    EXPECT_TRUE(fs::is_directory(backups())) << "made before it is shown";
}

// With no file manager to hand a folder to, the row says so under itself,
// with the folder's path, and the log says it too; once one is there the
// folder opens and the note goes.
TEST_F(SavesScreen, WithoutAFileManagerTheRowSaysWhereTheFolderIs) {
    START_RENDERER_OR_SKIP();
    const std::string with_manager = std::getenv("PATH");
    fs::create_directories(folder_ / "no-programs");
    struct Case {
        const char* row;
        fs::path folder;
    };
    for (const Case& c : {Case{"Open the backups folder", backups()}, Case{"Open the data folder", folder_.path()},
                          Case{"Open the saves folder", root()}}) {
        environment_.set("PATH", (folder_ / "no-programs").string());
        const std::string out = out_of([&] { press_row(c.row); });
        EXPECT_NE(out.find("[menu] cannot open " + c.folder.string() + ": no file manager is installed"),
                  std::string::npos)
            << out;
        const std::string note =
            "Cannot show the folder: no file manager is installed. It is at " + c.folder.string() + ".";
        EXPECT_TRUE(contains(rows_of_page(), note)) << c.row << ": " << joined(rows_of_page());

        environment_.set("PATH", with_manager);
        const size_t before = opened(0).size();
        press_row(c.row);
        EXPECT_EQ(opened(before + 1).back(), file_url(c.folder.string())) << c.row;
        EXPECT_FALSE(contains(rows_of_page(), note)) << c.row;
    }
}

// "Open the saves folder" on a stick whose PSP or SAVEDATA is a link out of
// it makes nothing in the link's target and hands nothing to the file
// manager: the note says why.
TEST_F(SavesScreen, OpeningTheSavesFolderMakesNothingThroughALinkOutOfTheStick) {
    START_RENDERER_OR_SKIP();
    const fs::path elsewhere = folder_ / "elsewhere";
    for (const fs::path& link : {stick() / "PSP", root()}) {
        fs::remove_all(stick());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere, link);
        const size_t before = opened(0).size();
        press_row("Open the saves folder");
        EXPECT_TRUE(fs::is_empty(elsewhere)) << link;
        EXPECT_NE(open_folder_problem().find("link"), std::string::npos) << link << ": " << open_folder_problem();
        EXPECT_EQ(opened(0).size(), before) << link;
    }
}

TEST_F(SavesScreen, OpeningAFolderMakesItAndEscapesItsAddress) {
    START_RENDERER_OR_SKIP();
    const fs::path odd = folder_ / "Old Saves" / "caf\xC3\xA9 #1";
    EXPECT_TRUE(open_folder(odd));
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_TRUE(open_folder("/"));
    // Each address goes to a file manager of its own, which may finish first.
    Rows urls = opened(2);
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (Rows{"file:///", "file://" + folder_.path().string() + "/Old%20Saves/caf%C3%A9%20%231"}));

    // "Open the saves folder" on a stick without PSP/SAVEDATA makes it.
    press_row("Open the saves folder");
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(opened(3).back(), file_url(root().string()));
}

// Another game's save chosen itself is listed with the store's reason and
// no import row; chosen from the folder above it, it is only counted.
TEST_F(SavesScreen, AnotherGamesSaveIsListedOnlyWhenChosenItself) {
    START_RENDERER_OR_SKIP();
    const fs::path outside = home() / "copied";
    write_other_game_save(outside, "ABCD12345", "DATA");
    const fs::path save = sd::savedata_root(outside) / "ABCD12345DATA";

    open_import();
    choose(save);
    ASSERT_EQ(saves_state().page, SavesPage::import_review);
    Rows rows = rows_of_page();
    EXPECT_TRUE(contains(rows, "ABCD12345DATA (ABCD12345DATA)")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Cannot be imported: This save belongs to another game (ABCD12345DATA).")) << joined(rows);
    EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.find("left out") != std::string::npos; }));
    EXPECT_FALSE(contains(rows, "Import this save")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Choose another folder")) << joined(rows);

    // Back returns to the browser, where the folder is chosen again.
    back();
    EXPECT_EQ(saves_state().page, SavesPage::import_browse);
    choose(outside);
    rows = rows_of_page();
    EXPECT_TRUE(contains(rows, "1 save belongs to other games and is left out.")) << joined(rows);
    EXPECT_TRUE(contains(rows, std::string("No saves of ") + kelvane::game().title +
                                   " were found in this folder. Choose a save folder, or the PSP/SAVEDATA folder "
                                   "that holds it."))
        << joined(rows);
    press_row("Cancel");
    EXPECT_FALSE(save_screen_open());

    // Closed, the rows come back with "Import save…" focused.
    ImGuiID import_id = 0;
    frames(1, [&] {
        import_id = ImGui::GetID("Import save\xE2\x80\xA6");
        page();
    });
    EXPECT_EQ(ImGui::GetFocusID(), import_id);
}

// Each result page gives its closing row the focus, so Return ends it at
// once, and the rows come back with the focus on the row the player opened
// the screen from.
TEST_F(SavesScreen, AResultPageEndsOnReturnAndTheFocusGoesBackToItsRow) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    const fs::path outside = home() / "other";
    write_test_save(outside, kProfile2, Protection::plain, pattern(10, 2));
    const fs::path target = home() / "out";
    fs::create_directories(target);
    const char* const kImport = "Import save\xE2\x80\xA6";
    struct Case {
        const char* row;
        std::function<void()> to_result;
        SavesPage result;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"Export save\xE2\x80\xA6", [&] { press_row("Export save\xE2\x80\xA6"); choose(target); },
         SavesPage::export_result, false},
        {"Back up saves\xE2\x80\xA6",
         [&] {
             press_row("Back up saves\xE2\x80\xA6");
             press_row("Back up to the backups folder");
         },
         SavesPage::backup_result, false},
        // The stick's own save fails: Done; another one comes in: Restart now.
        {kImport, [&] { press_row(kImport); choose(root()); press_row("Replace and import"); },
         SavesPage::import_results, false},
        {kImport, [&] { press_row(kImport); choose(outside); press_row("Import this save"); },
         SavesPage::import_results, true},
    };
    for (const Case& c : cases) {
        c.to_result();
        ASSERT_EQ(saves_state().page, c.result) << c.row;
        frames(1, [this] { page(); });
        press(SDL_SCANCODE_RETURN, [this] { page(); });
        EXPECT_FALSE(save_screen_open()) << c.row << ": Return acts on the focused row";
        EXPECT_EQ(page_state_.leaving, c.restart) << c.row << ": only Restart now restarts";
        ImGuiID row_id = 0;
        frames(2, [&] {
            row_id = ImGui::GetID(c.row);
            page();
        });
        EXPECT_EQ(ImGui::GetFocusID(), row_id) << c.row << " has the focus again";
    }
}

// At the game's own 480x272 (Window size x1) and at twice it, every page of
// the saves screen opens at its top in the menu window: its heading and
// first texts whole, the focused row whole, no text over another, a path
// too long for its line cut visibly, and each browser with three whole rows
// of its list beside its place chips and the folder shown; moving down the
// rows keeps the chips in view. The backups lie deep in a data folder, as a
// player's do. The captures show it.
TEST_F(SavesScreen, EveryPageFitsAtOnceAndTwiceTheGamesSize) {
    const fs::path data = folder_ / ".local" / "share" / "tolvary" / "VeskNative";
    fs::create_directories(data);
    environment_.set("VESK_DATA_DIR", data.string());
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    const fs::path outside = home() / "other";
    write_test_save(outside, kProfile2, Protection::plain, pattern(10, 2));
    const fs::path target = home() / "out";
    fs::create_directories(target);
    for (int i = 0; i < 12; ++i) {
        fs::create_directories(home() / ("folder " + std::to_string(i)));
    }
    // Their place chips take two lines at x1.
    fs::create_directories(home() / "Documents");
    fs::create_directories(home() / "Downloads");
    const std::string backups = (data / "save-backups").string();
    const char* const kImport = "Import save\xE2\x80\xA6";
    const char* const kBackUp = "Back up saves\xE2\x80\xA6";
    ShownFrame shown;
    // As a player goes: Down in the menu until the row has the focus, then
    // Return; a folder is chosen as the desktop's own chooser hands it over.
    const auto key = [&](SDL_Scancode scancode) {
        push_key(scancode, true);
        menu_frames(1);
        push_key(scancode, false);
        menu_frames(1);
    };
    const auto go = [&](const char* label) {
        for (int i = 0; i < 40 && !(shown.focused.has_value() && shown.focused->text == label); ++i) {
            key(i < 16 ? SDL_SCANCODE_DOWN : SDL_SCANCODE_UP);
        }
        ASSERT_TRUE(shown.focused.has_value() && shown.focused->text == label) << label;
        key(SDL_SCANCODE_RETURN);
    };
    const auto pick = [&](const fs::path& folder) {
        ASSERT_NE(saves_state().browser, nullptr);
        {
            std::lock_guard<std::mutex> lock(saves_state().browser->dialog->mutex);
            saves_state().browser->dialog->picked = folder;
        }
        menu_frames(1);
    };
    const Rows list = {"Import from this folder", "Export to this folder", "Back up to this folder", "Parent folder",
                       "Documents", "Downloads", "folder 0", "folder 1", "folder 10", "folder 11", "other", "out"};
    struct Case {
        const char* what;
        std::function<void()> to_page;
        Rows whole;
        // What stays whole with the focus moved down.
        Rows kept;
        // The paths shown, each whole or cut visibly.
        std::function<Rows()> paths;
        bool browser = false;
    };
    const std::vector<Case> cases = {
        {"import browser", [&] { go(kImport); }, {"Home", home().string()}, {"Home", home().string()}, {}, true},
        {"export browser", [&] { go("Export save\xE2\x80\xA6"); }, {"Home", home().string()}, {"Home", home().string()}, {}, true},
        {"backup browser",
         [&] {
             go(kBackUp);
             go("Back up to another folder\xE2\x80\xA6");
         },
         {"Home", home().string()},
         {"Home", home().string()},
         {},
         true},
        {"import review",
         [&] {
             go(kImport);
             pick(outside);
         },
         {"Import saves", "From "},
         {},
         [&] { return Rows{outside.string()}; },
         false},
        {"import", [&] { go(kImport); pick(outside); go("Import this save"); },
         {"Import saves", "The game reads its saves"}, {"Import saves", "The game reads its saves"}, {}, false},
        {"import over its own save", [&] { go(kImport); pick(root()); go("Replace and import"); },
         {"Import saves", "Not imported"}, {"Import saves", "Not imported"}, {}, false},
        {"export", [&] { go("Export save\xE2\x80\xA6"); pick(target); }, {"Export saves", "Exported"},
         // Down scrolls the rows that only inform under Done.
         {"The folder is laid out"}, [] { return Rows{saves_state().export_result.folder.string()}; }, false},
        {"backup page", [&] { go(kBackUp); }, {"Back up saves", "Copies Profile 1"}, {}, {}, false},
        {"backup",
         [&] {
             go(kBackUp);
             go("Back up to the backups folder");
         },
         {"Back up saves", "Backed up"},
         {"Back up saves", "Backed up"},
         [] { return Rows{saves_state().backup_result.folder.string()}; },
         false},
        {"backup question",
         [&] {
             fs::remove_all(backups);
             kelvane::settings::current().backup_timestamp = false;
             go(kBackUp);
             go("Back up to the backups folder");
             go("Done");
             go(kBackUp);
             go("Back up to the backups folder");
             kelvane::settings::current().backup_timestamp = true;
         },
         {"Replace the earlier backup?"},
         {},
         [] { return Rows{saves_state().backup_destination.string()}; },
         false},
    };
    record_shown_for_tests(&shown);
    const fs::path shots = shots_folder(folder_.path());
    int pages = 0;
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        for (const Case& c : cases) {
            pages += scale == 1 ? 1 : 0;
            for (int downs : {0, 14}) {
                const std::string name = "x" + std::to_string(scale) + " " + c.what + (downs != 0 ? " down" : "");
                SCOPED_TRACE(name);
                menu_ = fresh_menu_state(true);
                menu_.tab = 3;  // System, for this profile
                menu_.dump_tab = -1;
                menu_.tab_changed = true;
                menu_frames(2);
                c.to_page();
                menu_frames(3);
                ASSERT_TRUE(save_screen_open());
                if (downs == 0) {
                    EXPECT_EQ(menu_content()->Scroll.y, 0.0f) << "the page opens at its top";
                    if (c.browser) {
                        EXPECT_GE(whole_below(shown, home().string(), list), 3) << "three rows of the list whole";
                    }
                    shell_->capture_window((shots / (name + ".bmp")).string());
                    menu_frames(1);
                }
                for (int i = 0; i < downs; ++i) {
                    push_key(SDL_SCANCODE_DOWN, true);
                    menu_frames(1);
                    push_key(SDL_SCANCODE_DOWN, false);
                    menu_frames(1);
                }
                EXPECT_EQ(joined(overlapping_texts(shown)), "") << "texts over texts";
                for (const std::string& text : downs == 0 ? c.whole : c.kept) {
                    EXPECT_TRUE(shows_whole(shown, text)) << "not whole in view: " << text;
                }
                for (const std::string& path : downs == 0 && c.paths ? c.paths() : Rows{}) {
                    EXPECT_EQ(path_shown(shown, path), "") << path;
                }
                ASSERT_TRUE(shown.focused.has_value());
                EXPECT_TRUE(shown.focused->whole) << "the focused " << shown.focused->text << " is cut";
                close_saves_screen();
                // The next import finds the stick as this one did.
                fs::remove_all(root() / kProfile2);
            }
        }
    }
    record_shown_for_tests(nullptr);
    std::cout << "[layout] " << pages << " pages of the saves screen at x1\n";
}

// On the keyboard Esc is Resume on the pages and Back inside a screen, never
// both; in a browser it goes up a folder, and says so. On a pad Back is
// named only inside a screen: on the pages it resumes, as L3 R3 does.
TEST_F(SavesScreen, TheFooterGivesEachKeyOneMeaning) {
    START_RENDERER_OR_SKIP();
    const auto labels = [](uint32_t tab) {
        Rows out;
        for (const Hint& hint : menu_footer_hints(tab)) {
            out.emplace_back(hint.label);
        }
        return out;
    };
    struct Case {
        std::function<void()> setup;
        int gamepad;
        uint32_t tab;
        Rows want;
    };
    const std::vector<Case> cases = {
        {close_saves_screen, 0, kVideoTab, {"Select", "Change", "Section", "Resume"}},
        {close_saves_screen, 0, kSystemTab, {"Select", "Section", "Resume"}},
        {open_import, 0, kSystemTab, {"Select", "Up a folder", "Section"}},
        {[] {
             close_saves_screen();
             show_backup_options();
         },
         0, kSystemTab, {"Select", "Back", "Section"}},
        {close_saves_screen, 1, kVideoTab, {"Select", "Change", "Section", "Resume"}},
        {close_saves_screen, 1, kSystemTab, {"Select", "Section", "Resume"}},
        {open_import, 1, kSystemTab, {"Select", "Up a folder", "Section", "Resume"}},
        {[] {
             close_saves_screen();
             show_backup_options();
         },
         1, kSystemTab, {"Select", "Back", "Section", "Resume"}},
    };
    for (const Case& c : cases) {
        c.setup();
        layer().using_gamepad = c.gamepad;
        EXPECT_EQ(labels(c.tab), c.want) << "tab " << c.tab << ", gamepad " << c.gamepad;
    }
    close_saves_screen();
}

TEST_F(SavesScreen, TheImportRowSaysWhatItReplaces) {
    START_RENDERER_OR_SKIP();
    const fs::path outside = home() / "two";
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    write_test_save(outside, kProfile1, Protection::plain, pattern(10, 2));
    write_test_save(outside, kProfile2, Protection::plain, pattern(10, 3));
    open_import();
    choose(outside);
    EXPECT_EQ(footer_of("Replace and import"),
              std::string("Copies the saves into ") + kelvane::game().long_title +
                  ". The save it replaces is not deleted: it moves to the saves folder's .backup folder.");
    focus_.clear();
    press_row("Replace and import");
    ASSERT_EQ(saves_state().page, SavesPage::import_results);
    press_row("Later");
    EXPECT_FALSE(save_screen_open());
    EXPECT_FALSE(take_restart_request()) << "Later asks for nothing";
}

// A save folder, PSP or SAVEDATA of the memory stick that is a link out of
// it holds no current save for the review: the save it leads to is neither
// described nor counted as replaced, and nothing there is touched.
TEST_F(SavesScreen, TheReviewReadsNoCurrentSaveThroughALinkOutOfTheStick) {
    START_RENDERER_OR_SKIP();
    const fs::path elsewhere = folder_ / "elsewhere";
    const fs::path download = home() / "download";
    write_test_save(download, kProfile1, Protection::plain, pattern(10, 2));
    struct Case {
        const char* what;
        fs::path link;
        fs::path to;
    };
    const Case cases[] = {
        {"the save folder is a link", root() / kProfile1, sd::savedata_root(elsewhere) / kProfile1},
        {"PSP is a link", stick() / "PSP", elsewhere / "PSP"},
        {"SAVEDATA is a link", root(), sd::savedata_root(elsewhere)},
    };
    for (const Case& c : cases) {
        fs::remove_all(stick());
        fs::remove_all(elsewhere);
        write_test_save(elsewhere, kProfile1, Protection::plain, pattern(10, 1));
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(c.to, c.link);
        const std::vector<fs::path> before = entries_of(sd::savedata_root(elsewhere));
        open_import();
        choose(download);
        ASSERT_EQ(saves_state().page, SavesPage::import_review) << c.what;
        const Rows rows = rows_of_page();
        EXPECT_TRUE(contains(rows, "Current save (None)")) << c.what << ": " << joined(rows);
        EXPECT_TRUE(contains(rows, "Import this save")) << c.what << ": " << joined(rows);
        EXPECT_FALSE(contains(rows, "Replace and import")) << c.what << ": " << joined(rows);
        EXPECT_EQ(entries_of(sd::savedata_root(elsewhere)), before) << c.what;
        close_saves_screen();
    }
}

// The stick's own saves chosen for import: each import fails, so only
// "Not imported" rows and Done, and no restart.
TEST_F(SavesScreen, AnImportThatFailsOffersNoRestart) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    open_import();
    choose(root());
    press_row("Replace and import");
    ASSERT_EQ(saves_state().page, SavesPage::import_results);
    const Rows rows = rows_of_page();
    EXPECT_TRUE(contains(rows, std::string("Profile 1 (Not imported: This is the save ") +
                                   kelvane::game().long_title + " already uses.)"))
        << joined(rows);
    EXPECT_FALSE(contains(rows, "Restart now"));
    EXPECT_TRUE(contains(rows, "Done"));
    press_row("Done");
    EXPECT_FALSE(save_screen_open());
}

// Leaving the browser at a root folder closes the screen in that frame and
// the System page draws its rows; the next browser starts there.
TEST_F(SavesScreen, LeavingTheBrowserClosesTheScreenAndItsFolderIsRemembered) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    press_row("Export save\xE2\x80\xA6");
    ASSERT_EQ(saves_state().page, SavesPage::export_browse);
    saves_state().browser->open("/", {});
    bool shown = true;
    frames(1, [&] { shown = save_screen(true); });
    EXPECT_FALSE(shown) << "false in the very frame the browser was left";
    EXPECT_FALSE(save_screen_open());
    open_import();
    EXPECT_EQ(saves_state().browser->folder, fs::path("/"));
    back();
    EXPECT_FALSE(save_screen_open());
}

TEST_F(SavesScreen, ExportsWithTheProtectedFormRow) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    sd::remember_game_key(sd::game_name(), savedata_test::kGameKey);
    const fs::path target = home() / "out";
    fs::create_directories(target);
    press_row("Export save\xE2\x80\xA6");
    const std::string out = out_of([&] { choose(target); });
    ASSERT_EQ(saves_state().page, SavesPage::export_result);
    const Rows rows = rows_of_page();
    const sd::ExportResult& result = saves_state().export_result;
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(contains(rows, "Exported (Profile 1)")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Encrypted for a PSP (Profile 1)")) << "the plain save goes out in a PSP's form: "
                                                                     << joined(rows);
    EXPECT_TRUE(contains(rows, "To (" + result.folder.string() + ")")) << joined(rows);
    EXPECT_EQ(result.folder.parent_path(), target);
    EXPECT_NE(out.find("[saves] export to " + target.string() + ": done, " + result.folder.string() + "\n"),
              std::string::npos)
        << out;
    back();
    EXPECT_FALSE(save_screen_open());
}

TEST_F(SavesScreen, TheBackUpPageReadsTheSavesOncePerVisit) {
    START_RENDERER_OR_SKIP();
    press_row("Back up saves\xE2\x80\xA6");
    Rows rows = rows_of_page();
    EXPECT_TRUE(contains(rows, "There is no save to back up yet.")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Back up to the backups folder (disabled)")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Back up to another folder\xE2\x80\xA6 (disabled)")) << joined(rows);
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    EXPECT_EQ(rows_of_page(), rows) << "the saves were read when the page opened";
    back();
    press_row("Back up saves\xE2\x80\xA6");
    rows = rows_of_page();
    EXPECT_TRUE(contains(rows, "Copies Profile 1 to a folder. To restore a backup, import it.")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Back up to the backups folder")) << joined(rows);
}

// Behind a save root that is refused, the page says why rather than that
// there is no save.
TEST_F(SavesScreen, TheBackUpPageSaysWhyTheSaveRootIsRefused) {
    START_RENDERER_OR_SKIP();
    write_test_save(folder_ / "outside", kProfile1, Protection::plain, pattern(10, 1));
    fs::create_directories(stick());
    fs::create_directory_symlink(folder_ / "outside" / "PSP", stick() / "PSP");
    press_row("Back up saves\xE2\x80\xA6");
    const Rows rows = rows_of_page();
    EXPECT_TRUE(contains(rows, "the save root " + root().string() + " is reached through a link (PSP), which is not followed"))
        << joined(rows);
    EXPECT_FALSE(contains(rows, "There is no save to back up yet.")) << joined(rows);
    EXPECT_TRUE(contains(rows, "Back up to the backups folder (disabled)")) << joined(rows);
}

// Backups in one second: each gets a folder of its own, numbered after the
// first, instead of failing on the earlier one.
TEST_F(SavesScreen, BackupsOfOneSecondAreNumbered) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    const sd::SystemTime now = system_now();
    std::vector<std::string> taken;
    for (int second = 0; second < 5; ++second) {
        taken.push_back(sd::timestamp_for_path(now + std::chrono::seconds(second)));
        fs::create_directories(backups() / taken.back() / kProfile1);
    }
    press_row("Back up saves\xE2\x80\xA6");
    press_row("Back up to the backups folder");
    ASSERT_EQ(saves_state().page, SavesPage::backup_result);
    const sd::BackupResult& result = saves_state().backup_result;
    ASSERT_TRUE(result.ok) << result.message;
    const std::string name = result.folder.filename().string();
    EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return name == t + "-2"; }))
        << name;
    EXPECT_TRUE(fs::exists(result.folder / kProfile1 / "PARAM.SFO"));
}

TEST_F(SavesScreen, AFailedBackupOffersItsDestination) {
    START_RENDERER_OR_SKIP();
    write_test_save(stick(), kProfile1, Protection::plain, pattern(10, 1));
    kelvane::settings::current().backup_timestamp = false;
    const fs::path blocked = home() / "a file";
    std::ofstream(blocked) << "x";
    environment_.set("FLATPAK_ID", "org.example.Game");
    press_row("Back up saves\xE2\x80\xA6");
    start_backup(blocked);
    ASSERT_EQ(saves_state().page, SavesPage::backup_result);
    const Rows rows = rows_of_page();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.rfind("Not backed up (", 0) == 0; }))
        << joined(rows);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.rfind("The Flatpak can read your folders", 0) == 0; }))
        << joined(rows);
    press_row("Open the folder");
    EXPECT_EQ(opened(1), Rows{file_url(blocked.string())});
}

TEST(SavesScreenTexts, LabelsAndFoldersReadAsThePlayerSeesThem) {
    struct Case {
        std::vector<std::string> names;
        std::string phrase;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{kProfile1}, "Profile 1"},
        {{kProfile1, kProfile4}, "Profile 1 and Profile 4"},
        {{kProfile1, kProfile2, "QRZX31740ZZZ"}, "Profile 1, Profile 2 and QRZX31740ZZZ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_save_labels(c.names), c.phrase);
    }
    EXPECT_EQ(describe_folder({}), "None");
    sd::FolderSummary summary;
    summary.exists = true;
    summary.bytes = 24'000;
    summary.newest = system_now();
    EXPECT_EQ(describe_folder(summary), "Saved " + sd::timestamp_for_display(summary.newest) + ", 24 KB");
}

// The System tab reads the content packs when it opens, not in its frames:
// a pack that arrives meanwhile shows once the tab opens again. The step
// hook counts the save store's settling of a pack's folder, which a copy
// beside it that cannot be removed (a read-only stick) makes it try; that
// copy is said in the log once, however often the tab opens.
TEST_F(SavesScreen, TheSystemTabReadsThePacksWhenItOpensAndNotInEachFrame) {
    if (kelvane::game().content_pack_heading == nullptr) {
        GTEST_SKIP() << "this profile has no content packs";
    }
    START_RENDERER_OR_SKIP();
    const std::vector<sd::ContentPack> packs = sd::content_packs({});
    ASSERT_FALSE(packs.empty());
    const std::string label = kelvane::game().content_pack_heading;
    const auto count_row = [&](size_t installed) {
        return label + " (" + std::to_string(installed) + " of " + std::to_string(packs.size()) + " installed)";
    };
    const std::string beside = sd::staging_folder_name(packs[0].folder);
    write_test_save(stick(), packs[0].folder, Protection::plain, pattern(10));
    ::platform::forget_first_times_for_tests();
    int tries = 0;
    sd::set_save_step_hook_for_tests([&](std::string_view step) {
        if (step == "remove " + beside) {
            ++tries;
            return EROFS;
        }
        return 0;
    });
    std::string log;
    {
        test_support::Captured err(std::cerr);
        for (int opening = 0; opening < 3; ++opening) {
            fs::create_directories(root() / beside);
            frames(1, [] {});  // a frame of another tab
            const int before = tries;
            EXPECT_TRUE(contains(rows_of_page(), count_row(opening == 0 ? 1 : 2))) << opening;
            EXPECT_EQ(tries, before + 1) << "read once as the tab opens";
            frames(30, [this] { page(); });
            EXPECT_EQ(tries, before + 1) << "nothing read in the tab's frames";
            if (opening == 0) {
                write_test_save(stick(), packs[1].folder, Protection::plain, pattern(10));
                EXPECT_TRUE(contains(rows_of_page(), count_row(1))) << "the tab is still open";
            }
        }
        log = err.str();
    }
    sd::set_save_step_hook_for_tests({});
    size_t lines = 0;
    for (size_t at = log.find("cannot remove " + beside); at != std::string::npos;
         at = log.find("cannot remove " + beside, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
}  // namespace ui_test
