// The present schedule on scripted microsecond timelines: the lateness
// window, the step search, anchoring, resets and which present `take` hands
// out, at one vblank per guest frame and at two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "gpu/pacing/pacing.h"
#include "gpu/pacing/present_clock.h"
#include "pacing_state.h"

namespace kelvane::gpu::pacing::test {
namespace {

// Drives PresentClock with made-up microsecond times, so no test waits for real time to pass. A
// flip records a guest frame's moment and how late it arrived; that lateness and the step give the
// delay, and next_due and take hand out presents at anchored moments plus the delay. SetUp sets
// the vblank count before the test body creates its clock. frame() is read afresh at each call, so
// it follows a period source set halfway through a test.
class PresentClockTest : public PacingState, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override { use(GetParam()); }
    int64_t frame() const { return game_frame_us(); }
};

INSTANTIATE_TEST_SUITE_P(Vblanks, PresentClockTest, ::testing::Values(1, 2), vblanks_name);

TEST_P(PresentClockTest, ANewClockPresentsOncePerFrameWithADelayOfOneMillisecond) {
    PresentClock clock;
    EXPECT_EQ(clock.per_frame, 1.0);
    EXPECT_EQ(clock.step_us, frame());
    EXPECT_EQ(clock.frame_us, frame());
    EXPECT_EQ(clock.delay_us(), 1000);
    EXPECT_FALSE(clock.next_due().has_value());
    // Without a flip there is no anchor to count presents from, so take gives nothing however late
    // the time is.
    EXPECT_FALSE(clock.take(1'000'000).has_value());
    clock.flip(0, 0);
    // One present per frame: nothing in between to hand out.
    EXPECT_FALSE(clock.next_due().has_value());
    EXPECT_FALSE(clock.take(1'000'000).has_value());
}

TEST_P(PresentClockTest, TheStepIsTheShortestGapBetweenPresentsInsideAFrame) {
    struct Case {
        double per_frame;
        int64_t step_at_one_vblank;  // moments round halves away from zero
        int64_t step_at_two_vblanks;
    };
    // At 1.5 per frame and one vblank, the moments are 0, 11122 and 22244. The third lies 22244 -
    // 16683 = 5561 us into its frame, which is shorter than the spacing of 11122, so 5561 is the
    // step.
    for (const Case& c : {Case{1, 16683, 33366}, Case{2, 8342, 16683}, Case{1.5, 5561, 11122},
                          Case{3, 5561, 11122}, Case{4, 4171, 8342}}) {
        PresentClock clock;
        clock.set_presents_per_frame(c.per_frame);
        const int64_t expected = GetParam() == 1 ? c.step_at_one_vblank : c.step_at_two_vblanks;
        EXPECT_EQ(clock.step_us, expected) << c.per_frame;
        // The delay is the 1000 us lateness sample plus the rest of the frame after one step: for
        // 2 per frame at one vblank, 1000 + 16683 - 8342 = 9341.
        EXPECT_EQ(clock.delay_us(), frame() + 1000 - expected) << c.per_frame;
    }
}

TEST_P(PresentClockTest, TheFirstFlipTakesItsLatenessAsTheDelaySample) {
    PresentClock clock;
    // The second argument is the arrival time. The flip is 5000 us late, and 1000 us is added on
    // top, so the sample is 6000.
    clock.flip(100'000, 105'000);
    EXPECT_EQ(clock.lateness, (std::vector<int64_t>{6000}));
    EXPECT_EQ(clock.delay_sample_us, 6000);
    EXPECT_TRUE(clock.has_flip);
    EXPECT_FALSE(clock.has_two_flips);
    EXPECT_TRUE(clock.anchored);
    EXPECT_EQ(clock.anchor_us, 100'000);
    // A flip ahead of its moment counts as on time; one late by more than a
    // frame counts one frame.
    clock.flip(100'000 + frame(), 90'000);
    EXPECT_EQ(clock.lateness.back(), 1000);
    clock.flip(100'000 + 2 * frame(), 100'000 + 10 * frame());
    EXPECT_EQ(clock.lateness.back(), frame() + 1000);
}

TEST_P(PresentClockTest, AFullWindowGivesItsNinthLargestSampleAndOverwritesTheOldest) {
    PresentClock clock;
    for (int64_t i = 0; i < 60; ++i) {
        // Each flip is 100 us later than the one before, so the samples rise from 1000 to 6900,
        // below the cap of one frame plus 1000.
        clock.flip(i * frame(), i * frame() + i * 100);
        // Fewer than 8 samples give the largest.
        if (i < 7) {
            EXPECT_EQ(clock.delay_sample_us, 1000 + i * 100) << i;
        }
    }
    ASSERT_EQ(clock.lateness.size(), 60u);
    // Sample 59 is the largest, so the ninth largest is sample 59 - 8 = 51.
    EXPECT_EQ(clock.delay_sample_us, 1000 + 51 * 100);
    // The write position is back at the oldest sample, which the next flip replaces.
    EXPECT_EQ(clock.lateness_pos, 0u);
    clock.flip(60 * frame(), 61 * frame());
    EXPECT_EQ(clock.lateness.size(), 60u);
    EXPECT_EQ(clock.lateness[0], frame() + 1000);
    EXPECT_EQ(clock.lateness_pos, 1u);
    // The new sample of one frame plus 1000 is now the largest, and that moves the ninth place up
    // from sample 51 to 52.
    EXPECT_EQ(clock.delay_sample_us, 1000 + 52 * 100);
}

TEST_P(PresentClockTest, AFlipMoreThanTwoMillisecondsOffTheGridReanchors) {
    struct Case {
        int64_t off;
        bool reanchors;
    };
    // An offset of exactly 2000 us either way still counts as on the grid.
    for (const Case& c : {Case{2000, false}, Case{-2000, false}, Case{2100, true}, Case{-2100, true}, Case{0, false}}) {
        PresentClock clock;
        clock.set_presents_per_frame(2);
        clock.flip(0, 0);
        // Taking one present moves next_index to 1; otherwise its return to 0 on a new anchor
        // could not be seen.
        clock.take(clock.next_due().value());
        ASSERT_EQ(clock.next_index, 1);
        // Three frames ahead is well under the gap of ten frames that resets the clock, so a
        // changed anchor comes from the offset alone.
        clock.flip(3 * frame() + c.off, 3 * frame() + c.off);
        EXPECT_EQ(clock.anchor_us, c.reanchors ? 3 * frame() + c.off : 0) << c.off;
        EXPECT_EQ(clock.next_index, c.reanchors ? 0 : 1) << c.off;
    }
}

TEST_P(PresentClockTest, AMomentThatDoesNotAdvanceOrALongGapResetsTheClock) {
    struct Case {
        int64_t second_moment;
        bool resets;
    };
    const int64_t f = frame();
    // A gap of exactly ten frames is still accepted and one microsecond more is not. A repeated
    // moment resets the clock just as a step backwards does.
    for (const Case& c : {Case{f, false}, Case{0, true}, Case{-f, true}, Case{10 * f, false}, Case{10 * f + 1, true}}) {
        PresentClock clock;
        clock.flip(0, 0);
        clock.flip(c.second_moment, c.second_moment);
        // A reset forgets the older flip before the new one is recorded.
        EXPECT_EQ(clock.has_two_flips, !c.resets) << c.second_moment;
        EXPECT_TRUE(clock.has_flip);
        EXPECT_EQ(clock.last_flip_us, c.second_moment);
        EXPECT_EQ(clock.lateness.size(), 2u) << "the window survives resets";
    }
}

TEST_P(PresentClockTest, AChangedFrameLengthResetsAndRecomputesTheStep) {
    PresentClock clock;
    clock.set_presents_per_frame(2);
    clock.flip(0, 0);
    clock.flip(frame(), frame());
    ASSERT_TRUE(clock.has_two_flips);
    set_vblank_period_source([] { return int64_t{20000}; });
    // frame() already returns the new length here, 20000 us per vblank. The flip still moves
    // forward by less than ten frames, so only the changed length can cause the reset.
    clock.flip(2 * frame(), 2 * frame());
    EXPECT_EQ(clock.frame_us, 20000 * GetParam());
    EXPECT_EQ(clock.step_us, 10000 * GetParam());
    EXPECT_FALSE(clock.has_two_flips);
    EXPECT_EQ(clock.anchor_us, 2 * frame());
}

TEST_P(PresentClockTest, BlendFactorsLieBetweenTheTwoNewestFlips) {
    PresentClock clock;
    // With fewer than two flips there is nothing to blend between, and the factor is 1, the newest
    // frame.
    EXPECT_EQ(clock.blend_at(5), 1.0f);
    clock.flip(1000, 1000);
    EXPECT_EQ(clock.blend_at(5), 1.0f);
    clock.flip(1000 + frame(), 1000 + frame());
    EXPECT_NEAR(clock.blend_at(1000 + frame() / 2), 0.5f, 1e-4);
    // Times outside the two flips are clamped to 0 and 1, not extrapolated.
    EXPECT_EQ(clock.blend_at(0), 0.0f);
    EXPECT_EQ(clock.blend_at(1000 + 3 * frame()), 1.0f);
}

TEST_P(PresentClockTest, TakeAtADueTimeHandsOutThatPresentAndSkipsTheOnesBefore) {
    struct Case {
        int64_t early;  // microseconds before the due time of present 3
        int64_t index;
    };
    // At the exact due time present 3 is handed out; one microsecond earlier the newest one due is
    // present 2.
    for (const Case& c : {Case{0, 3}, Case{1, 2}}) {
        PresentClock clock;
        clock.set_presents_per_frame(2);
        clock.flip(0, 0);
        ASSERT_EQ(clock.delay_us(), frame() / 2 + 1000);
        // Each moment is rounded from its index, not summed from rounded steps. At one vblank,
        // present 3 is at 25024.5, rounded to 25025, where three steps of 8342 would give 25026.
        auto moment = [&](int64_t i) { return std::llround(double(i * frame()) / 2); };
        const int64_t due3 = moment(3) + clock.delay_us();
        const std::optional<PresentClock::Present> p = clock.take(due3 - c.early);
        ASSERT_TRUE(p.has_value());
        // Counting starts at present 0, so the number skipped equals the index handed out.
        EXPECT_EQ(p->skipped, c.index);
        EXPECT_EQ(p->moment_us, moment(c.index));
        // Only one flip has been recorded, so the blend factor is 1 even for a moment between
        // frames.
        EXPECT_EQ(p->t, 1.0f);
        EXPECT_EQ(clock.next_index, c.index + 1);
        // Nothing more is due until the next present's time.
        EXPECT_FALSE(clock.take(due3 - c.early).has_value());
        EXPECT_EQ(clock.next_due(), moment(c.index + 1) + clock.delay_us());
    }
}

TEST_P(PresentClockTest, TakeAlwaysGivesTheNewestDuePresentOnAnUnevenGrid) {
    for (double per_frame : {1.5, 2.0, 2.4, 3.0, 4.0 / 3.0}) {
        PresentClock clock;
        clock.set_presents_per_frame(per_frame);
        clock.flip(12345, 12345);
        // The fixed seed gives the same times on each run, so a failure can be repeated.
        std::mt19937_64 random(7);
        int64_t now = 12345;
        for (int step = 0; step < 500; ++step) {
            // Time advances by 0 to 29999 us, so one step can pass several presents or none.
            now += static_cast<int64_t>(random() % 30000);
            // Read before take, which moves next_index past the present it hands out.
            const int64_t before = clock.next_index;
            // Works out the due time separately from the clock's own search, from the anchor and
            // the index, because gaps at rates such as 2.4 do not round to one constant step.
            const auto due = [&](int64_t i) {
                return clock.anchor_us + std::llround(double(clock.frame_us) * double(i) / per_frame) +
                       clock.delay_us();
            };
            const std::optional<PresentClock::Present> p = clock.take(now);
            if (now < due(before)) {
                EXPECT_FALSE(p.has_value());
                continue;
            }
            ASSERT_TRUE(p.has_value());
            const int64_t i = before + p->skipped;
            // Together these two checks pin down the newest due present: it is due by now and the
            // one after it is not.
            EXPECT_LE(due(i), now);
            EXPECT_GT(due(i + 1), now);
            EXPECT_EQ(clock.next_index, i + 1);
        }
    }
}

TEST_P(PresentClockTest, NewPresentsPerFrameReanchorAtTheNewestFlip) {
    PresentClock clock;
    clock.set_presents_per_frame(3);
    EXPECT_FALSE(clock.anchored);
    clock.flip(500, 500);
    // 700 us off the grid is within the 2000 us allowed, so the anchor stays at the first flip.
    clock.flip(500 + frame() + 700, 500 + frame() + 700);
    EXPECT_EQ(clock.anchor_us, 500);
    clock.take(clock.next_due().value());
    ASSERT_EQ(clock.next_index, 1);
    clock.set_presents_per_frame(3);  // unchanged: nothing happens
    EXPECT_EQ(clock.next_index, 1);
    // The moments depend on the presents per frame, so a new value starts the grid again at the
    // newest flip, with index 0.
    clock.set_presents_per_frame(2);
    EXPECT_EQ(clock.anchor_us, 500 + frame() + 700);
    EXPECT_EQ(clock.next_index, 0);
    clock.reset();
    EXPECT_FALSE(clock.anchored || clock.has_flip || clock.has_two_flips);
    // Even at a time far past any due time, a clock that was reset hands out nothing until another
    // flip anchors it.
    EXPECT_FALSE(clock.take(INT64_C(1) << 40).has_value());
}

}  // namespace
}  // namespace kelvane::gpu::pacing::test
