// The performance counters against a clock and a line sink of the test's
// own: the report texts, the slow-frame and stall lines, the alternate-path
// phases, the present history and a measurement restart.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/perf/perf.h"

namespace {

using namespace std::chrono_literals;
using kelvane::perf::Counters;
using kelvane::perf::NewPath;
using kelvane::perf::Options;
using kelvane::perf::ReportSwitches;
using kelvane::perf::Stall;

// Counters takes its clock as a plain function, so the time sits in a static that read() returns
// in nanoseconds. It moves only when a test adds to it, which makes the expected durations exact.
struct FakeClock {
    static inline int64_t now = 0;
    static int64_t read() { return now; }
};

// The braces fill log first, then overlay. These are functions because Counters takes a source of
// options to call, not the options themselves.
Options log_only() { return {true, false}; }
Options overlay_only() { return {false, true}; }

class PerfCountersTest : public ::testing::Test {
protected:
    // The clock is static and keeps its value from one test to the next, so it is put back to 5 s
    // before each test of the fixture.
    void SetUp() override { FakeClock::now = 5'000'000'000; }

    // The counters start timing from the clock as it stands at this call, so the first whole
    // second runs from here. The sink captures the fixture and appends to its lines, so the
    // returned counters must not outlive the test.
    Counters make(const ReportSwitches& switches = {}, Counters::OptionsSource options = &log_only) {
        return Counters(switches, &FakeClock::read, options, [this](const std::string& line) { lines.push_back(line); });
    }

    // One second of 50 frames of 20 ms, each rendering 10 ms with a 4 ms
    // fence wait, three draws and one list; the guest clock moves 20 ms a frame.
    void run_second(Counters& c, const std::function<void(Counters&)>& each_frame = {}) {
        // The 50 steps of 20 ms add up to exactly 1 s, so for counters made just before, the last
        // end_frame closes the second. The clock has to move before end_frame, which takes the
        // frame's length from it.
        for (int i = 0; i < 50; ++i) {
            FakeClock::now += 20'000'000;
            c.add_render_time(10ms);
            c.add_wait_time(4ms, Stall::fence);
            c.count_display_list();
            for (int d = 0; d < 3; ++d) {
                c.count_draw();
            }
            if (each_frame) {
                each_frame(c);
            }
            // The first frame of fresh counters only sets the starting point of the guest clock.
            // The other 49 frames give 980 ms of guest time in 1000 ms of real time, hence the 98%
            // in the expected line.
            guest_us += 20'000;
            c.end_frame(guest_us, true);
        }
    }

    std::vector<std::string> lines;
    uint64_t guest_us = 0;
};

// The 10 ms of render time contain the 4 ms fence wait, so render prints 6.0 and the guest gets
// the remaining 20 - 6 - 4 = 10.0. The game rate is 50 frames over 0.98 s of guest time: 51.0.
constexpr const char* kLineHead =
    "[perf] fps 50.0 game 51.0 speed 98% | frame avg 20.0 max 20.0 ms | guest 10.0 render 6.0 wait 4.0 ms | "
    "lists 50/s draws 3/0 | FIFO 640x480";

TEST_F(PerfCountersTest, PerSecondLineTexts) {
    struct Case {
        const char* name;
        std::function<void(Counters&)> setup;
        std::function<void(Counters&)> each_frame;
        std::string tail;
    };
    // Counts are averaged over the frames: two passes with one cleared print as 2.0 (1.0 cleared).
    // Byte counts become MiB, 3 << 20 being 3.0 and 1 << 19 being 0.5. GPU time added after
    // set_gpu_time_unavailable still prints n/a, and 60 against a request of 60.4 counts as
    // reached.
    const std::vector<Case> cases = {
        {"plain", {}, {}, " | gpu n/a"},
        {"refresh", [](Counters& c) { c.set_display_info("FIFO", 640, 480, 59.94f); }, {}, " 60Hz | gpu n/a"},
        {"gpu time", {}, [](Counters& c) { c.add_gpu_time(2.5); }, " | gpu 2.5 max 2.5 ms"},
        {"gpu unavailable", [](Counters& c) { c.set_gpu_time_unavailable(); }, [](Counters& c) { c.add_gpu_time(2); },
         " | gpu n/a"},
        {"interpolation below the request", [](Counters& c) { c.set_frame_rate_info(45, 60); }, {},
         " | gpu n/a | interpolation 45 of 60"},
        {"interpolation at the request", [](Counters& c) { c.set_frame_rate_info(60, 60.4); }, {},
         " | gpu n/a | interpolation 60"},
        {"buffer space", [](Counters& c) { c.note_frame_space(3u << 20, 1u << 19); }, {},
         " | gpu n/a | space vertex 3.0 index 0.5 MiB"},
        {"passes", {},
         [](Counters& c) {
             c.count_render_pass();
             c.count_render_pass();
             c.count_cleared_pass();
             c.count_target_copy();
         },
         " | gpu n/a | passes 2.0 (1.0 cleared) copies 1.0"},
        {"overlay", {}, [](Counters& c) { c.add_overlay_time(250us); }, " | gpu n/a | overlay 0.25 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        guest_us = 0;
        Counters counters = make();
        // A refresh rate of 0 leaves the Hz text out of the line. The case's setup runs after this
        // call, so that the refresh case can replace it with 59.94, which prints as 60Hz.
        counters.set_display_info("FIFO", 640, 480, 0);
        if (c.setup) {
            c.setup(counters);
        }
        run_second(counters, c.each_frame);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], kLineHead + c.tail);
        EXPECT_TRUE(counters.last_second().valid);
    }
}

TEST_F(PerfCountersTest, SecondWaitsForAWholeSecondOfRealTime) {
    Counters counters = make();
    // One nanosecond short of a second prints nothing and leaves last_second() invalid. The single
    // nanosecond added below completes the second, so the limit itself already counts.
    FakeClock::now += 999'999'999;
    counters.end_frame(1000, true);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(counters.last_second().valid);
    FakeClock::now += 1;
    counters.end_frame(2000, true);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(counters.last_second().seconds, 1u);
}

// With the log off, the same second still fills the summary behind last_second(). Speed is a
// fraction there, 0.98 and not 98, and the display name is "none" because set_display_info was not
// called.
TEST_F(PerfCountersTest, OverlayModeMeasuresWithoutPrinting) {
    Counters counters = make({}, &overlay_only);
    run_second(counters);
    EXPECT_TRUE(lines.empty());
    const kelvane::perf::Summary& m = counters.last_second();
    ASSERT_TRUE(m.valid);
    EXPECT_DOUBLE_EQ(m.fps, 50);
    EXPECT_DOUBLE_EQ(m.draws_per_frame, 3);
    EXPECT_DOUBLE_EQ(m.render, 6);
    EXPECT_DOUBLE_EQ(m.wait, 4);
    EXPECT_NEAR(m.guest, 10, 1e-9);
    EXPECT_NEAR(m.speed, 0.98, 1e-12);
    EXPECT_EQ(m.display_name, "none");
}

TEST(PerfOptions, FromThePerformanceSetting) {
    struct Case {
        uint32_t value;
        bool log;
        bool overlay;
    };
    // 1 is the overlay alone, 3 the log alone and 2 both. The value 4, past the known ones, turns
    // both off just as 0 does.
    for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, true}, Case{3, true, false},
                          Case{4, false, false}}) {
        const Options o = kelvane::perf::options_for(c.value);
        EXPECT_EQ(o.log, c.log) << c.value;
        EXPECT_EQ(o.overlay, c.overlay) << c.value;
    }
}

TEST_F(PerfCountersTest, SlowFrameLines) {
    struct Case {
        const char* name;
        const char* stalls_ms;
        int64_t frame_ns;
        std::function<void(Counters&)> work;
        std::string expected;  // empty: no line
    };
    // A frame must be longer than the threshold: 45 ms exceeds the default of 40, 40 itself does
    // not, and the text "0" leaves the default in force. In the last case the guest gets 60 - 20 -
    // 10 = 30 ms. The 6 ms of acquire move from render to wait, giving render 14 and wait 6 + 10 =
    // 16. The 3 ms pipeline stall is listed but changes neither sum.
    const std::vector<Case> cases = {
        {"45 ms without stalls", nullptr, 45'000'000, {},
         "[slow-frame] 1 45.0 ms | guest 45.0 render 0.0 wait 0.0 ms | gpu(prev) n/a | none"},
        {"40 ms is not slow", nullptr, 40'000'000, {}, ""},
        {"a zero threshold keeps 40", "0", 40'000'000, {}, ""},
        {"a threshold of 50", "50", 45'000'000, {}, ""},
        {"waits, pacing and GPU time", nullptr, 60'000'000,
         [](Counters& c) {
             c.add_render_time(20ms);
             c.add_wait_time(5ms, Stall::acquire);
             c.add_wait_time(1ms, Stall::acquire);
             c.add_pacing_time(10ms);
             c.note_stall(Stall::pipeline, 3ms);
             c.add_gpu_time(2.5);
         },
         "[slow-frame] 1 60.0 ms | guest 30.0 render 14.0 wait 16.0 ms | gpu(prev) 2.5 ms | acquire 6.00 x2 "
         "pacing 10.00 x1 pipeline 3.00 x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        Counters counters = make(kelvane::perf::report_switches_from("", c.stalls_ms, nullptr, false));
        if (c.work) {
            c.work(counters);
        }
        // One end_frame is enough here, since a slow-frame line is written for the frame itself
        // and does not wait for the second to end.
        FakeClock::now += c.frame_ns;
        counters.end_frame(0, false);
        if (c.expected.empty()) {
            // The streamed lines.front() is evaluated only when the check fails, so it is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.expected);
        }
    }
}

TEST_F(PerfCountersTest, StallLineOfTheSecond) {
    // The stall report prints although the options have the log off. The threshold of 1000 ms is
    // far above the 20 ms frames, so no slow-frame line joins it.
    Counters counters = make(kelvane::perf::report_switches_from("1", "1000", nullptr, false), &overlay_only);
    run_second(counters);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[stalls] ms per frame over 50 frames: fence 4.00 max 4.00 x50");
}

TEST_F(PerfCountersTest, RenderSplitLineAfterItsCalibrationSecond) {
    using kelvane::perf::Split;
    Counters counters = make(kelvane::perf::report_switches_from(nullptr, nullptr, nullptr, true), &overlay_only);
    // The first second yields no split line even with the switch on; the report starts with the
    // second one.
    run_second(counters);
    EXPECT_TRUE(lines.empty());
    // Parse and host are not added but derived: parse is 5.00 - 1.00 - 3.00 = 1.00, and host is
    // the draw time less its named parts, 3.00 - 0.50 - 1.00 - 0.25 = 1.25. Present prints 1.50 of
    // the 2.00 added, the 0.50 of replay being shown on its own.
    const std::pair<Split, int64_t> per_frame[] = {
        {Split::lists, 5'000'000}, {Split::decode, 1'000'000}, {Split::draw, 3'000'000},
        {Split::texture, 500'000},         {Split::record, 1'000'000},        {Split::summary, 250'000},
        {Split::replay, 500'000},          {Split::present, 2'000'000},       {Split::writeback, 750'000},
    };
    run_second(counters, [&](Counters&) {
        for (const auto& [split, ns] : per_frame) {
            kelvane::perf::add_split(split, ns);
        }
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[render-split] ms per game frame: lists 5.00 = parse 1.00 + decode 1.00 + draw 3.00 (host 1.25, "
              "texture 0.50, record 1.00, summary 0.25) | interp 0.00 replay 0.50 present 1.50 writeback 0.75");
}

// Ten buckets, named by an 8-bit value; time for a value past them goes
// nowhere.
TEST(PerfSplit, TenBucketsOfEightBitNames) {
    using kelvane::perf::Split;
    static_assert(sizeof(Split) == 1);
    static_assert(kelvane::perf::kSplitBuckets == 10);
    // The totals belong to no Counters object and other tests add to them as well, so the check is
    // on the growth by 7 and not on an absolute value.
    const uint64_t writeback = kelvane::perf::split_total(Split::writeback);
    kelvane::perf::add_split(Split::writeback, 7);
    EXPECT_EQ(kelvane::perf::split_total(Split::writeback), writeback + 7);
    kelvane::perf::add_split(static_cast<Split>(10), 5);
    EXPECT_EQ(kelvane::perf::split_total(static_cast<Split>(10)), 0u);
}

TEST(PerfAlternate, NamesBetweenCommas) {
    struct Case {
        const char* value;
        uint32_t mask;
    };
    // A name must match whole and exactly: " decode" and "Merge" select nothing, and "gpudecode"
    // sets only its own bit, not that of decode. An empty name between two commas is passed over,
    // and an unset value acts like an empty one.
    for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"decode,store", (1u << 5) | (1u << 4)},
                          Case{"gpudecode", 1u << 9}, Case{" decode", 0}, Case{"merge,,lookup", (1u << 3) | (1u << 1)},
                          Case{"texturedecode,direct", (1u << 10) | 1u}, Case{"Merge", 0}}) {
        EXPECT_EQ(kelvane::perf::alternate_mask(c.value), c.mask) << (c.value != nullptr ? c.value : "(unset)");
    }
}

// hear_phase is a free function without a context argument, so its record is a global that the
// test clears first.
std::vector<bool> phases_heard;
void hear_phase(bool off) { phases_heard.push_back(off); }

TEST_F(PerfCountersTest, AlternatePathsFlipEverySecond) {
    phases_heard.clear();
    Counters counters(kelvane::perf::report_switches_from(nullptr, nullptr, "merge", false), &FakeClock::read,
                      &log_only, [this](const std::string& line) { lines.push_back(line); }, &hear_phase);
    std::vector<bool> merge_off;
    std::vector<bool> lookup_off;
    // The state is read before each second runs. The named path starts switched on and flips at
    // each report, while lookup, which is not named, stays on throughout.
    for (int second = 0; second < 3; ++second) {
        merge_off.push_back(counters.alternate_off(NewPath::merge));
        lookup_off.push_back(counters.alternate_off(NewPath::lookup));
        run_second(counters);
    }
    EXPECT_EQ(merge_off, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(lookup_off, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(phases_heard, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(lines.size(), 3u);
    // The suffix tells the phase of the second just measured, whereas the callback announces the
    // coming one: the first line says on while the first call passes off = true. The lengths 9 and
    // 10 are those of the two suffixes.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), " | alt on");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 10), " | alt off");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 9), " | alt on");
}

TEST(PerfAlternate, UnsetNeverSwitchesOff) {
    // The test program runs without VESK_PERF_ALTERNATE.
    for (uint32_t path = 0; path < kelvane::perf::kNewPaths; ++path) {
        EXPECT_FALSE(kelvane::perf::alternate_off(static_cast<NewPath>(path)));
    }
}

TEST(PerfStalls, Names) {
    EXPECT_STREQ(kelvane::perf::stall_name(Stall::fence), "fence");
    EXPECT_STREQ(kelvane::perf::stall_name(Stall::idle), "idle");
    EXPECT_STREQ(kelvane::perf::stall_name(Stall::decode), "decode");
    EXPECT_STREQ(kelvane::perf::stall_name(static_cast<Stall>(13)), "?");
}

TEST_F(PerfCountersTest, HistoryIsARingOfPresentIntervals) {
    Counters counters = make({}, &overlay_only);
    // Present number i comes i ms after the one before, so a slot's value tells which present
    // filled it. The ring has 192 slots: present 193 wraps round and replaces the 1 in slot 0,
    // slot 1 still holds 2, and the cursor stands at 193 - 192 = 1.
    for (int i = 1; i <= 193; ++i) {
        FakeClock::now += 1'000'000 * int64_t(i);
        counters.count_present();
    }
    EXPECT_EQ(counters.history_cursor(), 1u);
    EXPECT_FLOAT_EQ(counters.frame_history()[0], 193.0f);
    EXPECT_FLOAT_EQ(counters.frame_history()[1], 2.0f);
    EXPECT_FLOAT_EQ(counters.frame_history()[191], 192.0f);
}

TEST_F(PerfCountersTest, RestartTakesTheGuestClockAfresh) {
    Counters counters = make({}, &overlay_only);
    FakeClock::now += 300'000'000;
    counters.end_frame(1'000'000, true);
    // A pause in a menu: ten seconds of real and guest time count nowhere.
    FakeClock::now += 10'000'000'000;
    counters.restart_measurement();
    EXPECT_FALSE(counters.last_second().valid);
    // The guest clock jumps from 1 s to 20 s across the restart. Had the old starting point been
    // kept, those 19 s would swell the speed, and the pause would show as the longest frame. A
    // maximum of 20 ms and a speed of 0.98 show that neither is counted.
    guest_us = 20'000'000;
    run_second(counters);
    const kelvane::perf::Summary& m = counters.last_second();
    ASSERT_TRUE(m.valid);
    // Guest time from the first frame after the restart: 49 frames of 20 ms.
    EXPECT_NEAR(m.speed, 0.98, 1e-12);
    EXPECT_NEAR(m.game, 50 * 1000.0 / 980, 1e-9);
    EXPECT_DOUBLE_EQ(m.frame_max, 20);
}

}  // namespace
