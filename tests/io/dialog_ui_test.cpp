/*
 * Checks the setup dialogs without a visible box, by swapping the function that shows message
 * boxes for one that records them. Each question the UI asks then becomes a Box in a static list
 * and gets the scripted answer, and the tests compare the box, the decision returned and the text
 * on std::cerr. The list and the answer are shared by all tests of the fixture, so they are reset
 * before each test and each table row. The file choosers are replaced by shell scripts on PATH,
 * and the state behind the asynchronous file dialog is driven by calling its callback directly.
 */
#include "io/install/dialog_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "config/user_data_folder.h"
#include "tests/io/iso_fixture.h"
#include "tests/common/scoped_process_state.h"

namespace kelvane::install {
namespace {

namespace fs = std::filesystem;
using host::sdl::MessageBoxButton;
using host::sdl::MessageBoxKind;

// One box as the dialog UI asked for it.
struct Box {
    MessageBoxKind kind = MessageBoxKind::error;
    std::string title;
    std::string text;
    // The id, label and flags of each button, in the order the box was given them.
    std::vector<std::tuple<int, std::string, uint32_t>> buttons;

    // Compares all four members, so one EXPECT_EQ on a Box also covers the number and order of its
    // buttons.
    bool operator==(const Box&) const = default;
};

// gtest prints a Box through this operator when a comparison fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& out, const Box& box) {
    out << (box.kind == MessageBoxKind::error ? "error" : "information") << " box \"" << box.title << "\": "
        << box.text << " |";
    for (const auto& [id, label, flags] : box.buttons) {
        out << " (" << id << ", " << label << ", " << flags << ")";
    }
    return out;
}

// Stands in for the system's message box: records the boxes and answers
// with the next scripted button, or fails to show when told so.
class DialogUiTest : public testing::Test {
protected:
    // Differs from every button id used here and from -1, the answer for a closed box.
    static constexpr int kCannotShow = -100;

    DialogUiTest() {
        // SDL's video starts without a display and no real box can appear.
        env.set("SDL_VIDEODRIVER", "dummy").set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt);
        // A value inherited from the caller's environment could silence the dialogs and leave
        // make_ui without a UI.
        env.set("VESK_NO_RENDER", std::nullopt);
        // Both are static and still hold what the test before left in them.
        boxes.clear();
        answer = 0;
        set_message_box_for_tests(record_box);
    }
    // Takes the recording function out again, so that it does not stay installed after the
    // fixture.
    ~DialogUiTest() override { set_message_box_for_tests(nullptr); }

    static bool record_box(MessageBoxKind kind, const std::string& title, const std::string& text,
                           const std::vector<MessageBoxButton>& buttons, int& pressed) {
        Box box{kind, title, text, {}};
        for (const MessageBoxButton& b : buttons) {
            box.buttons.emplace_back(b.id, b.label, b.flags);
        }
        boxes.push_back(box);
        // The box is recorded before the failure is reported, so a box that could not be shown
        // still counts as asked for. The pressed id is left unset in that case.
        if (answer == kCannotShow) {
            return false;
        }
        pressed = answer;
        return true;
    }

    std::unique_ptr<InstallerUi> make_ui() {
        std::unique_ptr<InstallerUi> ui = make_dialog_ui();
        // A fatal ASSERT cannot be used in a function that returns a value, so this only records
        // the failure and callers must check the pointer themselves.
        EXPECT_NE(ui, nullptr) << "SDL's dummy video driver did not start";
        return ui;
    }

    static inline std::vector<Box> boxes;
    static inline int answer = 0;
    test_support::ScopedEnv env;
};

const std::string kTitle = "Vellor Vesk Native setup";

// The full wording is fixed here. Later tests build their expected boxes from these same
// functions, so they would not notice a changed text.
TEST_F(DialogUiTest, WritesTheTextsOfItsBoxes) {
    EXPECT_EQ(dialog_title(), kTitle);
    EXPECT_EQ(introduce_text("/home/player/data"),
              "Vellor Vesk Native needs your own copy of Vellor Vesk (QRZX-31740) as a disc image (.iso).\n\n"
              "Choose the image next. Vellor Vesk Native checks it, prepares the game's executable from it and "
              "copies it into its data folder, so the game keeps working if you move or delete the original. You "
              "can also choose to use the image where it is.\n\nData folder:\n/home/player/data");
    EXPECT_EQ(storage_text("/discs/vesk.iso", ImageInfo{1234567890}, "/home/player/data"),
              "The image is Vellor Vesk (QRZX-31740) and passed its checks.\n\nCopy it into Vellor Vesk Native's "
              "data folder (recommended, 1.2 GB), so the game keeps working if the original is moved or "
              "deleted?\n\nOr use it where it is, to save space. The image must then stay at:\n/discs/vesk.iso"
              "\n\nData folder:\n/home/player/data");
    EXPECT_EQ(file_dialog_failure_text("no portal"),
              "The file dialog could not be opened (no portal).\n\nRun the setup from a terminal instead:\n"
              "  VeskNative --install /path/to/image.iso");
}

TEST_F(DialogUiTest, WritesImageSizesInGigabytesRoundedToATenth) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // A gigabyte is 10^9 bytes and halves round up. 50000000 bytes are 0.05 GB and give 0.1, while
    // one byte less gives 0.0; in the same way 1950000000 gives 2.0 and 1949999999 gives 1.9.
    const Case cases[] = {
        {0, "0.0 GB"},
        {49999999, "0.0 GB"},
        {50000000, "0.1 GB"},
        {1234567890, "1.2 GB"},
        {1949999999, "1.9 GB"},
        {1950000000, "2.0 GB"},
        {12345678901, "12.3 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_size_text(c.bytes), c.text) << c.bytes;
    }
}

TEST_F(DialogUiTest, AsksEachQuestionInOneBox) {
    const std::unique_ptr<InstallerUi> ui = make_ui();
    ASSERT_NE(ui, nullptr);
    const fs::path dir = "/home/player/data";
    const fs::path image = "/discs/vesk.iso";
    const auto info = MessageBoxKind::information;
    const auto error = MessageBoxKind::error;
    // In SDL's flags, 1 marks the button that Return presses and 2 the one that Escape presses. A
    // lone button such as Play or Quit has both, which makes 3. Id 0 is the button that leaves
    // each box without a further step.
    const std::vector<std::tuple<int, std::string, uint32_t>> choose = {{1, "Choose image...", 1}, {0, "Quit", 2}};
    const std::vector<std::tuple<int, std::string, uint32_t>> storage = {
        {1, "Copy (recommended)", 1}, {2, "Use it where it is", 0}, {0, "Cancel", 2}};
    const std::vector<std::tuple<int, std::string, uint32_t>> retry = {{1, "Choose another image...", 1},
                                                                      {0, "Quit", 2}};
    const std::vector<std::tuple<int, std::string, uint32_t>> again = {{1, "Set up again...", 1}, {0, "Quit", 2}};
    const std::vector<std::tuple<int, std::string, uint32_t>> play = {{0, "Play", 3}};
    const std::vector<std::tuple<int, std::string, uint32_t>> quit = {{0, "Quit", 3}};
    // Turns the optional answer into a word, with "none" for no choice, so that it fits the
    // table's string results.
    const auto storage_answer = [&] {
        const std::optional<ImageStorage> s = ui->choose_storage(image, ImageInfo{1949999999}, dir);
        return !s ? "none" : *s == ImageStorage::copy ? "copy" : "in place";
    };
    struct Case {
        const char* what;
        int pressed;  // kCannotShow: the box fails
        std::function<std::string()> ask;
        Box box;
        // Results are compared as text so that all the calls fit one table: yes or no becomes "1"
        // or "0", and finished(), which returns nothing, gives an empty string.
        std::string result;
    };
    // The rows without a pressed button matter most: a box that cannot be shown counts as Quit,
    // and a storage box closed with -1 counts as Cancel. Neither may be taken for consent.
    const std::vector<Case> cases = {
        {"introduce, Choose image", 1, [&] { return std::to_string(ui->introduce(dir)); },
         {info, kTitle, introduce_text(dir), choose}, "1"},
        {"introduce, Quit", 0, [&] { return std::to_string(ui->introduce(dir)); },
         {info, kTitle, introduce_text(dir), choose}, "0"},
        {"introduce, no box", kCannotShow, [&] { return std::to_string(ui->introduce(dir)); },
         {info, kTitle, introduce_text(dir), choose}, "0"},
        {"storage, Copy", 1, storage_answer, {info, kTitle, storage_text(image, ImageInfo{1949999999}, dir), storage},
         "copy"},
        {"storage, Use it where it is", 2, storage_answer,
         {info, kTitle, storage_text(image, ImageInfo{1949999999}, dir), storage}, "in place"},
        {"storage, Cancel", 0, storage_answer, {info, kTitle, storage_text(image, ImageInfo{1949999999}, dir), storage},
         "none"},
        {"storage, closed", -1, storage_answer,
         {info, kTitle, storage_text(image, ImageInfo{1949999999}, dir), storage}, "none"},
        {"retry, Choose another image", 1, [&] { return std::to_string(ui->offer_retry("It failed.")); },
         {error, kTitle, "It failed.", retry}, "1"},
        {"retry, Quit", 0, [&] { return std::to_string(ui->offer_retry("It failed.")); },
         {error, kTitle, "It failed.", retry}, "0"},
        {"finished", 0, [&] { ui->finished(dir); return std::string(); },
         {info, kTitle, "Setup is complete. The game starts now.", play}, ""},
        {"problem, Set up again", 1, [] { return std::to_string(report_problem_in_dialog("Broken", "Why.", true)); },
         {error, "Broken", "Why.", again}, "1"},
        {"problem, Quit", 0, [] { return std::to_string(report_problem_in_dialog("Broken", "Why.", true)); },
         {error, "Broken", "Why.", again}, "0"},
        {"problem without setup", 0, [] { return std::to_string(report_problem_in_dialog("Broken", "Why.", false)); },
         {error, "Broken", "Why.", quit}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        answer = c.pressed;
        std::string result;
        std::string errors;
        {
            // The capture lasts for this block only, so the text must be copied out before the
            // block ends.
            test_support::Captured err(std::cerr);
            result = c.ask();
            errors = err.str();
        }
        EXPECT_EQ(result, c.result);
        // Fatal, because the next line reads the first box.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.box);
        // Searching backwards from position 0 can match only at the start of the text. The
        // comparison demands the message when the box failed and its absence in every other row.
        EXPECT_EQ(errors.rfind("Setup: cannot show a dialog (", 0) == 0, c.pressed == kCannotShow) << errors;
    }
}

TEST_F(DialogUiTest, StaysSilentOnlyWhenNoRenderIsOn) {
    struct Case {
        std::optional<std::string> no_render;
        const char* driver;
        bool ui;
        std::string errors;  // its beginning
    };
    // The first character decides: unset, empty or starting with 0 keeps the dialogs on, and
    // anything else, "yes" as much as "1", turns them off without a message. The last row has
    // dialogs on but no usable video driver.
    const Case cases[] = {
        {std::nullopt, "dummy", true, ""},
        {"0", "dummy", true, ""},
        {"", "dummy", true, ""},
        {"1", "dummy", false, ""},
        {"yes", "dummy", false, ""},
        {std::nullopt, "no-such-driver", false, "Setup: no display for dialogs ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("VESK_NO_RENDER ") + (c.no_render ? "\"" + *c.no_render + "\"" : "unset") + ", " +
                     c.driver);
        env.set("VESK_NO_RENDER", c.no_render).set("SDL_VIDEODRIVER", c.driver);
        boxes.clear();
        // Id 1 is the "Set up again..." button, so the report returns true only if its box was
        // really asked.
        answer = 1;
        bool made = false;
        bool answered = false;
        std::string errors;
        {
            test_support::Captured err(std::cerr);
            made = make_dialog_ui() != nullptr;
            answered = report_problem_in_dialog("Broken", "Why.", true);
            errors = err.str();
        }
        // The rule for the variable, worked out here independently from the row's value.
        const bool silenced = c.no_render && !c.no_render->empty() && (*c.no_render)[0] != '0';
        EXPECT_EQ(made, c.ui);
        // This depends on the variable and not on the driver: with the unknown driver no UI is
        // made, yet the problem report still shows its box and returns the answer.
        EXPECT_EQ(answered, !silenced);
        // The one box comes from the problem report; making the UI asks nothing.
        EXPECT_EQ(boxes.size(), silenced ? 0u : 1u);
        EXPECT_EQ(errors.rfind(c.errors, 0), 0u) << errors;
        // An empty beginning matches any text, so these rows need a check of their own that
        // nothing was written.
        if (c.errors.empty()) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(errors.back(), '\n');
            // The reason inside the parentheses is left open; only the beginning and the end of
            // the message are fixed.
            EXPECT_EQ(errors.substr(errors.size() - 2), ")\n");
        }
    }
}

// Nothing can show a box: no display, no driver with boxes of its own and
// no program that SDL could show one with.
TEST_F(DialogUiTest, EndsTheSetupWhenNoBoxCanBeShown) {
    // Removes the recording function that the constructor installed, so the box takes the real
    // path, which has to fail here.
    set_message_box_for_tests(nullptr);
    test::TempDir empty;
    env.set("PATH", empty.path().string());
    const std::unique_ptr<InstallerUi> ui = make_ui();
    ASSERT_NE(ui, nullptr);
    std::string errors;
    // Starts as true so that the false checked below can only come from run_installer.
    bool result = true;
    {
        test_support::Captured err(std::cerr);
        result = run_installer(*ui, empty.path());
        errors = err.str();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(errors.rfind("Setup: cannot show a dialog (", 0), 0u) << errors;
    EXPECT_NE(errors.find("); without a display, set the game up with VeskNative --install /path/to/image.iso\n"),
              std::string::npos)
        << errors;
    // The first line break is also the last character, so the whole failure is reported in one
    // line.
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
}

TEST(FileDialogState, KeepsWhatTheDialogAnswered) {
    struct Case {
        const char* what;
        std::optional<fs::path> before;
        std::vector<const char*> list;  // with its null end
        bool null_list;
        std::optional<fs::path> path;
        bool error;
    };
    // A list that holds only its null end means cancelled, while a null list means failed. Both
    // leave the path empty, so the error text alone tells them apart.
    const Case cases[] = {
        {"a chosen file", std::nullopt, {"/discs/my vesk.iso", nullptr}, false, "/discs/my vesk.iso", false},
        {"a chosen file replaces an earlier one", "/old.iso", {"/new.iso", nullptr}, false, "/new.iso", false},
        {"cancelled", std::nullopt, {nullptr}, false, std::nullopt, false},
        {"failed", std::nullopt, {}, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::make_shared<FileDialogState>();
        state->path = c.before;
        void* userdata = file_dialog_user_data(state);
        // The user data is a raw pointer that carries a second reference to the state. The
        // callback takes that reference back, so it must run once for each user data: without it
        // the state would leak, and a second run would use a reference already given up.
        EXPECT_EQ(state.use_count(), 2);
        file_dialog_done(userdata, c.null_list ? nullptr : c.list.data(), -1);
        // Set for every outcome, cancelled and failed included, so that code waiting on it does
        // not wait for a path that will not come.
        EXPECT_TRUE(state->done.load());
        EXPECT_EQ(state->path, c.path);
        EXPECT_EQ(!state->error.empty(), c.error);
        EXPECT_EQ(state.use_count(), 1) << "the dialog's reference is dropped";
    }
}

// The chooser may answer after choose_image has gone: its reference alone
// keeps the state.
TEST(FileDialogState, OutlivesTheCallerThatStoppedWaiting) {
    auto state = std::make_shared<FileDialogState>();
    const std::weak_ptr<FileDialogState> watch = state;
    void* userdata = file_dialog_user_data(state);
    // From here on the user data holds the only reference.
    state.reset();
    EXPECT_FALSE(watch.expired());
    const char* const list[] = {"/late.iso", nullptr};
    file_dialog_done(userdata, list, 0);
    // The late answer is handled on live state, and dropping the last reference then frees it.
    EXPECT_TRUE(watch.expired());
}

// Fake file choosers first and alone on PATH; each writes its arguments,
// one per line in brackets, beside itself.
class FileChooser : public DialogUiTest {
protected:
    // The body decides what the fake prints and its exit status. The arguments are appended to the
    // file, so it must be removed between uses or it would hold those of several runs.
    void put_chooser(const std::string& name, const std::string& body) {
        const fs::path program = bin.path() / name;
        const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" +
                                   (bin.path() / "args").string() + "'; done\n" + body + "\n";
        test::write_file(program, test::Bytes(script.begin(), script.end()));
        // Without the execute permission the script could not be started as a program.
        fs::permissions(program, fs::perms::owner_all);
    }

    // With no chooser on PATH the file is never written, and the table then expects an empty
    // string.
    std::string args() const {
        const test::Bytes bytes = test::read_host_file(bin.path() / "args");
        return std::string(bytes.begin(), bytes.end());
    }

    test::TempDir bin;
};

TEST_F(FileChooser, ChoosesTheImageWithTheDesktopsChooser) {
    // Each pair of brackets is one argument, which shows that the spaces in the title and filters
    // do not split them. In kdialog's filter the line break belongs to the argument, so its
    // closing bracket comes a line later.
    const std::string zenity_args =
        "[--file-selection]\n[--title=Vellor Vesk Native setup]\n[--file-filter=Disc images (*.iso) | *.iso]\n"
        "[--file-filter=All files | *]\n";
    const std::string kdialog_args =
        "[--title]\n[Vellor Vesk Native setup]\n[--getopenfilename]\n[.]\n[*.iso|Disc images (*.iso)\n*|All files]\n";
    struct Case {
        const char* what;
        const char* program;  // nullptr: none on PATH
        std::string body;
        std::optional<fs::path> image;
        std::string failure;  // the reason in the failure box; empty for no box
        std::string args;
    };
    // Exit status 1 is the player's cancel and shows no box, while any other outcome without a
    // file shows one with its reason. The line break that ends the printed path is not part of the
    // result, but the space within it is.
    const std::vector<Case> cases = {
        {"zenity names a file", "zenity", "printf '/discs/my vesk.iso\\n'; exit 0", "/discs/my vesk.iso", "",
         zenity_args},
        {"the player cancels zenity", "zenity", "exit 1", std::nullopt, "", zenity_args},
        {"zenity fails", "zenity", "exit 2", std::nullopt, "zenity ended with exit status 2", zenity_args},
        {"zenity names nothing", "zenity", "exit 0", std::nullopt, "zenity named no file", zenity_args},
        {"kdialog names a file", "kdialog", "printf '/discs/vesk.iso\\n'", "/discs/vesk.iso", "", kdialog_args},
        {"no chooser", nullptr, "", std::nullopt, "no file chooser is installed (zenity or kdialog)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A chooser left from the row before could be picked instead of this row's, and old
        // arguments would be mixed with the new ones.
        for (const char* name : {"zenity", "kdialog", "args"}) {
            fs::remove(bin.path() / name);
        }
        if (c.program != nullptr) {
            put_chooser(c.program, c.body);
        }
        // PATH holds this folder alone, so a chooser installed on the host cannot be found. The
        // scripts name /bin/sh by its full path and otherwise use only what the shell has built
        // in.
        env.set("PATH", bin.path().string());
        boxes.clear();
        answer = 0;
        const std::unique_ptr<InstallerUi> ui = make_ui();
        ASSERT_NE(ui, nullptr);
        EXPECT_EQ(ui->choose_image(), c.image);
        EXPECT_EQ(args(), c.args);
        // A cancel and a failure both return no image; whether a box appeared is what separates
        // them.
        if (c.failure.empty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            const Box failure{MessageBoxKind::error, kTitle, file_dialog_failure_text(c.failure), {{0, "Quit", 3}}};
            EXPECT_EQ(boxes[0], failure);
        }
    }
}

}  // namespace
}  // namespace kelvane::install
