// How a run ends from outside: SIGINT and SIGTERM stop it with their reason
// in a run without a window and in one with a window, and a run whose X
// server goes away stops with that reason instead of being ended from inside
// Xlib. The kit game ge_frames draws, flips and waits for the vblank until it
// is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "program_run.h"
#include "tests/common/xvfb_display.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

using namespace std::chrono_literals;

// A hang guard, not a speed target: a stop takes a fraction of a second.
constexpr auto kStopGuard = 20s;

class RunStop : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp / "game");
        fs::create_directories(temp / "data");
        fs::copy_file(guest_kit::program_file("ge_frames.elf"), temp / "game" / "EBOOT.ELF");
    }

    // The run's setup: headless on the null backend, or in a Vulkan window.
    RunSetup setup(bool window) const {
        RunSetup run;
        run.data_dir = temp / "data";
        if (window) {
            run.render = true;
            run.env["VESK_SHELL"] = "vulkan";
        } else {
            run.env["VESK_GE_BACKEND"] = "null";
        }
        return run;
    }

    // The line the program prints, and flushes, as the game starts to run.
    static constexpr const char* kRunning = "running under the interpreter.\n";

    // Whether `run` got as far as its game in a Vulkan window.
    bool in_window(Process& run) const {
        return run.wait_for_output(kRunning, kStopGuard) &&
               read_file(temp / "program.stdout").find("Renderer: Vulkan") != std::string::npos;
    }

    TempFolder temp;
};

TEST_F(RunStop, SigintAndSigtermStopARunWithTheirReasonInEveryMode) {
    struct Case {
        bool window;
        int signal_number;
        const char* reason;
    };
    const Case cases[] = {
        {false, SIGTERM, "SIGTERM received"},
        {false, SIGINT, "SIGINT received"},
        {true, SIGTERM, "SIGTERM received"},
        {true, SIGINT, "SIGINT received"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.window ? "window, " : "headless, ") + c.reason;
        std::optional<test_support::XvfbDisplay> display;
        if (c.window) {
            display.emplace();
            if (!display->error().empty()) {
                GTEST_SKIP() << display->error();
            }
        }
        Process run({(temp / "game").string()}, setup(c.window), temp.path());
        if (c.window && !in_window(run)) {
            run.signal(SIGKILL);
            const ProgramResult result = run.wait();
            GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
        }
        ASSERT_TRUE(run.wait_for_output(kRunning, kStopGuard)) << name;
        // Into the game's frames, which a window run draws and shows.
        std::this_thread::sleep_for(500ms);
        run.signal(c.signal_number);
        const std::optional<ProgramResult> result = run.wait_within(kStopGuard);
        ASSERT_TRUE(result.has_value()) << name << ": still running after the signal";
        EXPECT_EQ(result->exit_code, 4) << name << ": " << result->err;
        EXPECT_NE(result->out.find(std::string("Runtime stopped: ") + c.reason + "\n"), std::string::npos)
            << name << ": " << result->out;
    }
}

TEST_F(RunStop, ALostDisplayStopsTheRunWithTheReason) {
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    const std::string name = std::getenv("DISPLAY");
    Process run({(temp / "game").string()}, setup(true), temp.path());
    if (!in_window(run)) {
        run.signal(SIGKILL);
        const ProgramResult result = run.wait();
        GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
    }
    std::this_thread::sleep_for(500ms);
    display.end();
    const std::optional<ProgramResult> result = run.wait_within(kStopGuard);
    ASSERT_TRUE(result.has_value()) << "still running without its display";
    EXPECT_EQ(result->exit_code, 4) << result->err;
    EXPECT_NE(result->out.find("Runtime stopped: display connection lost (X connection to " + name + " broken)\n"),
              std::string::npos)
        << result->out << result->err;
    // The rest of the run's end still happens: the thread listing follows.
    EXPECT_NE(result->out.find("threads (virtual time "), std::string::npos) << result->out;
}

}  // namespace
}  // namespace program_test
