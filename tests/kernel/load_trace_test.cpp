// The loading watchers. The decision is checked on detector records of the
// test's own; what the process-wide services print is checked in a child
// process, because their switches are read once and their state lasts for
// the process. The child writes its standard output to a file the parent
// reads back, and runs on a host clock of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>
#include <unistd.h>

#include "config/game_profile.h"
#include "config/store.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "kernel_fixture.h"

namespace kelvane::fast_loading {

// Failure messages show the reason's words.
void PrintTo(Reason reason, std::ostream* out) { *out << reason_name(reason); }

}  // namespace kelvane::fast_loading

namespace kernel_test {
namespace {

using kelvane::fast_loading::Detector;
using kelvane::fast_loading::Guards;
using kelvane::fast_loading::Reason;

constexpr int64_t kStart = 1'000'000'000'000;

struct FakeHost {
    static inline int64_t now = kStart;

    static int64_t now_ns() { return now; }
    static void sleep_us(int64_t microseconds) { now += microseconds * 1000; }
    static kelvane::HostTime time() { return kelvane::HostTime{&now_ns, &sleep_us}; }
    static void advance_ms(double milliseconds) { now += static_cast<int64_t>(milliseconds * 1e6); }
};

Guards open_guards() {
    Guards guards;
    guards.enabled = true;
    return guards;
}

TEST(FastLoading, ReasonWords) {
    struct Case {
        unsigned value;
        const char* words;
    };
    const Case cases[] = {{0, "none"},          {1, "off"},     {2, "reads stopped"}, {3, "sound"},
                          {4, "button held"},   {5, "movie"},   {6, "ad hoc"},        {7, "menu"},
                          {8, "the game's profile"}, {9, "?"}, {255, "?"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(kelvane::fast_loading::reason_name(static_cast<Reason>(c.value)), c.words) << c.value;
    }
}

TEST(FastLoading, GuardsForbidInTheirOrder) {
    struct Case {
        Guards guards;
        Reason reason;
    };
    // Each row sets its guard and every guard of lower precedence.
    const Case cases[] = {
        {{false, true, true, true, true, true}, Reason::off},
        {{true, true, true, true, true, true}, Reason::adhoc},
        {{true, true, true, false, true, true}, Reason::movie},
        {{true, true, false, false, true, true}, Reason::menu},
        {{true, true, false, false, false, true}, Reason::game_profile},
        {{true, true, false, false, false, false}, Reason::button_held},
        {{true, false, false, false, false, false}, Reason::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kelvane::fast_loading::reason_name(c.reason));
        Detector detector;
        detector.disc_read(1'000'000);
        detector.update(1'000'000, c.guards);
        EXPECT_EQ(detector.reason, c.reason);
        EXPECT_EQ(detector.active, c.reason == Reason::none);
    }
}

TEST(FastLoading, NeedsARecentReadAndAQuarterSecondOfSilence) {
    constexpr uint64_t kNow = 10'000'000;
    struct Case {
        const char* name;
        bool read;
        uint64_t read_age;
        bool audio;
        uint64_t audio_age;
        Reason reason;
    };
    const Case cases[] = {
        {"no read yet", false, 0, false, 0, Reason::reads_stopped},
        {"read just now", true, 0, false, 0, Reason::none},
        {"read half a second ago", true, 500'000, false, 0, Reason::none},
        {"read a microsecond too long ago", true, 500'001, false, 0, Reason::reads_stopped},
        {"sound a microsecond too recent", true, 0, true, 249'999, Reason::sound},
        {"sound a quarter second ago", true, 0, true, 250'000, Reason::none},
        {"old reads beat recent sound", true, 600'000, true, 0, Reason::reads_stopped},
        // The clock went back behind the last read: the difference wraps.
        {"read in the future", true, ~uint64_t{0}, false, 0, Reason::reads_stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detector detector;
        if (c.read) {
            detector.disc_read(kNow - c.read_age);
        }
        if (c.audio) {
            EXPECT_FALSE(detector.audio(kNow - c.audio_age, 100));
        }
        detector.update(kNow, open_guards());
        EXPECT_EQ(detector.reason, c.reason);
        EXPECT_EQ(detector.active, c.reason == Reason::none);
    }
}

TEST(FastLoading, AudibleBlockEndsThePhaseAndSilentOnesAreDropped) {
    Detector detector;
    EXPECT_FALSE(detector.audio(0, 0)) << "silence outside a phase is mixed";
    EXPECT_FALSE(detector.seen_audio);
    detector.disc_read(100);
    detector.update(200, open_guards());
    ASSERT_TRUE(detector.active);

    EXPECT_TRUE(detector.audio(300, 0));
    EXPECT_TRUE(detector.audio(300, -5));
    EXPECT_TRUE(detector.active);
    EXPECT_FALSE(detector.seen_audio);

    EXPECT_FALSE(detector.audio(400, 1)) << "the audible block itself is mixed";
    EXPECT_FALSE(detector.active);
    EXPECT_EQ(detector.reason, Reason::sound);
    EXPECT_TRUE(detector.seen_audio);
    EXPECT_EQ(detector.last_audio_us, 400u);

    // Reads go on, but the block just heard keeps the phase off.
    detector.disc_read(500);
    detector.update(600, open_guards());
    EXPECT_FALSE(detector.active);
    EXPECT_EQ(detector.reason, Reason::sound);
    detector.update(400 + 250'000, open_guards());
    EXPECT_TRUE(detector.active);
}

// The parent names the file after its process; the re-executed child
// inherits the variable and keeps it.
std::string child_output_path() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kelvane_load_trace_" + std::to_string(getpid()))).string();
    setenv("LOAD_TRACE_TEST_OUTPUT", path.c_str(), 0);
    return std::getenv("LOAD_TRACE_TEST_OUTPUT");
}

void redirect_stdout_to(const std::string& path) {
    if (std::freopen(path.c_str(), "w", stdout) == nullptr) {
        std::_Exit(3);
    }
}

std::vector<std::string> read_lines_and_remove(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    std::filesystem::remove(path);
    return lines;
}

void trace_scenario(bool trace_on, const std::string& output) {
    redirect_stdout_to(output);
    if (trace_on) {
        setenv("VESK_TRACE_LOAD", "1", 1);
    } else {
        unsetenv("VESK_TRACE_LOAD");
    }
    kelvane::kernel().host_time = FakeHost::time();
    FakeHost::now = kStart;
    namespace lt = kelvane::load_trace;

    lt::run_as("main");
    FakeHost::advance_ms(100);
    lt::tick(1'000'000);  // the guest reference
    lt::run_as("loader");
    lt::note_disc_read(4096);
    lt::note_disc_read(4096);
    lt::note_disc_read(1000);
    lt::note_memory_stick_read(2047);
    for (int i = 0; i < 3; ++i) {
        lt::note_flip();
    }
    lt::note_audio_peak(7);
    lt::note_audio_peak(3);
    lt::note_pacing_sleep(12.4);
    FakeHost::advance_ms(60);
    lt::run_as("idle");
    FakeHost::advance_ms(40);
    lt::run_as("io");
    FakeHost::advance_ms(20);
    lt::run_as("sound");
    FakeHost::advance_ms(10);
    lt::run_as("tiny");
    FakeHost::advance_ms(0.5);
    lt::run_as("interrupt");
    FakeHost::advance_ms(7.5);
    lt::run_as("ge");
    FakeHost::advance_ms(11.9);
    lt::tick(1'249'000);  // 249.9 ms since the state was made: not yet
    FakeHost::advance_ms(0.1);
    lt::tick(1'250'000);

    FakeHost::advance_ms(0.4);
    lt::run_as("x");
    FakeHost::advance_ms(250);
    lt::tick(1'400'000);
    std::fflush(stdout);
}

TEST(LoadTrace, PrintsAQuarterSecondReportOnlyWhenSwitchedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool trace_on;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {false, {}},
        {true,
         {
             // Five phases at most, largest first; the second report lists
             // only "x": the 0.4 ms of "ge" falls under a millisecond.
             "[loadtrace] t=0.25s real=250ms emu=250ms flips=3 disc=8KiB/3 ms0=1KiB pace=12ms audio=7/2 | "
             "main=100 loader=60 idle=40 io=20 ge=12",
             "[loadtrace] t=0.50s real=250ms emu=150ms flips=0 disc=0KiB/0 ms0=0KiB pace=0ms audio=0/0 | x=250",
         }},
    };
    const std::string output = child_output_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace_on);
        EXPECT_EXIT(
            {
                trace_scenario(c.trace_on, output);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_lines_and_remove(output), c.lines);
    }
}

// The child's settings come from an empty data folder of its own, and
// rendering counts as on: the tests otherwise run with VESK_NO_RENDER set.
void fast_loading_child_setup(const std::string& output) {
    redirect_stdout_to(output);
    unsetenv("VESK_NO_RENDER");
    const std::filesystem::path data_dir =
        std::filesystem::temp_directory_path() / ("kelvane_load_trace_data_" + std::to_string(getpid()));
    std::filesystem::create_directories(data_dir);
    setenv("VESK_DATA_DIR", data_dir.c_str(), 1);
    kelvane::settings::reset_store_for_tests();
    kelvane::kernel().host_time = FakeHost::time();
    FakeHost::now = kStart;
}

void fast_loading_child_end() {
    std::fflush(stdout);
    std::filesystem::remove_all(std::getenv("VESK_DATA_DIR"));
    std::_Exit(0);
}

void print_state() {
    const Detector& detector = kelvane::fast_loading::detector();
    std::printf("active=%d reason=%s\n", kelvane::fast_loading::active() ? 1 : 0,
                kelvane::fast_loading::reason_name(detector.reason));
}

class FastLoadingRun : public KernelTest {};

TEST_F(FastLoadingRun, PhasesStartAndEndWithTheirLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace fl = kelvane::fast_loading;
    const std::string output = child_output_path();
    EXPECT_EXIT(
        {
            fast_loading_child_setup(output);
            k().clock_us = 16'683;
            fl::update();
            print_state();
            fl::note_disc_read();
            k().clock_us = 33'366;
            fl::update();
            print_state();

            FakeHost::advance_ms(100);
            k().clock_us += 400'000;
            std::printf("drop=%d\n", fl::note_audio(0) ? 1 : 0);
            std::printf("drop=%d\n", fl::note_audio(9) ? 1 : 0);
            fl::note_disc_read();
            fl::update();
            print_state();

            // Guest time slower than real time saves nothing.
            k().clock_us += 250'000;
            fl::note_disc_read();
            fl::update();
            print_state();
            FakeHost::advance_ms(500);
            k().clock_us += 200'000;
            fl::note_disc_read();
            fl::note_buttons(true);
            fl::update();
            print_state();

            fl::note_buttons(false);
            kelvane::settings::current().unthrottled = true;
            fl::update();
            print_state();
            kelvane::settings::current().unthrottled = false;
            kelvane::settings::current().fast_loading = false;
            fl::update();
            print_state();
            kelvane::settings::current().fast_loading = true;
            fl::update();
            print_state();

            kelvane::settings::current().adhoc = true;
            fl::update();
            print_state();
            kelvane::settings::current().adhoc = false;
            kelvane::mutable_game_for_tests().fast_loading_allowed = [] { return false; };
            fl::update();
            print_state();
            kelvane::mutable_game_for_tests().fast_loading_allowed = [] { return true; };
            fl::update();
            print_state();

            // The movie library's answer, handed in from above the kernel.
            fl::set_movie_query([] { return true; });
            fl::update();
            print_state();
            fl::set_movie_query([] { return false; });
            fl::update();
            print_state();

            // The menu over the game, whose answer the menu hands in.
            fl::set_menu_query([] { return true; });
            fl::update();
            print_state();
            fl::set_menu_query([] { return false; });
            fl::update();
            print_state();
            fast_loading_child_end();
        },
        testing::ExitedWithCode(0), "");
    const std::vector<std::string> expected = {
        "active=0 reason=reads stopped",
        "active=1 reason=none",
        "drop=1",
        "[load] fast 400 ms of game time in 100 ms real, 300 ms saved (sound; 0.3 s saved so far)",
        "drop=0",
        "active=0 reason=sound",
        "active=1 reason=none",
        "[load] fast 200 ms of game time in 500 ms real, 0 ms saved (button held; 0.3 s saved so far)",
        "active=0 reason=button held",
        "active=0 reason=off",
        "active=0 reason=off",
        "active=1 reason=none",
        "[load] fast 0 ms of game time in 0 ms real, 0 ms saved (ad hoc; 0.3 s saved so far)",
        "active=0 reason=ad hoc",
        "active=0 reason=the game's profile",
        "active=1 reason=none",
        "[load] fast 0 ms of game time in 0 ms real, 0 ms saved (movie; 0.3 s saved so far)",
        "active=0 reason=movie",
        "active=1 reason=none",
        "[load] fast 0 ms of game time in 0 ms real, 0 ms saved (menu; 0.3 s saved so far)",
        "active=0 reason=menu",
        "active=1 reason=none",
    };
    EXPECT_EQ(read_lines_and_remove(output), expected);
}

// The game reads at every vblank for 1.6 s of guest time and then stops.
TEST_F(FastLoadingRun, PacedGuestTimeRunsSixteenTimesFasterWhileTheDiscIsRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string output = child_output_path();
    EXPECT_EXIT(
        {
            fast_loading_child_setup(output);
            k().pacing = true;
            start_loader();
            bool reading = true;
            k().add_vblank_hook([&reading] {
                if (reading) {
                    kelvane::fast_loading::note_disc_read();
                }
            });
            k().delay_current(call_from(return_of(0)), 1'600'000, 0);
            std::printf("reading host_us=%lld fast=%d\n", static_cast<long long>((FakeHost::now - kStart) / 1000),
                        k().pacing_fast ? 1 : 0);
            reading = false;
            const int64_t stopped = FakeHost::now;
            k().delay_current(call_from(return_of(1)), 1'000'000, 0);
            std::printf("after host_us=%lld fast=%d\n", static_cast<long long>((FakeHost::now - stopped) / 1000),
                        k().pacing_fast ? 1 : 0);
            fast_loading_child_end();
        },
        testing::ExitedWithCode(0), "");
    const std::vector<std::string> lines = read_lines_and_remove(output);
    ASSERT_EQ(lines.size(), 3u);

    long long host_us = 0;
    int fast = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "reading host_us=%lld fast=%d", &host_us, &fast), 2);
    // The first vblank anchors the pacing at normal speed and starts the
    // phase; the rest of the 1.6 s runs at a sixteenth.
    EXPECT_EQ(fast, 1);
    EXPECT_GT(host_us, (1'600'000 - 33'366) / 16 - 1000);
    EXPECT_LT(host_us, (1'600'000 - 16'683) / 16 + 1000);

    double game = 0, real = 0, saved = 0;
    char reason[32] = {};
    ASSERT_EQ(std::sscanf(lines[1].c_str(),
                          "[load] fast %lf ms of game time in %lf ms real, %lf ms saved (%31[^;];", &game, &real,
                          &saved, reason),
              4)
        << lines[1];
    EXPECT_STREQ(reason, "reads stopped");
    EXPECT_GT(game, 2000);
    EXPECT_LT(real, game / 15);
    EXPECT_NEAR(saved, game - real, 1.0);

    // Half a second of guest time after the last read still runs fast; what
    // is left of the second follows real time.
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "after host_us=%lld fast=%d", &host_us, &fast), 2);
    EXPECT_EQ(fast, 0);
    EXPECT_GT(host_us, 500'000 / 16 + 450'000);
    EXPECT_LT(host_us, 500'000 / 16 + 520'000);
}

}  // namespace
}  // namespace kernel_test
