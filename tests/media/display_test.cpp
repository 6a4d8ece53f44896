// The display handlers: the flip's order of work, the frame grid and the
// deadline on an injected clock, the stop reasons, screenshots, the vblank
// waits, the display line and the pacing trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include "media/display.h"
#include "media/handlers.h"
#include "gpu/perf/perf.h"
#include "kernel/perf.h"
#include "media_fixture.h"

namespace media_test {
namespace {

using kelvane::gpu::media::FlipGrid;

// Microseconds from one vblank to the next; the tests derive their clock values and expected
// deadlines from it.
constexpr uint64_t kPeriod = 16683;

TEST(FlipGrid, MovesLateFlipsBackOntoTheGridOfFrames) {
    // One grid takes all steps, so the order of the rows matters. Each time is measured from the
    // last placed time, not the last raw one: 7999 is 1999 after 6000 and lands on 7000. With the
    // length 2000, 15200 is 2500 after 12700 and lands on 14700.
    struct Step {
        uint64_t time;
        uint64_t length;
        uint64_t placed;
    };
    // 1.5 frames after the last flip lands on one frame after it; 3 frames
    // or more stay where they are; a new frame length starts a new grid.
    const Step steps[] = {
        {5000, 1000, 5000}, {6500, 1000, 6000}, {7999, 1000, 7000}, {8000, 1000, 8000},
        {11000, 1000, 11000}, {12700, 2000, 12700}, {15200, 2000, 14700},
    };
    FlipGrid grid;
    for (const Step& step : steps) {
        EXPECT_EQ(grid.place(step.time, step.length), step.placed) << step.time;
    }
}

TEST_F(MediaTest, TheDeadlineComesFromThePacingAnchor) {
    k().pacing_anchored = true;
    k().pacing_fast = false;
    // The host anchor is in nanoseconds and the guest clock in microseconds. Guest time 3000 is
    // 2000 after its anchor, so the deadline is 1,000,000,000 + 2000 * 1000 nanoseconds.
    k().pacing_host_anchor = 1'000'000'000;
    k().pacing_clock_anchor = 1000;
    const auto deadline = kelvane::gpu::media::flip_deadline(k(), 3000);
    // Stops the test here if there is no deadline, since the next check dereferences it.
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(deadline->time_since_epoch(), std::chrono::nanoseconds(1'002'000'000));
    k().pacing_fast = true;
    EXPECT_FALSE(kelvane::gpu::media::flip_deadline(k(), 3000).has_value());
    k().pacing_anchored = false;
    // Fast pacing is switched off again, so the missing anchor is the only reason left for having
    // no deadline.
    k().pacing_fast = false;
    EXPECT_FALSE(kelvane::gpu::media::flip_deadline(k(), 3000).has_value());
}

class Display : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        // Fixes the period so that the arithmetic with kPeriod holds for the kernel too.
        k().vblank_period_us = kPeriod;
    }

    // Tests that change environment switches or the recorder's window do so before calling this,
    // because it registers the media.
    void start(const std::string& backend = "recording", const std::string& shell = "recording") {
        register_media(backend, shell);
        loader = start_loader();
        // Drops what was recorded during start-up, so a test sees only the calls of its own flips.
        record().calls.clear();
    }

    uint32_t display(const std::string& function, std::vector<uint32_t> args = {}) {
        return call("sceDisplay", function, std::move(args));
    }

    // The guest clock `since` microseconds after the last vblank.
    void at(uint64_t since) {
        // The last vblank is put a whole number of periods into the run. The next vblank is not
        // moved, so tests that wait for one set it themselves.
        k().last_vblank_us = 100 * kPeriod;
        k().clock_us = k().last_vblank_us + since;
    }

    int32_t loader = 0;
};

TEST_F(Display, AFlipShowsTheFrameThroughTheBackendAndTheShellInOrder) {
    start();
    k().pacing_anchored = true;
    k().pacing_host_anchor = 5'000'000'000;
    k().pacing_clock_anchor = 0;
    // The flip comes 10 microseconds after the vblank, but its deadline is counted from the
    // vblank: 5,000,000,000 + 1,668,300 * 1000 = 6,668,300,000 nanoseconds.
    at(10);
    // The address is given as an offset into video memory; the recorded calls show it with the
    // base 0x04000000 added.
    EXPECT_EQ(display("sceDisplaySetFrameBuf", {0x00088000, 512, 3, 1}), 0u);
    EXPECT_EQ(record().calls, (std::vector<std::string>{"write_back_frame", "display_image " + std::to_string(0x04088000),
                                                        "present " + std::to_string(0x04088000), "end_frame"}));
    ASSERT_EQ(record().deadlines.size(), 1u);
    ASSERT_TRUE(record().deadlines[0].has_value());
    EXPECT_EQ(record().deadlines[0]->time_since_epoch(),
              std::chrono::nanoseconds(5'000'000'000 + int64_t{100 * kPeriod} * 1000));

    // A frame the processor drew in main memory is uploaded first.
    record().calls.clear();
    // The upload takes its picture size from this mode, while the row length 512 comes from the
    // flip.
    EXPECT_EQ(display("sceDisplaySetMode", {0, 480, 272}), 0u);
    display("sceDisplaySetFrameBuf", {0x08800000, 512, 3, 1});
    EXPECT_EQ(record().calls.front(), "upload_frame " + std::to_string(0x08800000) + " 480x272 512");
    // A 16-bit frame there is not.
    record().calls.clear();
    display("sceDisplaySetFrameBuf", {0x08800000, 512, 1, 1});
    EXPECT_EQ(record().calls.front(), "write_back_frame");
    EXPECT_TRUE(r().stop_reason().empty());
}

TEST_F(Display, EveryFlipClosesAFrameOfThePerformanceCounters) {
    start();
    const kelvane::perf::Counters& counters = kelvane::perf::counters();
    // The counters are read before the flips so that only differences are compared, whatever
    // earlier tests left in them.
    const uint64_t frames = counters.frame_number();
    const uint64_t cursor = counters.history_cursor();
    // A pacing sleep of the kernel's is handed to the frame the flip closes.
    kelvane::perf::add_pacing_time(int64_t{5'000'000});
    for (int i = 0; i < 3; ++i) {
        display("sceDisplaySetFrameBuf", {0, 512, 3, 1});
    }
    // The pending pacing time must be taken over by a flip, not left to be counted again.
    EXPECT_EQ(kelvane::perf::pacing_stall().second_ns, 0);
    EXPECT_EQ(counters.frame_number(), frames + 3);
    // The recording shell shows every picture: three presents in the history.
    EXPECT_EQ(counters.history_cursor(), (cursor + 3) % kelvane::perf::kHistoryLength);
}

TEST_F(Display, AFlipOneAndAHalfFramesLateIsDueOneFrameAfterThePrevious) {
    start();
    k().pacing_anchored = true;
    k().pacing_host_anchor = 0;
    k().pacing_clock_anchor = 0;
    const uint64_t first = 100 * kPeriod;
    // The second flip is 25024 microseconds after the first, one and a half periods, and is pulled
    // back to 16683 after it. The third is then four periods after that placed time, too far to be
    // moved.
    for (const uint64_t vblank : {first, first + kPeriod * 3 / 2, first + kPeriod * 5}) {
        k().last_vblank_us = vblank;
        k().clock_us = vblank + 10;
        display("sceDisplaySetFrameBuf", {0, 512, 3, 1});
    }
    ASSERT_EQ(record().deadlines.size(), 3u);
    // With both anchors at 0 a deadline is simply the guest time turned into nanoseconds.
    const auto due = [](uint64_t guest_us) { return std::chrono::nanoseconds(int64_t(guest_us) * 1000); };
    EXPECT_EQ(record().deadlines[0]->time_since_epoch(), due(first));
    EXPECT_EQ(record().deadlines[1]->time_since_epoch(), due(first + kPeriod));
    // Three frames and more after the grid stay where they are.
    EXPECT_EQ(record().deadlines[2]->time_since_epoch(), due(first + kPeriod * 5));
}

TEST_F(Display, ClosingTheWindowStopsTheRun) {
    record().window = true;
    start();
    display("sceDisplaySetFrameBuf", {0, 512, 3, 1});
    EXPECT_TRUE(r().stop_reason().empty());
    record().open = false;
    // The flip still returns 0; the end of the run is reported only through the stop reason.
    EXPECT_EQ(display("sceDisplaySetFrameBuf", {0, 512, 3, 1}), 0u);
    EXPECT_EQ(r().stop_reason(), "window closed");
}

TEST_F(Display, AShellWithoutAWindowStopsTheRunWhenItsScriptEnds) {
    // The same closed state as in the window test, but without a window, so the stop reason names
    // the input script.
    record().open = false;
    start();
    EXPECT_EQ(display("sceDisplaySetFrameBuf", {0, 512, 3, 1}), 0u);
    EXPECT_EQ(r().stop_reason(), "quit from the input script");
}

TEST_F(Display, ScreenshotsAreTakenEveryNthFrameOfTheBackend) {
    // Both switches are set before the media is registered.
    env.set("VESK_SCREENSHOT_DIR", "/tmp/shots");
    env.set("VESK_SCREENSHOT_EVERY", "2");
    start();
    for (int i = 0; i < 4; ++i) {
        display("sceDisplaySetFrameBuf", {0, 512, 3, 1});
    }
    std::vector<std::string> captures;
    for (const std::string& c : record().calls) {
        // Keeps only entries that begin with this word; the other calls of each flip are of no
        // interest here.
        if (c.rfind("capture_frame", 0) == 0) {
            captures.push_back(c);
        }
    }
    // Frames are counted from 1, so an interval of 2 takes the second and the fourth of the four
    // flips.
    EXPECT_EQ(captures, (std::vector<std::string>{"capture_frame /tmp/shots/frame_2.bmp",
                                                  "capture_frame /tmp/shots/frame_4.bmp"}));
}

TEST_F(Display, WithoutABackendAFlipOnlyClosesAPresentedFrame) {
    // The recording shell has no renderer for the vulkan backend, so no backend runs.
    start("vulkan", "recording");
    EXPECT_EQ(kelvane::gpu::running_backend(), nullptr);
    const kelvane::perf::Counters& counters = kelvane::perf::counters();
    const uint64_t frames = counters.frame_number();
    const uint64_t cursor = counters.history_cursor();
    EXPECT_EQ(display("sceDisplaySetFrameBuf", {0, 512, 3, 1}), 0u);
    EXPECT_TRUE(record().calls.empty());
    EXPECT_EQ(counters.frame_number(), frames + 1);
    EXPECT_EQ(counters.history_cursor(), (cursor + 1) % kelvane::perf::kHistoryLength);
}

// The mode and sizes are stored as given; what uses them bounds them: a
// processor-drawn frame is uploaded only when all its rows lie in guest
// memory.
TEST_F(Display, SetModeStoresWhatTheGameGivesAndTheUploadBoundsIt) {
    start();
    struct Case {
        uint32_t mode;
        uint32_t width;
        uint32_t height;
        uint32_t buffer_width;
        bool uploaded;
    };
    // The height 0x10000000 with 512 pixels of 4 bytes per row makes 2^39 bytes, which would wrap
    // to 0 in 32-bit arithmetic and look as if it fitted. A width of 0 is still uploaded, since it
    // reaches outside no memory.
    for (const Case& c : {Case{0, 720, 480, 768, true}, Case{1, 1, 1, 512, true}, Case{0, 0, 272, 512, true},
                          Case{0, 480, 0x10000000, 512, false}, Case{2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(display("sceDisplaySetMode", {c.mode, c.width, c.height}), 0u);
        const kelvane::gpu::MediaState& state = kelvane::gpu::media_state();
        EXPECT_EQ(state.display_mode, c.mode);
        EXPECT_EQ(state.display_width, c.width);
        EXPECT_EQ(state.display_height, c.height);
        record().calls.clear();
        display("sceDisplaySetFrameBuf", {0x08800000, c.buffer_width, 3, 1});
        // The checks below read the first call, which needs at least one to exist.
        ASSERT_FALSE(record().calls.empty());
        // For a refused upload any other first call will do, so the result of the comparison is
        // checked against the flag.
        EXPECT_EQ(record().calls.front() == "upload_frame " + std::to_string(0x08800000) + " " +
                                                std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                                std::to_string(c.buffer_width),
                  c.uploaded)
            << record().calls.front();
    }
}

// With no other thread to run, the kernel idles the guest clock forward to
// the vblank that ends the wait before the call returns.
TEST_F(Display, VblankWaitsLastTheirCountOfVblanks) {
    start();
    struct Case {
        const char* function;
        std::vector<uint32_t> args;
        uint64_t vblanks;
    };
    // A count of 0 waits for one vblank, just like the functions that take no count.
    const Case cases[] = {
        {"sceDisplayWaitVblankStart", {}, 1},
        {"sceDisplayWaitVblankStartCB", {}, 1},
        {"sceDisplayWaitVblankStartMultiCB", {0}, 1},
        {"sceDisplayWaitVblankStartMultiCB", {3}, 3},
    };
    for (const Case& c : cases) {
        at(kPeriod / 2);
        // at() moves the last vblank only; the next one has to follow it by a period for the waits
        // to end on time.
        k().next_vblank_us = k().last_vblank_us + kPeriod;
        const uint64_t before = k().vblank_count;
        EXPECT_EQ(display(c.function, c.args), 0u) << c.function;
        EXPECT_EQ(k().vblank_count - before, c.vblanks) << c.function;
        // The loader must be running again once the wait is over.
        EXPECT_EQ(k().current_thread, loader);
    }
}

TEST_F(Display, WaitVblankReturnsAtOnceJustAfterAVblank) {
    start();
    // The limit is 14 of 286 lines: 16683 * 14 / 286 is 816 in whole microseconds. At 815 the call
    // returns 1 without waiting; at 816 it waits for the next vblank and returns 0.
    at(kPeriod * 14 / 286 - 1);
    k().next_vblank_us = k().last_vblank_us + kPeriod;
    uint64_t before = k().vblank_count;
    EXPECT_EQ(display("sceDisplayWaitVblank"), 1u);
    EXPECT_EQ(k().vblank_count, before);
    at(kPeriod * 14 / 286);
    EXPECT_EQ(display("sceDisplayWaitVblank"), 0u);
    EXPECT_EQ(k().vblank_count, before + 1);

    env.set("VESK_VBLANK_WAIT_RETURNS", "1");
    // Resets the display state after the switch changes, so that the new setting applies to the
    // next wait.
    kelvane::gpu::media::reset_display_for_tests();
    // Half a period is far beyond the 816 microseconds, so the immediate return comes from the
    // switch.
    at(kPeriod / 2);
    before = k().vblank_count;
    EXPECT_EQ(display("sceDisplayWaitVblank"), 1u);
    EXPECT_EQ(k().vblank_count, before);
}

TEST_F(Display, TheLineAndTheBlankFollowTheGuestClock) {
    start();
    struct Case {
        uint64_t since;
        uint32_t line;
        uint32_t blank;
    };
    const uint64_t line = kPeriod / 286 + 1;  // more than one line's time
    for (const Case& c : {Case{0, 0, 0}, Case{kPeriod * 271 / 286 + line / 2, 271, 0},
                          Case{kPeriod * 272 / 286 + 1, 272, 1}, Case{kPeriod - 1, 285, 1}}) {
        at(c.since);
        EXPECT_EQ(display("sceDisplayGetCurrentHcount"), c.line) << c.since;
        EXPECT_EQ(display("sceDisplayIsVblank"), c.blank) << c.since;
    }
    // The count is wider than the guest's register, which receives only the low 32 bits, here 5.
    k().vblank_count = 0x100000005;
    EXPECT_EQ(display("sceDisplayGetVcount"), 5u);
    display("sceDisplayGetFramePerSec");
    // The rate comes back in a floating-point register, so it is read there; comparing the bits
    // pins the exact float, about 59.94.
    EXPECT_EQ(std::bit_cast<uint32_t>(ctx().fpr[0]), 0x426FC29Fu);
}

TEST_F(Display, TheFrameBufferReadsBackWherePointersAreGiven) {
    start();
    display("sceDisplaySetFrameBuf", {0x04000000, 512, 3, 1});
    // A marker in the word after the two results; the null pointers passed for the other two
    // values must cause no write.
    r().memory.store32(0x08A00008, 0xDEAD);
    EXPECT_EQ(display("sceDisplayGetFrameBuf", {0x08A00000, 0x08A00004, 0, 0}), 0u);
    EXPECT_EQ(r().memory.load32(0x08A00000), 0x04000000u);
    EXPECT_EQ(r().memory.load32(0x08A00004), 512u);
    EXPECT_EQ(r().memory.load32(0x08A00008), 0xDEADu);
}

TEST_F(Display, ThePacingTraceStopsAtItsLimit) {
    // The number is the count of lines the trace may print, not just an on switch.
    env.set("VESK_TRACE_PACING", "2");
    start();
    at(250);
    k().vblank_count = 12;
    testing::internal::CaptureStdout();
    display("sceDisplayGetVcount");
    display("sceDisplaySetFrameBuf", {0, 512, 3, 1});
    display("sceDisplayGetVcount");
    // The trace goes through C stdio, so its buffer is flushed before the captured text is read.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    char expected[160];
    // The clock is 1,668,300 + 250 microseconds, printed as 1668.550 ms, followed by the vblank
    // count and the time since that vblank.
    std::snprintf(expected, sizeof expected, "[pacing] %12.3f ms v%-7llu +%5llu us %-20s %s %lld\n",
                  static_cast<double>(k().clock_us) / 1000.0, 12ull, 250ull, "module_start", "sceDisplayGetVcount",
                  12ll);
    EXPECT_EQ(out.find(expected), 0u) << out;
    // A flip's line ends right after the function name, without the value that the vblank count
    // call prints.
    EXPECT_NE(out.find("sceDisplaySetFrameBuf\n"), std::string::npos) << out;
    // Three calls were made, so the third must have left no line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace media_test
