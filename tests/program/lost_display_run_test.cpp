// A run whose X server goes away at any moment of its start and of its
// play: the server is ended at a table of moments after VeskNative starts in
// a Vulkan window, from before SDL connects to it until the game is drawing
// its frames, on a quiet machine and beside busy processes, which move every
// step of the start later. Whichever step the loss meets, the run ends with
// its reason and never by a signal or from inside Xlib: in play with the
// lost display's line and exit code 4; while the window opens or the
// renderer starts with the start's error naming the display and exit code 1;
// before SDL could connect as a start on a machine without a display does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "tests/common/xvfb_display.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

using namespace std::chrono_literals;

// A hang guard, not a speed target: a stop takes a fraction of a second.
constexpr auto kStopGuard = 20s;

// Processes that keep every processor busy while they live, as other work on
// a loaded machine does.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(120);  // never outlives a test that lost track of it
                for (volatile unsigned spin = 0;; spin = spin + 1) {
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Moment {
    int after_start_ms;  // the server is ended this long after the program starts
    int busy;            // busy processes beside the run
    int repetition;
};

std::vector<Moment> moments() {
    std::vector<Moment> table;
    for (const int busy : {0, 3}) {
        for (int ms = 0; ms <= 300; ms += 25) {
            for (int repetition = 0; repetition < 2; ++repetition) {
                table.push_back({ms, busy, repetition});
            }
        }
    }
    return table;
}

std::string moment_name(const ::testing::TestParamInfo<Moment>& info) {
    return std::to_string(info.param.after_start_ms) + "ms" + (info.param.busy > 0 ? "Busy" : "Quiet") +
           std::to_string(info.param.repetition);
}

class LostDisplay : public ::testing::TestWithParam<Moment> {
protected:
    void SetUp() override {
        fs::create_directories(temp / "game");
        fs::create_directories(temp / "data");
        fs::copy_file(guest_kit::program_file("ge_frames.elf"), temp / "game" / "EBOOT.ELF");
    }
    TempFolder temp;
};

// The line the program prints, and flushes, as the game starts to run.
constexpr const char* kRunning = "running under the interpreter.\n";

TEST_P(LostDisplay, AtAnyMomentEndsTheRunWithItsReasonNeverASignal) {
    const Moment moment = GetParam();
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    const std::string name = std::getenv("DISPLAY");
    const std::string broken = "display connection lost (X connection to " + name + " broken)";
    RunSetup setup;
    setup.data_dir = temp / "data";
    setup.render = true;
    setup.env["VESK_SHELL"] = "vulkan";

    const BusyProcesses busy(moment.busy);
    const auto started = std::chrono::steady_clock::now();
    Process run({(temp / "game").string()}, setup, temp.path());
    std::this_thread::sleep_until(started + std::chrono::milliseconds(moment.after_start_ms));
    display.end();

    // Gone before SDL could connect, the run goes on without a window as a
    // run on a machine without a display does, having said so; it is ended
    // as such a run is.
    const bool headless = run.wait_for_output(kRunning, kStopGuard) &&
                          read_file(temp / "program.stderr").find("Renderer: unavailable (") != std::string::npos;
    if (headless) {
        run.signal(SIGTERM);
    }
    const std::optional<ProgramResult> result = run.wait_within(kStopGuard);
    const std::string out = read_file(temp / "program.stdout");
    const std::string err = read_file(temp / "program.stderr");
    ASSERT_TRUE(result.has_value()) << "still running without its display:\n" << out << err;
    ASSERT_GE(result->exit_code, 0) << "ended by signal " << -result->exit_code << ":\n" << result->out << result->err;
    EXPECT_EQ(result->err.find("XIO:"), std::string::npos) << "ended by Xlib:\n" << result->err;
    EXPECT_EQ(result->err.find("Xlib: request"), std::string::npos) << result->err;

    const bool stopped_in_play = result->out.find("Runtime stopped: " + broken + "\n") != std::string::npos;
    const bool start_failed = result->err.find(" error: the window could not open: " + broken + "\n") !=
                              std::string::npos;
    // Another of SDL's connections to the same server met the loss first.
    const bool stopped_elsewhere = result->err.find(" error: " + broken + "\n") != std::string::npos;
    const char* ended = stopped_in_play     ? "in play"
                        : start_failed      ? "as the window opened"
                        : stopped_elsewhere ? "on another connection"
                                            : "before SDL connected";
    RecordProperty("ended", ended);
    if (stopped_in_play) {
        EXPECT_EQ(result->exit_code, 4) << result->err;
        // The rest of the run's end still happens: the thread listing follows.
        EXPECT_NE(result->out.find("threads (virtual time "), std::string::npos) << result->out;
    } else if (start_failed) {
        EXPECT_EQ(result->exit_code, 1) << result->err;
    } else if (stopped_elsewhere) {
        EXPECT_EQ(result->exit_code, 4) << result->err;
    } else {
        EXPECT_TRUE(headless) << result->out << result->err;
        EXPECT_EQ(result->exit_code, 4) << result->err;
        EXPECT_NE(result->out.find("Runtime stopped: SIGTERM received\n"), std::string::npos) << result->out;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, LostDisplay, ::testing::ValuesIn(moments()), moment_name);

}  // namespace
}  // namespace program_test
