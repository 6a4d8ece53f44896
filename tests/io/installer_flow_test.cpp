/*
 * Drives run_installer() with a scripted player, then tests the choice between setup screens and
 * dialogs, problem reports, console progress and the restart. RecordingUi takes its answers from a
 * Script and notes the calls, so a case compares the whole conversation as well as the resulting
 * installation. The restart tests fork a child that turns into this same program; a static
 * initialiser finds kProbeVariable set there, writes a report and exits before main. Two sample
 * images are made once and shared by the cases.
 */
#include "io/install/installer_flow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/installation.h"
#include "config/user_data_folder.h"
#include "io/install/dialog_ui.h"
#include "platform/process.h"
#include "tests/io/game_disc.h"
#include "tests/common/scoped_process_state.h"

namespace kelvane::install {
namespace {

namespace fs = std::filesystem;

// restarted_child sets it in the child only. In the environment of a normal run it would end the
// program before a single test.
constexpr const char* kProbeVariable = "INSTALLER_FLOW_TEST_PROBE";

// Started again by restart or restart_for_setup, this test program writes
// how it was started to the file the variable names and ends before any
// test runs.
[[maybe_unused]] const bool probe_ran = [] {
    // This runs while static objects are initialised, before main, so GoogleTest does not get to
    // parse the arguments under test.
    const char* out = std::getenv(kProbeVariable);
    if (out == nullptr) {
        return false;
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::ofstream file(out);
    for (size_t begin = 0; begin < all.size();) {
        // Arguments are separated by zero bytes. For `a`, 0, `bc`, 0 the first pass writes [a] and
        // goes on at 2; the second writes [bc] and stops at 5. The min covers a last argument
        // without its zero byte, where find returns npos.
        const size_t end = std::min(all.find('\0', begin), all.size());
        file << '[' << all.substr(begin, end - begin) << "]\n";
        begin = end + 1;
    }
    const char* game_dir = std::getenv("VESK_GAME_DIR");
    file << "VESK_GAME_DIR " << (game_dir != nullptr ? game_dir : "unset") << '\n';
    // _Exit neither runs destructors nor flushes streams, so the report has to be closed by hand.
    // After a failed write or close the stream tests false and the child ends with 3, which
    // restarted_child reports as a failure.
    file.close();
    std::_Exit(file ? 0 : 3);
}();

// Members are initialised in the order they are declared: dir must stay first because both images
// are placed in it.
struct Discs {
    test::TempDir dir;
    fs::path good = test::make_game_disc(dir.path(), "game.iso");
    fs::path bad = dir / "not-a-disc.iso";
    Discs() { test::write_file(bad, {'h', 'e', 'l', 'l', 'o'}); }
};

// Made once per test program.
const Discs& discs() {
    // Made at the first call rather than at start-up, so the probe child ends without building
    // images.
    static const Discs made;
    return made;
}

const std::string kBadImageMessage =
    "\"not-a-disc.iso\" is not a disc image Vellor Vesk Native can read. Choose an uncompressed .iso image of "
    "the game's PSP disc.";

enum class Pick { none, good, bad };
// `check` throws in place of the check's task, `setting_up` from the first progress report.
enum class Cancel { never, check, setting_up };

// Each list holds the answers to one kind of question, used from the front. Pick::none and an
// empty storage answer mean backing out of that choice.
struct Script {
    std::vector<bool> introduce;
    std::vector<Pick> images;
    std::vector<std::optional<ImageStorage>> storages;
    std::vector<bool> retries;
    Cancel cancel = Cancel::never;  // once, at the first chance
};

// Answers from a script and records every call in order.
class RecordingUi : public InstallerUi {
public:
    RecordingUi(Script script, fs::path game_dir) : script_(std::move(script)), game_dir_(std::move(game_dir)) {}

    bool introduce(const fs::path& game_dir) override {
        calls.push_back("introduce");
        EXPECT_EQ(game_dir, game_dir_);
        return next(script_.introduce, false);
    }
    std::optional<fs::path> choose_image() override {
        calls.push_back("choose_image");
        switch (next(script_.images, Pick::none)) {
        case Pick::good:
            return discs().good;
        case Pick::bad:
            return discs().bad;
        case Pick::none:
            break;
        }
        return std::nullopt;
    }
    std::optional<ImageStorage> choose_storage(const fs::path& image, const ImageInfo& info,
                                               const fs::path& game_dir) override {
        calls.push_back("choose_storage");
        EXPECT_EQ(info.image_size, fs::file_size(image));
        EXPECT_EQ(game_dir, game_dir_);
        // The empty optional is spelled out because next deduces T from both arguments, and a bare
        // std::nullopt would give a conflicting type.
        return next(script_.storages, std::optional<ImageStorage>());
    }
    void run_task(const std::string& title, const std::function<void()>& task) override {
        calls.push_back("run_task " + title);
        // Throws instead of running the task, so the flow has no result of the check when it
        // handles the cancel.
        if (script_.cancel == Cancel::check && title == "Checking the disc image") {
            script_.cancel = Cancel::never;
            throw InstallCancelled();
        }
        // Runs on the calling thread, so an exception from the task goes straight back to
        // run_installer.
        task();
    }
    void progress(const std::string& step, uint64_t, uint64_t) override {
        // Successive reports of one step become a single entry. It is noted before the cancel
        // below, so a cancelled set-up still shows the step it had reached.
        if (steps.empty() || steps.back() != step) {
            steps.push_back(step);
        }
        if (script_.cancel == Cancel::setting_up) {
            script_.cancel = Cancel::never;
            throw InstallCancelled();
        }
    }
    bool offer_retry(const std::string& message) override {
        calls.push_back("offer_retry");
        retry_messages.push_back(message);
        return next(script_.retries, false);
    }
    void finished(const fs::path& game_dir) override {
        calls.push_back("finished");
        EXPECT_EQ(game_dir, game_dir_);
    }

    std::vector<std::string> calls;
    std::vector<std::string> steps;
    std::vector<std::string> retry_messages;

private:
    template <typename T>
    static T next(std::vector<T>& answers, T quit) {
        // The fallback answers back out or quit, so a flow that asks too often fails the test and
        // comes to an end instead of looping.
        if (answers.empty()) {
            ADD_FAILURE() << "the flow asked more than the script answers";
            return quit;
        }
        // T must not become auto: front() of a vector<bool> returns a proxy for a bit, which would
        // read the next answer once the first is erased.
        T answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }

    Script script_;
    fs::path game_dir_;
};

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    // The search goes on behind the inserted text, so a `by` that contains the mark is not
    // replaced again. The mark must not be empty: an empty string is found at every position and
    // the loop would not end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

// Counts matches that do not overlap: `aa` occurs once in `aaa`. An empty part would loop forever
// here too.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

size_t count_of(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

TEST(InstallerFlow, FollowsThePlayerThroughEveryState) {
    const std::string check = "run_task Checking the disc image";
    const std::string setting_up = "run_task Setting up";
    // `calls` is the whole conversation in order. In the second case the player starts, picks the
    // good image, backs out of the storage choice, closes the next image choice and declines the
    // second greeting: six calls, result false.
    struct Case {
        const char* what;
        Script script;
        bool blocked_dir;  // the game directory cannot be made
        std::vector<std::string> calls;
        bool result;
        std::vector<std::string> retry_messages;  // {dir}: the game directory
        std::vector<std::string> steps;
        std::optional<ImageStorage> installed;
        // Set for a cancel thrown out of a task; backing out of a choice is not logged as one.
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {"backing out of the image choice greets again",
         {{true, false}, {Pick::none}, {}, {}},
         false,
         {"introduce", "choose_image", "introduce"},
         false, {}, {}, std::nullopt, false},
        {"backing out of the storage choice asks for an image without greeting",
         {{true, false}, {Pick::good, Pick::none}, {std::nullopt}, {}},
         false,
         {"introduce", "choose_image", check, "choose_storage", "choose_image", "introduce"},
         false, {}, {}, std::nullopt, false},
        {"a cancel while setting up asks for an image again",
         {{true, false}, {Pick::good, Pick::none}, {ImageStorage::copy}, {}, Cancel::setting_up},
         false,
         {"introduce", "choose_image", check, "choose_storage", setting_up, "choose_image", "introduce"},
         false, {}, {"Copying the disc image"}, std::nullopt, true},
        {"a cancel while checking asks for an image again",
         {{true, false}, {Pick::good, Pick::none}, {}, {}, Cancel::check},
         false,
         {"introduce", "choose_image", check, "choose_image", "introduce"},
         false, {}, {}, std::nullopt, true},
        {"a failed check ends the flow when the player quits",
         {{true}, {Pick::bad}, {}, {false}},
         false,
         {"introduce", "choose_image", check, "offer_retry"},
         false, {kBadImageMessage}, {}, std::nullopt, false},
        {"a retry after a failed check sets the game up from the next image",
         {{true}, {Pick::bad, Pick::good}, {ImageStorage::copy}, {true}},
         false,
         {"introduce", "choose_image", check, "offer_retry", "choose_image", check, "choose_storage", setting_up,
          "finished"},
         true, {kBadImageMessage}, {"Copying the disc image", "Preparing the executable"}, ImageStorage::copy,
         false},
        {"an image used where it lies",
         {{true}, {Pick::good}, {ImageStorage::in_place}, {}},
         false,
         {"introduce", "choose_image", check, "choose_storage", setting_up, "finished"},
         true, {}, {"Preparing the executable"}, ImageStorage::in_place, false},
        {"a failed installation offers a retry",
         {{true}, {Pick::good}, {ImageStorage::copy}, {false}},
         true,
         {"introduce", "choose_image", check, "choose_storage", setting_up, "offer_retry"},
         false, {"Setup could not write to \"{dir}\": Not a directory."}, {}, std::nullopt, false},
    };
    const Discs& images = discs();
    test::TempDir root;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path game_dir = root / ("game" + std::to_string(n++));
        if (c.blocked_dir) {
            test::write_file(root / "blocker", {'x'});
            // The parent is a regular file, so creating the directory fails with the `Not a
            // directory` text that the case expects.
            game_dir = root / "blocker" / "game";
        }
        RecordingUi ui(c.script, game_dir);
        bool result = false;
        std::string errors;
        {
            // The captures have a block of their own, so they end before the checks below; the
            // text is copied out while err still exists.
            test_support::Captured err(std::cerr);
            test_support::Captured out(std::cout);
            result = run_installer(ui, game_dir);
            errors = err.str();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ui.calls, c.calls);
        EXPECT_EQ(ui.steps, c.steps);
        std::vector<std::string> expected_messages;
        for (const std::string& m : c.retry_messages) {
            expected_messages.push_back(replaced(m, "{dir}", path_to_utf8(game_dir)));
        }
        EXPECT_EQ(ui.retry_messages, expected_messages);
        for (const std::string& m : expected_messages) {
            EXPECT_NE(errors.find("Setup: " + m + "\n"), std::string::npos) << errors;
        }
        // Compares both ways: the line must appear after a cancel and must be absent otherwise.
        EXPECT_EQ(errors.find("Setup: cancelled\n") != std::string::npos, c.cancelled) << errors;
        // The build's game is an edition the build does not know: each
        // installation says so once, for the image the player chose, and
        // neither the check before it nor the copy's own check repeats it.
        EXPECT_EQ(count_of(errors, " holds an edition of "), count_of(c.calls, setting_up)) << errors;
        EXPECT_EQ(errors.find("disc.iso.part"), std::string::npos) << errors;

        const std::optional<Installation> found = find_installation(game_dir);
        // Has to end the test on a mismatch, since the branches below dereference found.
        ASSERT_EQ(found.has_value(), c.installed.has_value());
        EXPECT_FALSE(fs::exists(game_dir / "EBOOT.ELF.part"));
        EXPECT_FALSE(fs::exists(game_dir / "disc.iso.part"));
        // An empty optional equals neither value, so cases without an installation skip both
        // branches.
        if (c.installed == ImageStorage::copy) {
            EXPECT_TRUE(found->image_in_directory);
            EXPECT_EQ(test::read_host_file(found->disc_image), test::read_host_file(images.good));
        } else if (c.installed == ImageStorage::in_place) {
            EXPECT_FALSE(found->image_in_directory);
            EXPECT_EQ(found->disc_image, fs::absolute(images.good));
            EXPECT_FALSE(fs::exists(game_dir / "disc.iso"));
        }
    }
}

// A screen that the start-up hands in for make_installer_ui.
class HandedInScreens : public RecordingUi {
public:
    // A type of its own lets dynamic_cast tell these screens from another InstallerUi. With the
    // empty script, a question that needs an answer fails the test.
    HandedInScreens() : RecordingUi({}, {}) {}
};

// The hooks and the message box go back to the program's own afterwards.
class SetupScreensTest : public testing::Test {
protected:
    ~SetupScreensTest() override {
        use_setup_screens({});
        set_message_box_for_tests(nullptr);
    }

    // Static because fake_box is handed over as a plain function and has no object to read from.
    // An answer of 1 stands for Set up again, 0 for Quit.
    static inline int box_answer = 0;
    static inline int boxes_shown = 0;
    static bool fake_box(host::sdl::MessageBoxKind, const std::string&, const std::string&,
                         const std::vector<host::sdl::MessageBoxButton>&, int& pressed) {
        ++boxes_shown;
        pressed = box_answer;
        return true;
    }

    test_support::ScopedEnv env;
};

TEST_F(SetupScreensTest, MakesTheSetupScreensWhenTheyHaveAWindow) {
    // Silences the dialogs, so make_installer_ui returns null instead of falling back on them when
    // no setup screens appear.
    env.set("VESK_NO_RENDER", "1");
    struct Case {
        const char* what;
        bool hook;
        bool window;
        bool screens;
    };
    const Case cases[] = {
        {"no setup screens, dialogs silenced", false, false, false},
        {"setup screens without a window", true, false, false},
        {"setup screens with a window", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use_setup_screens({});
        if (c.hook) {
            const bool window = c.window;
            // The first hook makes the screens and returns null when there is no window; the
            // second, which reports problems, is left empty.
            use_setup_screens({[window]() -> std::unique_ptr<InstallerUi> {
                                   return window ? std::make_unique<HandedInScreens>() : nullptr;
                               },
                               {}});
        }
        const std::unique_ptr<InstallerUi> ui = make_installer_ui();
        EXPECT_EQ(ui != nullptr, c.screens);
        // dynamic_cast of a null pointer gives null, so one line covers the cases with and without
        // screens and shows that the object came from the hook.
        EXPECT_EQ(dynamic_cast<HandedInScreens*>(ui.get()) != nullptr, c.screens);
    }
}

TEST_F(SetupScreensTest, ReportsAProblemOnTheScreensElseInAMessageBox) {
    set_message_box_for_tests(fake_box);
    struct Case {
        const char* what;
        // An answer of 0 means that the screens showed nothing, 1 is Quit and 2 is Set up again.
        std::optional<int> screens_answer;  // none: no setup screens handed in
        bool offer_setup;
        bool silenced;  // VESK_NO_RENDER=1
        int box;        // the message box's answer
        bool shows_box;
        bool result;
    };
    // Where the box must stay out of it, its answer is the opposite of the expected result. In the
    // first case the screens say Quit and the box would say Set up again, so a box consulted by
    // mistake would change the result. A 2 without an offer counts as Quit.
    const Case cases[] = {
        {"Quit on the screens", 1, true, false, 1, false, false},
        {"Set up again on the screens", 2, true, false, 0, false, true},
        {"Set up again when it was not offered", 2, false, false, 1, false, false},
        {"the screens show nothing: the box answers Set up again", 0, true, false, 1, true, true},
        {"the screens show nothing: the box answers Quit", 0, true, false, 0, true, false},
        {"no screens: the box", std::nullopt, true, false, 1, true, true},
        {"no screens, dialogs silenced", std::nullopt, true, true, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("VESK_NO_RENDER", c.silenced ? std::optional<std::string>("1") : std::nullopt);
        use_setup_screens({});
        std::vector<std::string> asked;
        if (c.screens_answer) {
            const int answer = *c.screens_answer;
            use_setup_screens({{}, [&asked, answer](const std::string& title, const std::string& text, bool offer) {
                                   asked.push_back(title + "|" + text + "|" + (offer ? "offer" : "no offer"));
                                   return answer;
                               }});
        }
        box_answer = c.box;
        boxes_shown = 0;
        bool result = false;
        std::string errors;
        {
            test_support::Captured err(std::cerr);
            result = report_problem("Disc image not found", "It moved.", c.offer_setup);
            errors = err.str();
        }
        EXPECT_EQ(result, c.result);
        // The problem goes to the error stream in each case, even when nothing is shown.
        EXPECT_EQ(errors, "Disc image not found: It moved.\n");
        EXPECT_EQ(boxes_shown, c.shows_box ? 1 : 0);
        if (c.screens_answer) {
            // Exactly one entry: the screens are asked once, also when they answer 0 and the box
            // takes over.
            EXPECT_EQ(asked, std::vector<std::string>{std::string("Disc image not found|It moved.|") +
                                                      (c.offer_setup ? "offer" : "no offer")});
        }
    }
}

// A band is the percentage divided by five and rounded down: 41 and 44 fall in band 8, 45 and 49
// in band 9, so only 41 and 45 are printed. A total of 0 counts as 100%. Figures appear only above
// 1048576 bytes: 3145728 of 10485760 gives 30% (3 MB of 10 MB).
TEST(PrintProgress, PrintsOneLinePerStepAndFivePercentBand) {
    struct Call {
        std::string step;
        uint64_t done;
        uint64_t total;
    };
    struct Case {
        const char* what;
        // print_progress remembers the last step between calls. One, Two, One prints three lines
        // at an unchanged 41%, so coming back to an earlier step counts as a new one.
        std::vector<Call> calls;
        std::string out;
    };
    // Each case begins with a step of its own, so what the previous case
    // left behind does not matter.
    const Case cases[] = {
        {"an empty total is complete", {{"Empty", 0, 0}}, "Empty: 100%\n"},
        {"a megabyte or less shows no figures", {{"Small", 1048576, 1048576}}, "Small: 100%\n"},
        {"more than a megabyte shows them", {{"Large", 3145728, 10485760}}, "Large: 30% (3 MB of 10 MB)\n"},
        {"one line per five-percent band",
         {{"Band", 41, 100}, {"Band", 44, 100}, {"Band", 45, 100}, {"Band", 49, 100}},
         "Band: 41%\nBand: 45%\n"},
        {"a new step always prints",
         {{"One", 41, 100}, {"Two", 41, 100}, {"One", 41, 100}},
         "One: 41%\nTwo: 41%\nOne: 41%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Captured out(std::cout);
        for (const Call& call : c.calls) {
            print_progress(call.step, call.done, call.total);
        }
        EXPECT_EQ(out.str(), c.out);
    }
}

// Runs `restart_call` in a child with VESK_GAME_DIR set; the child becomes
// this test program again, whose probe reports how it was started.
std::string restarted_child(const std::function<int()>& restart_call, const fs::path& report) {
    // fork duplicates output that is still buffered, and both processes could then write it;
    // flushing first leaves the child nothing to repeat.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("VESK_GAME_DIR", "/somewhere/game", 1);
        ::setenv(kProbeVariable, report.c_str(), 1);
        // Returns only when the program could not be replaced; otherwise the probe decides the
        // exit status.
        const int result = restart_call();
        // Adding 100 keeps a failed restart apart from the probe's 0 and 3: a result of 1 ends as
        // 101. _Exit keeps the child from going on with the remaining tests or running static
        // destructors.
        std::_Exit(100 + result);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    const test::Bytes bytes = test::read_host_file(report);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Restart, StartsTheProgramAgain) {
    const std::string self = platform::executable_path().string();
    ASSERT_FALSE(self.empty());
    struct Case {
        const char* what;
        std::function<int()> call;
        std::string report;
    };
    // restarted_child sets VESK_GAME_DIR for both cases: a restart for the setup must drop it, a
    // plain one must keep it. In the second, argv[0] is not the program's path, so the executable
    // has to be found another way, and `two words` must arrive as one argument.
    const Case cases[] = {
        {"for the setup: the program and --install, without VESK_GAME_DIR",
         [self] { return restart_for_setup(self); },
         "[" + self + "]\n[--install]\nVESK_GAME_DIR unset\n"},
        {"with its own arguments, unchanged",
         [] {
             std::string name = "started-as";
             std::string flag = "--flag";
             std::string words = "two words";
             char* argv[] = {name.data(), flag.data(), words.data(), nullptr};
             return restart(argv);
         },
         "[started-as]\n[--flag]\n[two words]\nVESK_GAME_DIR /somewhere/game\n"},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restarted_child(c.call, dir / ("report" + std::to_string(n++))), c.report);
    }
}

TEST(Restart, TellsHowToGoOnWhenTheProgramCannotStart) {
    test_support::ScopedEnv env;
    env.set("VESK_GAME_DIR", "/somewhere/game");
    // The path must not exist: the calls below run in the test process itself, and a successful
    // one would replace it with another program. Coming back at all therefore means failure, and
    // replace_process returns the system's error text.
    std::string name = "/no/such/VeskNative";
    std::string flag = "--install";
    char* argv[] = {name.data(), flag.data(), nullptr};
    EXPECT_EQ(platform::replace_process(name, argv), "No such file or directory");

    int result = 0;
    std::string errors;
    {
        test_support::Captured err(std::cerr);
        // On failure the caller gets 1 and the player is told which option to start the program
        // with by hand.
        result = restart_for_setup(name);
        errors = err.str();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(errors, "Cannot restart /no/such/VeskNative for the setup; start it with --install\n");
}

}  // namespace
}  // namespace kelvane::install
