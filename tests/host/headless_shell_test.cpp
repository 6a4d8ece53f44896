/*
 * Runs the headless shell on input scripts passed through environment variables and checks the pad
 * state, captures, printed lines and allocations that result. The fixture points the settings at a
 * temporary folder, start() makes and initializes a shell, and frame() presents one image and then
 * pumps events. Presents drive the script: a step comes due when the count of presents reaches its
 * frame, so the tests reason in present numbers that start at 1. Captures go to a callback that
 * only records the path. The program's operator new is replaced as well, so that one test can
 * count allocations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>

#include "config/store.h"
#include "host/presented_image.h"
#include "host/gamepad.h"
#include "host/input_script.h"
#include "host/shell_registry.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

// Counts the allocations of this program while a test asks for it, to show
// that a frame without due steps allocates nothing.
namespace {
// Both are atomic because the replaced operator new serves every thread of the program. Relaxed
// order is enough for a switch and a tally that guard no other data.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole test program, so it must behave normally while
// counting is off. The default array form calls this one, so arrays are counted too.
void* operator new(size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would be mistaken for exhaustion here, so at least one byte
    // is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The replacements pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form needs its own replacement, so that memory from malloc goes back to free whichever
// form the compiler calls.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace kelvane::host {
namespace {

using test_support::Captured;
using test_support::ScopedEnv;

class HeadlessShell : public ::testing::Test {
protected:
    HeadlessShell() {
        // The variables must be in place before the store is reset and loaded, or the settings
        // would come from the user's own data folder. The script variables are cleared so that a
        // value from the calling environment cannot leak into a test.
        environment_.set("VESK_DATA_DIR", folder_.path().string())
            .set("VESK_INPUT_SCRIPT", std::nullopt)
            .set("VESK_INPUT_LIVE", std::nullopt)
            .set("VESK_SCREENSHOT_DIR", std::nullopt)
            .set("VESK_TRACE_PAD", std::nullopt);
        settings::reset_store_for_tests();
        testing::internal::CaptureStderr();
        settings::current();  // loads the store, which may say so
        testing::internal::GetCapturedStderr();
    }
    // Drops what a test changed in the settings, such as the trigger threshold, before the next
    // test loads them. This body runs before the members are destroyed, so the environment is
    // still the fixture's.
    ~HeadlessShell() override { settings::reset_store_for_tests(); }

    // A headless shell initialized with `script` and a capture that records
    // its paths; what loading printed is dropped.
    std::unique_ptr<Shell> start(const std::string& script) {
        // Set before the shell is made and initialized, so a test that needs a second script
        // simply calls start() again.
        environment_.set("VESK_INPUT_SCRIPT", script);
        std::unique_ptr<Shell> shell = make_shell("headless");
        ShellConfig config;
        // Holds a pointer to the fixture, so the shell must not outlive it. A path containing
        // "fail" is recorded and then reported as failed, which lets a script provoke the error
        // message.
        config.capture = [this](const std::string& path) {
            captured_.push_back(path);
            return path.find("fail") == std::string::npos;
        };
        std::string error;
        Captured out(std::cout);
        EXPECT_TRUE(shell->initialize(config, error));
        return shell;
    }

    // One guest frame: present, then pump.
    bool frame(Shell& shell, std::string* printed = nullptr) {
        // Diverts std::cout for this frame only; without `printed` the output is dropped.
        Captured out(std::cout);
        gpu::PresentedImage image;
        // An image of the default kind counts as nothing to show and present() would return false,
        // so the kind is set even though there are no pixels.
        image.kind = gpu::PresentedImageKind::pixels;
        EXPECT_TRUE(shell.present(image, 0x04000000, std::nullopt));
        const bool go_on = shell.pump_events();
        if (printed != nullptr) {
            *printed += out.str();
        }
        return go_on;
    }

    // Declared before environment_, so it is destroyed after it: the variables are restored first
    // and then the folder goes away.
    test_support::TempFolder folder_{"vesk-headless"};
    ScopedEnv environment_;
    std::vector<std::string> captured_;
};

TEST_F(HeadlessShell, ServesTheInterfaceWithoutAWindow) {
    std::unique_ptr<Shell> shell = start("");
    EXPECT_TRUE(shell->available());
    EXPECT_FALSE(shell->has_window());
    EXPECT_EQ(shell->pad(), PadState{});
    EXPECT_EQ(shell->window(), nullptr);
    EXPECT_EQ(shell->gamepad(), nullptr);
    EXPECT_FLOAT_EQ(shell->game_aspect(), 480.0f / 272.0f);
    EXPECT_EQ(shell->display_refresh(), 0);
    EXPECT_EQ(shell->frame_rate_now(), 0);
    EXPECT_FALSE(shell->supports_present_mode(settings::PresentMode::vsync));
    EXPECT_TRUE(shell->supports_touch());
    EXPECT_EQ(shell->device_name(), "");
    EXPECT_FALSE(shell->take_touch_menu());
    EXPECT_FALSE(shell->touch_controls_visible());
    EXPECT_FALSE(shell->touch_controls().any_finger());
    std::string error;
    EXPECT_FALSE(shell->initialize_ui(error));
    EXPECT_EQ(error, "the headless shell has no window to draw the interface in");
    // Nothing to show is not a shown frame.
    EXPECT_FALSE(shell->present(gpu::PresentedImage{}, 0, std::nullopt));
    EXPECT_TRUE(shell->pump_events());
}

TEST_F(HeadlessShell, PadStepsHoldAndRelease) {
    // Covers the three forms of hold: no count lasts 4 presents (5 to 8), a count of 0 still lasts
    // one (20), and 2 lasts two (40 and 41). The unknown zz is reported without losing the b and
    // dpup beside it.
    std::unique_ptr<Shell> shell = start("5: pad a;20: pad b+dpup+zz 0;40: pad leftshoulder 2");
    std::vector<uint32_t> buttons;
    std::string printed;
    for (int i = 0; i < 45; ++i) {
        frame(*shell, &printed);
        buttons.push_back(shell->pad().buttons);
    }
    // Present n is index n - 1; "a" is cross with the east confirm.
    for (int present = 1; present <= 45; ++present) {
        uint32_t expected = 0;
        if (present >= 5 && present <= 8) {
            expected = kPadCross;
        } else if (present == 20) {
            expected = kPadCircle | kPadUp;
        } else if (present >= 40 && present <= 41) {
            expected = kPadL;
        }
        EXPECT_EQ(buttons[present - 1], expected) << "present " << present;
    }
    EXPECT_NE(printed.find("[script] frame 5: pad a\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[script] unknown button zz\n"), std::string::npos) << printed;

    // Game input off gives the neutral sample.
    shell = start("0: pad start 100");
    frame(*shell);
    EXPECT_EQ(shell->pad().buttons, kPadStart);
    shell->set_game_input(false);
    EXPECT_EQ(shell->pad(), PadState{});
    shell->set_game_input(true);
    EXPECT_EQ(shell->pad().buttons, kPadStart);
}

TEST_F(HeadlessShell, AxisSteps) {
    struct Case {
        const char* script;
        uint32_t buttons;
        uint8_t lx, ly, rx;
    };
    // Set before the shells start, and chosen to lie between the two trigger values 0.3 and 0.5
    // used below.
    settings::current().trigger = 0.4f;
    // Values are clamped to -1..1, and a step without a value returns the axis to rest. Triggers
    // map that range to 0..1 as (v + 1) / 2, so 0 gives 0.5 and presses, while -0.4 gives 0.3 and
    // does not. With a dead zone of 0.15, rightx 0.5 becomes (0.5 - 0.15) / 0.85 * 127 = 52.3,
    // hence 128 + 52.
    const Case cases[] = {
        {"0: axis leftx 3", 0, 255, 128, 128},
        {"0: axis leftx 1;0: axis leftx", 0, 128, 128, 128},
        {"0: axis -LEFTY -1", 0, 128, 1, 128},
        {"0: axis rightx 0.5", 0, 128, 128, 128 + 52},
        {"0: axis lefttrigger 0", kPadL, 128, 128, 128},  // about 0.5
        {"0: axis righttrigger -1", 0, 128, 128, 128},
        {"0: axis lefttrigger -0.4", 0, 128, 128, 128},  // 0.3
        {"0: axis sideways 1", 0, 128, 128, 128},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Shell> shell = start(c.script);
        frame(*shell);
        const PadState pad = shell->pad();
        EXPECT_EQ(pad.buttons, c.buttons) << c.script;
        EXPECT_EQ(pad.lx, c.lx) << c.script;
        EXPECT_EQ(pad.ly, c.ly) << c.script;
        EXPECT_EQ(pad.rx, c.rx) << c.script;
    }
    std::string printed;
    std::unique_ptr<Shell> shell = start("0: axis sideways 1");
    frame(*shell, &printed);
    EXPECT_NE(printed.find("[script] unknown axis sideways 1\n"), std::string::npos) << printed;
}

TEST_F(HeadlessShell, TracedPadChanges) {
    environment_.set("VESK_TRACE_PAD", "1");
    if (!pad_tuning().trace) {
        // CTest runs every case in a process of its own; a whole run of the
        // program read the switch before this case set it.
        GTEST_SKIP() << "the pad trace switch is read once per process";
    }
    // start and y share one mask, 0x1008. The hold lasts a single present, so the following frames
    // must also trace the release to 0x0.
    std::unique_ptr<Shell> shell = start("0: pad start+y 1");
    std::string printed;
    frame(*shell, &printed);
    frame(*shell, &printed);
    frame(*shell, &printed);
    EXPECT_NE(printed.find("[pad] buttons 0x1008 analog 128,128 right 128,128\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[pad] buttons 0x0 analog 128,128 right 128,128\n"), std::string::npos) << printed;
}

TEST_F(HeadlessShell, ShotsSavesAndQuit) {
    const std::string shots = (folder_ / "shots").string();
    environment_.set("VESK_SCREENSHOT_DIR", shots);
    // Save answers live in a queue outside the shell, so leftovers from another test are drained
    // first.
    while (script::take_save_answer()) {
    }
    // The steps are deliberately out of order: shot 12 is written first but must be captured last.
    // A name with a path separator is refused before the capture function is called, so neither
    // ../x nor a/b appears in captured_.
    std::unique_ptr<Shell> shell =
        start("12: shot;3: shot title;4: shot ../x;4: shot a/b;4: shot fail;6: save newest;7: key A;8: click left 2;"
              "8: key B;9: jump;15: quit");
    std::string printed;
    int frames = 0;
    while (frame(*shell, &printed)) {
        // Stops the loop if quit is never honoured.
        ASSERT_LT(++frames, 100);
    }
    EXPECT_EQ(frames, 14);  // the quit of present 15 ends the run at that pump
    EXPECT_EQ(captured_, (std::vector<std::string>{shots + "/title.bmp", shots + "/fail.bmp", shots + "/frame_12.bmp"}));
    EXPECT_NE(printed.find("[script] cannot capture the frame to " + shots + "/fail.bmp\n"), std::string::npos);
    EXPECT_NE(printed.find("[script] shot ../x: refused"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[script] shot a/b: refused"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[script] unknown action jump\n"), std::string::npos) << printed;
    const std::string window_note = "[script] key steps need a window; the headless shell ignores them\n";
    const size_t first = printed.find(window_note);
    EXPECT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(window_note, first + 1), std::string::npos);  // once per verb
    EXPECT_NE(printed.find("[script] click steps need a window"), std::string::npos);
    EXPECT_EQ(script::take_save_answer(), "newest");
}

TEST_F(HeadlessShell, CaptureWindowIsWrittenAtTheNextPresent) {
    environment_.set("VESK_SCREENSHOT_DIR", std::nullopt);
    std::unique_ptr<Shell> shell = start("0: shot");
    frame(*shell);
    // With no screenshot folder set the path starts at the current one. The unnamed shot takes the
    // number of the present, 1, and not the 0 written in the script.
    EXPECT_EQ(captured_, std::vector<std::string>{"./frame_1.bmp"});
    shell->capture_window("/tmp/window.bmp");
    // The request is only remembered: nothing is captured until the next present.
    EXPECT_EQ(captured_.size(), 1u);
    frame(*shell);  // the script is done: no counting, but the capture is written
    EXPECT_EQ(captured_.back(), "/tmp/window.bmp");

    // Without a capture function every capture fails aloud.
    environment_.set("VESK_INPUT_SCRIPT", std::nullopt);
    std::unique_ptr<Shell> bare = make_shell("headless");
    std::string error;
    ASSERT_TRUE(bare->initialize(ShellConfig{}, error));
    bare->capture_window("x.bmp");
    std::string printed;
    frame(*bare, &printed);
    EXPECT_EQ(printed, "[script] cannot capture the frame to x.bmp\n");
}

TEST_F(HeadlessShell, LiveFileSteps) {
    const std::string live = (folder_ / "live.txt").string();
    environment_.set("VESK_INPUT_LIVE", live);
    std::unique_ptr<Shell> shell = start("");
    std::string printed;
    // Nine presents pass while the live file does not exist yet, which must do no harm.
    for (int i = 0; i < 9; ++i) {
        frame(*shell);
    }
    // The temporary stream closes at the end of this statement, so both lines are on disk before
    // the poll.
    std::ofstream(live, std::ios::binary) << "0: shot now\n2: pad x 1\n";
    frame(*shell, &printed);  // present 10 polls the file and runs the frame-0 step
    EXPECT_EQ(captured_, std::vector<std::string>{"./now.bmp"});
    // Live frames count from the poll: present 10 plus 2 makes the pad step due at present 12, two
    // frames from here.
    frame(*shell);
    frame(*shell);
    EXPECT_EQ(shell->pad().buttons, kPadSquare);
    EXPECT_NE(printed.find("[script] frame 10: shot now\n"), std::string::npos) << printed;
}

TEST_F(HeadlessShell, QuietFramesAllocateNothing) {
    // A step far beyond the loop keeps the script pending, so each present still has to check for
    // due steps.
    std::unique_ptr<Shell> shell = start("1000: quit");
    gpu::PresentedImage image;
    image.kind = gpu::PresentedImageKind::pixels;
    g_allocations = 0;
    g_counting = true;
    // Calls the shell directly instead of through frame(), so that only the shell's own work falls
    // inside the counted stretch.
    for (int i = 0; i < 100; ++i) {
        shell->present(image, 0, std::nullopt);
        shell->pump_events();
        shell->pad();
    }
    // Switched off before the expectation, whose own allocations must not count.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace
}  // namespace kelvane::host
