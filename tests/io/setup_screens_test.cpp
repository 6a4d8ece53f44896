// The setup screens and the problem dialog: their answers without a window,
// the progress texts as a table, and in a window of the test's own each
// screen driven by the input script, the running task's cancel, its
// exception and the remembered folder.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "config/game_profile.h"
#include "config/store.h"
#include "io/install/installation.h"
#include "io/install/setup_screens.h"
#include "tests/common/scoped_process_state.h"
#include "tests/ui/layout_checks.h"
#include "tests/ui/ui_fixture.h"
#include "ui/file_browser.h"
#include "ui/script.h"

namespace kelvane::install {
namespace {

namespace fs = std::filesystem;
using ui::human_size;
using ui::ProblemAnswer;

TEST(SetupProgress, TheBarAndTheTimeLeftFollowTheReports) {
    struct Case {
        uint64_t done;
        uint64_t total;
        double elapsed;
        bool pulse;
        std::string bar;
        std::string left;
    };
    // A total of 0 or 1 says nothing about size, so the bar pulses without text. Amounts appear
    // from a total of 1000000 on: 999999 shows only its percentage. The time left is elapsed *
    // (total - done) / done, so 250 of 1000 in 3 s gives 3 * 750 / 250 = 9 s; after 2 s no
    // estimate is given yet.
    const Case cases[] = {
        {0, 0, 30, true, "", ""},
        {1, 1, 30, true, "", ""},
        {500000, 999999, 1, false, "50%", ""},
        {999999, 999999, 1, false, "100%", ""},
        {1500000, 3000000, 1, false, "50%   2 MB of 3 MB", ""},
        {1000000, 1000000, 0, false, "100%   1 MB of 1 MB", ""},
        // 1 % is not past 2 %, so nothing is estimated.
        {10, 1000, 60, false, "1%", ""},
        {500, 1000, 10, false, "50%", "About 10 s left"},
        {500, 1000, 2, false, "50%", ""},
        {250, 1000, 3, false, "25%", "About 9 s left"},
    };
    for (const Case& c : cases) {
        const ui::ProgressTexts texts = ui::progress_texts(c.done, c.total, c.elapsed);
        EXPECT_EQ(texts.pulse, c.pulse) << c.done << "/" << c.total;
        EXPECT_EQ(texts.bar, c.bar) << c.done << "/" << c.total;
        EXPECT_EQ(texts.time_left, c.left) << c.done << "/" << c.total;
    }
}

// The copy's figure is the image and the room kept spare beside it, and the
// page says so: a small image does not seem to need many times its size.
TEST(SetupScreens, TheCopysFigureSaysWhatItCounts) {
    const uint64_t image = 385'000;
    // The image size set here must equal image above, because the spare room in the text is worked
    // out as needed - image.
    const uint64_t needed = kelvane::install::space_needed_to_copy([] {
        ImageInfo info;
        info.image_size = 385'000;
        return info;
    }());
    struct Case {
        std::optional<uint64_t> free;
        std::string text;
    };
    const std::string counts = "the 385 KB image and " + human_size(needed - image) + " to spare";
    // Free space that is unknown counts as enough and is simply not mentioned. A known figure is
    // added at the end when the copy fits, and when it does not the whole text changes to a
    // refusal.
    const Case cases[] = {
        {std::nullopt, "Recommended. The game keeps working if the original is moved or deleted. Needs " +
                           human_size(needed) + " of free space: " + counts + "."},
        {uint64_t(2'000'000'000), "Recommended. The game keeps working if the original is moved or deleted. Needs " +
                                      human_size(needed) + " of free space: " + counts + "; 2.0 GB free."},
        {uint64_t(1'000'000), "Not enough free space: the copy needs " + human_size(needed) + " (" + counts +
                                  ") and 1 MB is free in the data folder."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::copy_space_text(image, needed, c.free), c.text);
    }
    // The texts above are built from needed itself and would follow any change to it. This literal
    // is what pins the figure down.
    EXPECT_EQ(human_size(needed), "67 MB") << "the figure the page showed for a 385 KB image";
}

TEST(SetupScreens, WithoutAWindowNothingIsShown) {
    // The layer is shared by the whole program, so the null is written here and the test does not
    // depend on which tests ran before it. Without a window, callers get a null pointer or the
    // answer unavailable, and nothing waits for a key.
    ui::Layer::get().shell = nullptr;
    EXPECT_EQ(ui::make_setup_screens(), nullptr);
    EXPECT_EQ(ui::show_problem("Disc image not found", "It moved.", true), ProblemAnswer::unavailable);
}

// Gives each test a window, a home folder of its own with one image in it, and no space query left
// over from another test. The home folder is kept apart from folder_, the data folder that holds
// settings.ini, so the browser lists only what the test put there.
class SetupWindow : public ui_test::WindowedLayer {
protected:
    void SetUp() override {
        WindowedLayer::SetUp();
        environment_.set("HOME", home_.path().string());
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // a screen looks for it.
        std::ofstream(home_ / "vesk.iso") << "image";
        set_space_query_for_tests(nullptr);
    }
    void TearDown() override {
        set_space_query_for_tests(nullptr);
        // The test that closes the window leaves quit set, and with it set every later screen
        // would end at once. It is put back before the base class takes the window down.
        layer().quit = false;
        WindowedLayer::TearDown();
    }
    // As after the welcome screen, which leaves the layer taking input.
    std::unique_ptr<InstallerUi> screens() {
        layer().set_interactive(true);
        std::unique_ptr<InstallerUi> made = ui::make_setup_screens();
        // ASSERT_NE works only in functions that return void, so a null is reported here and still
        // handed back.
        EXPECT_NE(made, nullptr);
        return made;
    }
    test_support::TempFolder home_{"vesk-home"};
};

TEST_F(SetupWindow, TheWelcomeGoesOnWithItsButtonAndQuitsWithEsc) {
    // The script counts frames and must be in the environment before the renderer starts. Return
    // at frame 4 answers the first introduce; Escape at frame 10 arrives when the second one is
    // showing.
    environment_.set("VESK_INPUT_SCRIPT", "4: key Return 1;10: key Escape 1");
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    EXPECT_TRUE(ui->introduce(folder_.path()));
    // The welcome leaves input on for the screens that follow it, unlike finished and
    // show_problem, which turn it off.
    EXPECT_TRUE(layer().interactive);
    EXPECT_FALSE(ui->introduce(folder_.path()));
}

TEST_F(SetupWindow, ADroppedFileSkipsTheBrowserAndKeepsTheRememberedFolder) {
    environment_.set("VESK_INPUT_SCRIPT", "4: drop " + (home_ / "vesk.iso").string());
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    EXPECT_TRUE(ui->introduce(folder_.path()));
    // The script has no input left at this point, so the answer can only be the file dropped on
    // the welcome screen. Only a choice made in the browser changes last_folder, which is why it
    // is still empty.
    EXPECT_EQ(ui->choose_image(), home_ / "vesk.iso");
    EXPECT_EQ(settings::current().last_folder, "");
}

TEST_F(SetupWindow, TheBrowserChoosesAnImageAndRemembersItsFolder) {
    // Home: Parent folder, vesk.iso; the second down has nowhere to go.
    environment_.set("VESK_INPUT_SCRIPT", "4: key Down 1;8: key Down 1;12: key Return 1");
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    EXPECT_EQ(ui->choose_image(), home_ / "vesk.iso");
    EXPECT_EQ(settings::current().last_folder, home_.path().string());
    // Reads the file back to show that the folder was saved to disk and not only changed in
    // memory.
    std::ifstream in(folder_ / "settings.ini");
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(saved.find(home_.path().string()), std::string::npos) << saved;
}

TEST_F(SetupWindow, TheBrowserStartsInTheRememberedFolderAndBackAtTheRootGivesNothing) {
    fs::create_directories(home_ / "discs");
    std::ofstream(home_ / "discs" / "other.iso") << "x";
    // discs: Parent folder, other.iso.
    environment_.set("VESK_INPUT_SCRIPT", "4: key Down 1;8: key Return 1");
    START_RENDERER_OR_SKIP();
    // Set before choose_image, which takes its starting folder from it. Down and Return alone
    // could not reach other.iso from the home folder, as it lies one level further down, so the
    // result proves where the browser opened.
    settings::current().last_folder = (home_ / "discs").string();
    const auto ui = screens();
    EXPECT_EQ(ui->choose_image(), home_ / "discs" / "other.iso");
    EXPECT_EQ(settings::current().last_folder, (home_ / "discs").string());
}

// One script for the screens in turn: each ends at its key, long before the
// next one's.
TEST_F(SetupWindow, TheStorageChoiceFocusesWhatFitsAndBackGivesNothing) {
    environment_.set("VESK_INPUT_SCRIPT", "4: key Return 1;30: key Return 1;60: key Return 1;90: key Escape 1");
    START_RENDERER_OR_SKIP();
    ImageInfo info;
    info.image_size = 1000000;
    struct Case {
        const char* what;
        SpaceQuery space;
        std::optional<ImageStorage> answer;
    };
    // Return is pressed without moving the focus, so each answer shows which button had it at the
    // start. The copy has it when it fits or when the free space is unknown; with 1000 bytes free
    // for an image of 1000000 it goes to using the image in place. The last row is ended by Escape
    // and has no answer.
    const Case cases[] = {
        {"the copy fits", [](const fs::path&) -> std::optional<uint64_t> { return uint64_t(1) << 40; },
         ImageStorage::copy},
        {"free space unknown", [](const fs::path&) -> std::optional<uint64_t> { return std::nullopt; },
         ImageStorage::copy},
        {"the copy does not fit", [](const fs::path&) -> std::optional<uint64_t> { return 1000; },
         ImageStorage::in_place},
        {"back", nullptr, std::nullopt},
    };
    const auto ui = screens();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_space_query_for_tests(c.space);
        EXPECT_EQ(ui->choose_storage(home_ / "vesk.iso", info, folder_.path()), c.answer);
    }
}

TEST_F(SetupWindow, CancelStopsTheTaskAtItsNextReportAndItsExceptionReachesTheCaller) {
    environment_.set("VESK_INPUT_SCRIPT", "6: key Escape 1");
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    // Atomic, so the task can count and the test can read whichever thread run_task uses for the
    // work.
    std::atomic<int> reports{0};
    test_support::Captured out(std::cout);
    EXPECT_THROW(ui->run_task("Setting up",
                              [&] {
                                  // The loop has no end of its own: only the exception that
                                  // progress throws after the cancel can leave it. The remainder
                                  // keeps done between 0 and 99, so the task never reports that it
                                  // is complete.
                                  for (uint64_t i = 0;; ++i) {
                                      ui->progress("Copying the disc image", i % 100, 100);
                                      ++reports;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  }
                              }),
                 InstallCancelled);
    EXPECT_GT(reports.load(), 0);
    // The first report has i = 0, so its line on the standard output is the one with 0%.
    EXPECT_NE(out.str().find("Copying the disc image: 0%\n"), std::string::npos);

    // The next task is not cancelled by the last one's cancel.
    bool ran = false;
    // A cancel must be cleared when the next task starts. Were it still set, this progress call
    // would throw and ran would stay false.
    ui->run_task("Checking the disc image", [&] {
        ui->progress("Reading", 1, 2);
        ran = true;
    });
    EXPECT_TRUE(ran);
    // An exception of the task's own reaches the caller with its type, so an InstallError can be
    // told from a cancel.
    EXPECT_THROW(ui->run_task("Checking the disc image", [] { throw InstallError("This is not the game."); }),
                 InstallError);
}

TEST_F(SetupWindow, ClosingTheWindowCancelsTheTaskAndWaitsForIt) {
    environment_.set("VESK_INPUT_SCRIPT", "6: quit");
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    std::atomic<bool> returned{false};
    EXPECT_THROW(ui->run_task("Setting up",
                              [&] {
                                  // The task sleeps first and reports after, so when the window
                                  // closes it is most likely asleep and run_task has to wait for
                                  // its next report to throw.
                                  for (;;) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      try {
                                          ui->progress("Copying the disc image", 1, 2);
                                      } catch (...) {
                                          // Marks that the exception came through the task's own
                                          // code, then throws it on so that run_task can pass it
                                          // to the caller. The lambda refers to locals of this
                                          // test, so run_task coming back earlier would also leave
                                          // the task with dead references.
                                          returned = true;
                                          throw;
                                      }
                                  }
                              }),
                 InstallCancelled);
    EXPECT_TRUE(returned) << "run_task came back only after the task";
    // Every later screen ends at once as a refusal.
    EXPECT_FALSE(ui->introduce(folder_.path()));
    EXPECT_EQ(ui->choose_image(), std::nullopt);
    EXPECT_FALSE(ui->offer_retry("This is not the game."));
    EXPECT_EQ(ui::show_problem("Broken", "Why.", true), ProblemAnswer::quit);
}

TEST_F(SetupWindow, TheUnusableFileOffersAnotherAndTheDoneScreenPlays) {
    environment_.set("VESK_INPUT_SCRIPT", "4: key Return 1;10: key Escape 1;40: key Return 1");
    START_RENDERER_OR_SKIP();
    const auto ui = screens();
    // True means that the user wants to choose another file. Return at frame 4 gives that, and
    // Escape at frame 10 answers the second call with false.
    EXPECT_TRUE(ui->offer_retry("The image is not the game."));
    EXPECT_FALSE(ui->offer_retry("Not enough free space for the copy."));
    ui->finished(folder_.path());
    EXPECT_FALSE(layer().interactive) << "the game gets its input";
}

TEST_F(SetupWindow, TheProblemDialogAnswersWhatWasPressed) {
    // One script serves four dialogs in turn. Return at 4 takes the first button, Right at 30 and
    // Return at 34 move to Quit and press it, and Escape at 60 closes the third. Return at 90
    // quits because without the setup offer Quit is the only button. The wide gaps keep a key from
    // reaching the dialog before its own.
    environment_.set("VESK_INPUT_SCRIPT",
                     "4: key Return 1;30: key Right 1;34: key Return 1;60: key Escape 1;90: key Return 1");
    START_RENDERER_OR_SKIP();
    struct Case {
        const char* what;
        bool offer_setup;
        ProblemAnswer answer;
    };
    const Case cases[] = {
        {"set up again", true, ProblemAnswer::set_up_again},
        {"quit by its button", true, ProblemAnswer::quit},
        {"Esc", true, ProblemAnswer::quit},
        {"only Quit", false, ProblemAnswer::quit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ui::show_problem("Disc image not found", "It moved.", c.offer_setup), c.answer);
        EXPECT_FALSE(layer().interactive);
    }
}

// Each screen at the game's own 480x272 (Window size x1) and at twice it:
// it opens at its top, its title and first texts whole, the focused button
// whole, no text over another; moving the focus down keeps the screen's
// first texts in view. The captures show it.
class SetupLayout : public SetupWindow {
protected:
    void SetUp() override {
        SetupWindow::SetUp();
        environment_.set("VESK_SCREENSHOT_DIR", ui_test::shots_folder(folder_.path()).string());
        // From here on the layer writes the texts it draws, and the one in focus, into shown_.
        ui::record_shown_for_tests(&shown_);
    }
    void TearDown() override {
        // The recorder holds a pointer to a member of this fixture, so it must be cleared before
        // the fixture is destroyed.
        ui::record_shown_for_tests(nullptr);
        SetupWindow::TearDown();
    }
    // The script for the next screen, counted from its first frame: the
    // keys, a capture, and what ends the screen (Esc unless told).
    void next_screen(const std::string& name, const std::string& keys, const std::string& end = "key Escape 1") {
        // keys must be empty or end with a semicolon, as the rest is joined straight on: "4: key
        // Down 1;" becomes "4: key Down 1;12: shot ...;14: key Escape 1". Keys have to come before
        // frame 12 so that the capture shows their effect, and the screen ends two frames after
        // it.
        environment_.set("VESK_INPUT_SCRIPT", keys + "12: shot " + name + ";14: " + end);
        // The script was already read when the renderer started. Without a reset and a new attach
        // the changed variable would have no effect and the frames would go on counting from the
        // last screen.
        ui::script::reset_for_tests();
        ui::script::attach();
    }
    // The content region of the panel window `id`.
    static ImGuiWindow* content_of(const char* id) {
        ImGuiWindow* panel = ImGui::FindWindowByName(id);
        if (panel == nullptr) {
            return nullptr;
        }
        char name[96];
        // Dear ImGui names a child window after its parent, its own name and its id in eight hex
        // digits. The id is hashed from the panel's, so it has to be asked of that panel.
        std::snprintf(name, sizeof name, "%s/content_%08X", id, panel->GetID("content"));
        return ImGui::FindWindowByName(name);
    }
    // Runs after the screen has returned and judges its last frame: shown_ still holds the texts,
    // and Dear ImGui keeps its windows after they close. It must therefore be called before
    // another screen is drawn.
    void expect_fits(const std::string& what, const char* id, const std::vector<std::string>& whole,
                     bool focused = true) {
        SCOPED_TRACE(what);
        EXPECT_EQ(ui_test::joined(ui_test::overlapping_texts(shown_)), "") << "texts over texts";
        for (const std::string& text : whole) {
            EXPECT_TRUE(ui_test::shows_whole(shown_, text)) << "not whole in view: " << text;
        }
        if (focused) {
            // Stops here when nothing has the focus, since the next line reads the value. It
            // leaves only this helper, and the calling test goes on with its other screens.
            ASSERT_TRUE(shown_.focused.has_value()) << "a row or button has the focus";
            EXPECT_TRUE(shown_.focused->whole) << "the focused " << shown_.focused->text << " is cut";
        }
        ImGuiWindow* panel = ImGui::FindWindowByName(id);
        ASSERT_NE(panel, nullptr);
        // CursorMaxPos is the furthest point the contents reached, so comparing it with the
        // panel's edges finds a footer or hint pushed outside. The half pixel allows for fractions
        // in the layout.
        const float bottom = panel->Pos.y + panel->Size.y - panel->WindowBorderSize;
        EXPECT_LE(panel->DC.CursorMaxPos.y, bottom + 0.5f) << "the footer fits below";
        EXPECT_LE(panel->DC.CursorMaxPos.x, panel->Pos.x + panel->Size.x - panel->WindowPadding.x + 0.5f)
            << "the hints fit across";
    }
    ui::ShownFrame shown_;
};

TEST_F(SetupLayout, EveryScreenFitsAtOnceAndTwiceTheGamesSize) {
    START_RENDERER_OR_SKIP();
    const std::string long_title = game().long_title;
    const std::string title = game().title;
    const std::string disc = game().disc_id_dashed;
    ImageInfo info;
    info.image_size = 385000;
    // A fixed answer of 2^40 bytes makes the copy fit whatever the machine's disk has free, so the
    // storage page looks the same on every run.
    set_space_query_for_tests([](const fs::path&) -> std::optional<uint64_t> { return uint64_t(1) << 40; });
    const auto ui = screens();
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        // A new size may take some frames to arrive. Everything after this measures the layout, so
        // the test stops if the height never becomes 272 or 544.
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        const std::string x = "x" + std::to_string(scale) + " ";
        // Each screen is shown twice: as it opens, then after one step down. The second pass looks
        // for texts that must stay in view after that step.
        for (const std::string keys : {"", "4: key Down 1;"}) {
            const std::string moved = keys.empty() ? "" : "down ";
            const std::string at = x + moved;
            next_screen("welcome_" + std::to_string(scale) + moved, keys);
            EXPECT_FALSE(ui->introduce(folder_.path()));
            if (keys.empty()) {
                expect_fits(at + "welcome", "##welcome", {"Welcome to", long_title + " plays "});
                EXPECT_EQ(content_of("##welcome")->Scroll.y, 0.0f) << at << "the welcome opens at its top";
            } else {
                // Its text only informs: Down scrolls it, as far as it
                // reaches below, and the buttons keep the focus.
                ImGuiWindow* content = content_of("##welcome");
                ASSERT_NE(content, nullptr);
                // ScrollMax.y is 0 when all the text fits, so the same line covers both sizes. If
                // a row were 20 high and only 8 lay below, the scroll would be 8.
                EXPECT_EQ(content->Scroll.y, std::min(content->ScrollMax.y, ui::row_height()))
                    << at << "one row down, or none where all shows";
                expect_fits(at + "welcome", "##welcome", {"Welcome to", "Choose the image next"});
            }

            next_screen("storage_" + std::to_string(scale) + moved, keys);
            EXPECT_EQ(ui->choose_storage(home_ / "vesk.iso", info, folder_.path()), std::nullopt);
            if (keys.empty()) {
                // As it opens, the page must show the path of the image and the start of the
                // copy's explanation. After the step down the heading must still be there along
                // with the second choice.
                expect_fits(at + "storage", "##storage",
                            {"Disc image found", title + " (" + disc + ")", (home_ / "vesk.iso").string(),
                             "Keep a copy", "Copy it into"});
            } else {
                expect_fits(at + "storage", "##storage", {"Disc image found", "Keep a copy", "Use it where", "Saves "});
            }

            next_screen("retry_" + std::to_string(scale) + moved, keys);
            EXPECT_FALSE(ui->offer_retry("The image is not the game: its executable does not match."));
            expect_fits(at + "retry", "##error", {"This file can't be used", "The image is not the game"});

            // This screen is ended by Return, the key that starts the game, instead of the usual
            // Escape.
            next_screen("done_" + std::to_string(scale) + moved, keys, "key Return 1");
            ui->finished(folder_.path());
            expect_fits(at + "done", "##done", {"All set", "The game is ready.", "Data folder", folder_.path().string()});
            // finished hands the input to the game. It is turned on again here because the screens
            // that follow are still answered by keys; the same is done after show_problem.
            layer().set_interactive(true);

            next_screen("problem_" + std::to_string(scale) + moved, keys);
            EXPECT_EQ(ui::show_problem("Disc image not found", "The disc image moved.", true), ProblemAnswer::quit);
            expect_fits(at + "problem", "##problem", {"Disc image not found", "The disc image moved."});
            layer().set_interactive(true);

            next_screen("progress_" + std::to_string(scale) + moved, keys);
            // The task only ends through the cancel: Escape at frame 14, after the capture, makes
            // the next report throw.
            EXPECT_THROW(ui->run_task("Setting up",
                                      [&] {
                                          for (;;) {
                                              ui->progress("Copying the disc image", 1, 2);
                                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                          }
                                      }),
                         InstallCancelled);
            // Cancelled, its button has given up the focus and says so.
            expect_fits(at + "progress", "##progress", {"Setting up", "Copying the disc image", "Cancelling"}, false);
        }
    }
    // The browser's place chips and the folder shown stay above its rows.
    std::filesystem::create_directories(home_ / "Downloads");
    // Thirty files make the list longer than the window even at twice the size, so its rows have
    // to scroll beneath the place chips and the folder's path.
    for (int i = 0; i < 30; ++i) {
        std::ofstream(home_ / ("disc " + std::to_string(i) + ".iso")) << "x";
    }
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        // The gamepad's hints are the longest; keys bring the keyboard's.
        for (const std::string keys : {"", "gamepad", "2: key Down 1;4: key Down 1;6: key Down 1;8: key Down 1;"
                                                      "9: key Down 1;10: key Down 1;11: key Down 1;"}) {
            const bool gamepad = keys == "gamepad";
            const std::string moved = keys.empty() ? "" : gamepad ? "gamepad " : "down ";
            // A drop ends the browser with a known answer wherever the focus is. The file lies in
            // the home folder, so the next pass opens there again whether or not its folder is
            // remembered.
            next_screen("browser_" + std::to_string(scale) + moved, gamepad ? "" : keys,
                        "drop " + (home_ / "vesk.iso").string());
            layer().using_gamepad = gamepad ? 1 : 0;
            EXPECT_EQ(ui->choose_image(), home_ / "vesk.iso");
            expect_fits("x" + std::to_string(scale) + " " + moved + "browser", "##browser",
                        {"Choose the disc image", "Home", "Downloads", home_.path().string()});
            if (gamepad) {
                EXPECT_TRUE(ui_test::shows_whole(shown_, "All files")) << "the gamepad's hints are drawn";
            }
            if (keys.empty()) {
                std::vector<std::string> rows = {"Parent folder", "Downloads"};
                for (int i = 0; i < 30; ++i) {
                    rows.push_back("disc " + std::to_string(i) + ".iso");
                }
                // Counted only when the list has not moved, as the steps down scroll it. At least
                // three of the named rows must be whole below the folder's path, which is hardest
                // at 480x272.
                EXPECT_GE(ui_test::whole_below(shown_, home_.path().string(), rows), 3)
                    << "x" << scale << ": three rows of the list whole";
            }
        }
        // The flag belongs to the shared layer, so it is cleared before the next size and for the
        // tests that follow.
        layer().using_gamepad = 0;
    }
}

}  // namespace
}  // namespace kelvane::install
