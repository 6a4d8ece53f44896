// Two copies of the program on one memory stick: the other copy, a second
// process, holds the save root and is stopped (SIGSTOP) while the program
// runs the kit game savedata_list in a window. The game's first save waits
// for it while the window keeps answering (the input script's Esc opens the
// menu and closes it), fails at the bound with the reason, and the game's
// next save goes in once the other copy is gone; a SIGTERM during the wait
// stops the run in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "tests/common/stopped_process.h"
#include "tests/common/xvfb_display.h"
#include "window_run.h"

namespace program_test {
namespace {

using namespace std::chrono_literals;

// Hang guards, not speed targets: the wait's bound is 5 s.
constexpr auto kGuard = 2min;

// The other copy: holds `root`'s lock and is stopped.
class StoppedCopy : public test_support::StoppedProcess {
public:
    explicit StoppedCopy(const fs::path& root) {
        stopped_ = start([&] {
            const int mine = platform::open_folder(root, false);
            int error = 0;
            return mine >= 0 && platform::try_lock_folder(mine, error);
        });
    }
    bool stopped() const { return stopped_; }
    // "another copy of the program (process N)" as the program names it:
    // by its process id where the system lists its locks.
    std::string named() const {
        return std::ifstream("/proc/locks").good()
                   ? "another copy of the program (process " + std::to_string(pid()) + ")"
                   : "another copy of the program";
    }

private:
    bool stopped_ = false;
};

class AnotherCopyRun : public ::testing::Test {
protected:
    void SetUp() override {
        game = kit_game_folder(temp, "savedata_list");
        fs::create_directories(root());
    }
    fs::path root() const { return game / "ms0" / "PSP" / "SAVEDATA"; }
    RunSetup setup(const std::string& script) const {
        RunSetup run;
        run.data_dir = temp / "data";
        run.render = true;
        run.env["VESK_SHELL"] = "vulkan";
        run.env["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation";
        if (!script.empty()) {
            run.env["VESK_INPUT_SCRIPT"] = script;
        }
        return run;
    }
    // The run got as far as its game in a Vulkan window.
    bool in_window(Process& run) const {
        return run.wait_for_output("running under the interpreter.\n", kGuard) &&
               read_file(temp / "program.stdout").find("Renderer: Vulkan") != std::string::npos;
    }

    TempFolder temp;
    fs::path game;
};

TEST_F(AnotherCopyRun, TheWindowAnswersWhileASaveWaitsAndTheSaveFailsAtTheBound) {
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    StoppedCopy other(root());
    ASSERT_TRUE(other.stopped());
    Process run({game.string()}, setup("30: key Escape; 60: key Escape"), temp.path());
    if (!in_window(run)) {
        run.signal(SIGKILL);
        const ProgramResult result = run.wait();
        GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
    }
    const std::string who = other.named();
    const std::string failed = "[savedata] the SAVE request failed: " + who + " is using the memory stick ";
    const bool said = run.wait_for_error_output(failed, kGuard);
    other.end();
    // The game's next save goes in; its lists that follow are not waited for.
    const bool saved = run.wait_for_error_output("[savedata] saved 64 bytes to " + (root() / "QRZX31740C").string(), kGuard);
    run.signal(SIGTERM);
    const std::optional<ProgramResult> result = run.wait_within(kGuard);
    ASSERT_TRUE(result.has_value()) << "still running";
    EXPECT_TRUE(said) << result->err;
    const std::string waits = "[savedata] " + who + " is using the memory stick " + (game / "ms0").string() +
                              "; the SAVE request waits for it (at most 5 s)\n";
    EXPECT_NE(result->err.find(waits), std::string::npos) << result->err;
    EXPECT_LT(result->err.find(waits), result->err.find(failed)) << result->err;
    EXPECT_NE(result->out.find("[menu] opened; the game is paused\n"), std::string::npos) << result->out;
    EXPECT_NE(result->out.find("[menu] closed after "), std::string::npos) << result->out;
    EXPECT_TRUE(saved) << "a later save goes in: " << result->err;
    EXPECT_TRUE(fs::exists(root() / "QRZX31740C" / "DATA.BIN"));
    EXPECT_FALSE(fs::exists(root() / "QRZX31740A")) << "the save that failed wrote nothing";
    EXPECT_NE(result->out.find("Runtime stopped: SIGTERM received\n"), std::string::npos) << result->out;
    EXPECT_EQ((result->out + result->err).find("Validation Error"), std::string::npos) << result->out << result->err;
}

TEST_F(AnotherCopyRun, ASigtermDuringTheWaitStopsTheRunInOrder) {
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    StoppedCopy other(root());
    ASSERT_TRUE(other.stopped());
    Process run({game.string()}, setup(""), temp.path());
    if (!in_window(run)) {
        run.signal(SIGKILL);
        const ProgramResult result = run.wait();
        GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
    }
    ASSERT_TRUE(run.wait_for_error_output("; the SAVE request waits for it", kGuard));
    run.signal(SIGTERM);
    const std::optional<ProgramResult> result = run.wait_within(kGuard);
    ASSERT_TRUE(result.has_value()) << "still running after one SIGTERM";
    EXPECT_EQ(result->exit_code, 4) << result->err;
    EXPECT_NE(result->out.find("Runtime stopped: SIGTERM received\n"), std::string::npos) << result->out;
    EXPECT_TRUE(fs::is_empty(root())) << "nothing was written";
}

}  // namespace
}  // namespace program_test
