// The virtual clock against a host clock of the test's own: sleeps move the
// fake clock by exactly what was asked, so pacing and the busy clock are
// checked to the microsecond and take no real time.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "config/store.h"
#include "kernel/load_trace.h"
#include "kernel/perf.h"
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::WaitKind;
using kelvane::WaitState;

struct FakeHost {
    static inline int64_t now = 0;
    static inline std::vector<int64_t> sleeps_us;

    static int64_t now_ns() { return now; }
    static void sleep_us(int64_t microseconds) {
        sleeps_us.push_back(microseconds);
        now += microseconds * 1000;
    }
    static kelvane::HostTime time() { return kelvane::HostTime{&now_ns, &sleep_us}; }
};

constexpr int64_t kStart = 1'000'000'000'000;

class HostClockTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The settings come from an empty data folder: every default, no file.
        // One folder per process: CTest runs the cases side by side.
        data_dir = std::filesystem::temp_directory_path() /
                   ("kelvane_pacing_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(data_dir);
        setenv("VESK_DATA_DIR", data_dir.c_str(), 1);
        kelvane::settings::reset_store_for_tests();
        FakeHost::now = kStart;
        FakeHost::sleeps_us.clear();
        k().host_time = FakeHost::time();
        kelvane::fast_loading::set_active_for_tests(false);
    }

    void TearDown() override {
        kelvane::fast_loading::set_active_for_tests(false);
        kelvane::settings::current().unthrottled = false;
        kelvane::settings::reset_store_for_tests();
        unsetenv("VESK_DATA_DIR");
        std::filesystem::remove_all(data_dir);
        KernelTest::TearDown();
    }

    int64_t host_elapsed_us() const { return (FakeHost::now - kStart) / 1000; }

    std::filesystem::path data_dir;
};

class Pacing : public HostClockTest {
protected:
    void SetUp() override {
        HostClockTest::SetUp();
        k().pacing = true;
    }
};

TEST_F(Pacing, IdleJumpsKeepVirtualTimeWithRealTime) {
    const int32_t loader = start_loader();
    const kelvane::perf::PacingStall before = kelvane::perf::pacing_stall();
    k().delay_current(call_from(return_of(0)), 1'000'000, 0);
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(k().clock_us, 1'000'000u);
    // The first paced step, at the first vblank, anchors; from there real
    // time follows the clock to within a millisecond.
    const int64_t paced = 1'000'000 - 16683;
    EXPECT_GT(host_elapsed_us(), paced - 1000);
    EXPECT_LT(host_elapsed_us(), paced + 1000);
    int64_t slept = 0;
    for (const int64_t sleep : FakeHost::sleeps_us) {
        EXPECT_EQ(sleep % 1000, 0) << "sleeps are whole milliseconds";
        slept += sleep;
    }
    EXPECT_EQ(slept, host_elapsed_us());
    const kelvane::perf::PacingStall& after = kelvane::perf::pacing_stall();
    EXPECT_EQ(after.total_ns - before.total_ns, slept * 1000);
    EXPECT_EQ(after.count - before.count, 59u);  // every vblank after the anchor
}

TEST_F(Pacing, SleepsAtMostATenthOfASecondAndLetsALagGo) {
    k().advance_clock(1000);
    EXPECT_TRUE(k().pacing_anchored);
    EXPECT_TRUE(FakeHost::sleeps_us.empty());

    k().advance_clock(501'000);
    EXPECT_EQ(FakeHost::sleeps_us, (std::vector<int64_t>{100'000}));

    // Less than a millisecond ahead: no sleep.
    FakeHost::sleeps_us.clear();
    FakeHost::now += 400'000'000;  // real time has caught up: ahead by 0
    k().advance_clock(501'999);
    EXPECT_TRUE(FakeHost::sleeps_us.empty());

    // More than 100 ms behind: the anchor moves to now, nothing is caught up.
    FakeHost::now += 300'000'000;
    k().advance_clock(502'000);
    EXPECT_TRUE(FakeHost::sleeps_us.empty());
    EXPECT_EQ(k().pacing_clock_anchor, 502'000);
    EXPECT_EQ(k().pacing_host_anchor, FakeHost::now);
    k().advance_clock(504'500);
    EXPECT_EQ(FakeHost::sleeps_us, (std::vector<int64_t>{3000}));
}

TEST_F(Pacing, IdleHookRunsBeforeTheSleepAndIsNotCountedAsStall) {
    k().advance_clock(1000);
    std::vector<int64_t> targets;
    k().set_idle_hook([&](int64_t target) {
        targets.push_back(target);
        FakeHost::now += 30'000'000;  // the shell waits for window events
    });
    const int64_t now = FakeHost::now;
    const int64_t stall_before = kelvane::perf::pacing_stall().total_ns;
    k().advance_clock(51'000);
    EXPECT_EQ(targets, (std::vector<int64_t>{now + 50'000'000}));
    EXPECT_EQ(FakeHost::sleeps_us, (std::vector<int64_t>{20'000}));
    EXPECT_EQ(kelvane::perf::pacing_stall().total_ns - stall_before, 20'000'000);
    EXPECT_EQ(FakeHost::now, now + 50'000'000);
}

TEST_F(Pacing, OffWithoutRenderingOrWhenUnthrottled) {
    struct Case {
        std::optional<bool> pacing;
        bool unthrottled;
    };
    // The tests run with VESK_NO_RENDER set, so the default is off.
    for (const Case& c : {Case{std::nullopt, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.unthrottled);
        SetUp();
        k().pacing = c.pacing;
        kelvane::settings::current().unthrottled = c.unthrottled;
        start_loader();
        k().delay_current(call_from(return_of(0)), 2'000'000, 0);
        EXPECT_EQ(k().clock_us, 2'000'000u);
        EXPECT_FALSE(k().pace_to_real_time());
        EXPECT_FALSE(k().pacing_anchored);
        EXPECT_TRUE(FakeHost::sleeps_us.empty());
        EXPECT_EQ(FakeHost::now, kStart);
    }
}

TEST_F(Pacing, FastLoadingRunsGuestTimeSixteenTimesFaster) {
    kelvane::fast_loading::set_active_for_tests(true);
    k().advance_clock(1);
    EXPECT_TRUE(k().pacing_fast);
    start_loader();
    k().delay_current(call_from(return_of(0)), 1'600'000, 0);
    EXPECT_GT(host_elapsed_us(), 100'000 - 1000);
    EXPECT_LT(host_elapsed_us(), 100'000 + 1000);

    // The end of the phase moves the anchor, so real time does not have to
    // make up for the fast stretch.
    kelvane::fast_loading::set_active_for_tests(false);
    const int64_t now = FakeHost::now;
    k().advance_clock(k().clock_us + 10);
    EXPECT_FALSE(k().pacing_fast);
    EXPECT_EQ(k().pacing_host_anchor, now);
    EXPECT_EQ(k().pacing_clock_anchor, static_cast<int64_t>(k().clock_us));
}

class BusyClock : public HostClockTest {
protected:
    void SetUp() override {
        HostClockTest::SetUp();
        k().busy_clock = true;
    }

    // One cheap HLE call of the current thread, after the given host time.
    void call_after(int64_t host_us) {
        FakeHost::now += host_us * 1000;
        k().finish(call_from(return_of(0)), 0);
    }
};

TEST_F(BusyClock, MovesByTheHostTimeInStepsOfAtMostAQuarterSecond) {
    struct Case {
        int64_t elapsed_us;
        uint64_t clock_us;
        uint64_t vblanks;
    };
    for (const Case& c : {Case{50'000, 0, 0}, Case{99'999, 0, 0}, Case{100'000, 100'000, 5},
                          Case{180'000, 180'000, 10}, Case{400'000, 250'000, 14}}) {
        SCOPED_TRACE(c.elapsed_us);
        SetUp();
        start_loader();
        call_after(0);  // anchors
        call_after(c.elapsed_us);
        EXPECT_EQ(k().clock_us, c.clock_us);
        EXPECT_EQ(k().vblank_count, c.vblanks);
    }
    EXPECT_EQ(k().last_vblank_us, 233'562u);
}

TEST_F(BusyClock, AThreadPollingForASecondSeesItsClockMove) {
    start_loader();
    std::vector<uint64_t> steps;
    uint64_t last = 0;
    for (int64_t spent = 0; spent < 1'000'000; spent += 7000) {
        call_after(7000);
        if (k().clock_us != last) {
            steps.push_back(k().clock_us - last);
            last = k().clock_us;
        }
    }
    EXPECT_GT(k().clock_us, 850'000u);
    EXPECT_LE(k().clock_us, 1'000'000u);
    for (const uint64_t step : steps) {
        EXPECT_GE(step, 100'000u);
        EXPECT_LE(step, 250'000u);
    }
}

TEST_F(BusyClock, AnchorMovesWithEveryBlockAndThreadChange) {
    const int32_t loader = start_loader();
    const int32_t other = spawn("other", 1, 0x20);
    call_after(0);
    // The loader waits a little and resumes: its next call starts afresh.
    k().delay_current(call_from(return_of(0)), 10, 0);
    ASSERT_EQ(k().current_thread, other);
    const uint64_t after_delay = k().clock_us;
    call_after(300'000);  // the other thread's first call: anchors
    EXPECT_EQ(k().clock_us, after_delay);
    EXPECT_EQ(k().busy_thread, other);
    k().delay_current(call_from(return_of(1)), 10, 0);
    ASSERT_EQ(k().current_thread, loader);
    call_after(300'000);
    EXPECT_EQ(k().clock_us, after_delay + 10);
}

// With a coarse clock beside the precise one, the precise clock is read only
// when the coarse one cannot rule a step out; the steps stay where the
// precise clock puts them.
struct CoarseHost {
    static inline int precise_reads = 0;
    static constexpr int64_t kStep = 4'000'000;

    static int64_t precise_ns() {
        ++precise_reads;
        return FakeHost::now;
    }
    // The tick before now, as a kernel's tick-based clock shows it.
    static int64_t coarse_ns() { return FakeHost::now / kStep * kStep; }
};

TEST_F(BusyClock, ACoarseClockSparesThePreciseOneAndKeepsTheSteps) {
    k().host_time.now_ns = &CoarseHost::precise_ns;
    k().host_time.coarse_now_ns = &CoarseHost::coarse_ns;
    k().host_time.coarse_step_ns = CoarseHost::kStep;
    FakeHost::now = kStart + 1'234'567;
    start_loader();
    call_after(0);  // anchors: the one precise reading
    CoarseHost::precise_reads = 0;
    for (int i = 0; i < 88; ++i) {
        call_after(1000);
    }
    EXPECT_EQ(CoarseHost::precise_reads, 0);
    EXPECT_EQ(k().clock_us, 0u);
    // Near the step the precise clock decides, to the microsecond.
    for (int i = 0; i < 11; ++i) {
        call_after(1000);
    }
    EXPECT_GT(CoarseHost::precise_reads, 0);
    EXPECT_EQ(k().clock_us, 0u);
    call_after(1000);
    EXPECT_EQ(k().clock_us, 100'000u);
    CoarseHost::precise_reads = 0;
    call_after(1000);
    EXPECT_EQ(CoarseHost::precise_reads, 0);
}

TEST_F(BusyClock, NothingWhenSwitchedOffOrInsideAnInterrupt) {
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt);
        SetUp();
        k().busy_clock = interrupt;
        start_loader();
        call_after(0);
        k().in_interrupt = interrupt;
        call_after(400'000);
        EXPECT_EQ(k().clock_us, 0u);
    }
}

class HostWaits : public HostClockTest {};

TEST_F(HostWaits, UnpacedHostDrivenWaitsSleepAMillisecondPerPoll) {
    k().pacing = false;
    start_loader();
    int polls = 0;
    k().wait_host(call_from(return_of(0)), std::nullopt,
                  [&](bool) -> std::optional<uint32_t> {
                      return ++polls == 4 ? std::optional<uint32_t>(7) : std::nullopt;
                  },
                  true);
    EXPECT_EQ(ctx().gpr[kV0], 7u);
    EXPECT_EQ(k().clock_us, 2000u);
    EXPECT_EQ(FakeHost::sleeps_us, (std::vector<int64_t>{1000, 1000}));
}

}  // namespace
}  // namespace kernel_test
