// The automatic frame-rate ladder: the rungs a request builds, the costs,
// the behind, late and up rules, the doubling back-off and the cooldown,
// driven by scripted seconds at one vblank per guest frame and at two.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/pacing/pacing.h"
#include "gpu/pacing/rate_governor.h"
#include "pacing_state.h"

namespace kelvane::gpu::pacing::test {
namespace {

// Costs that make the middle rung affordable when the top one is not:
// plain presents dear, blended ones cheap.
Second costs() {
    Second s;
    s.plain_ms = 10;
    s.blended_ms = 1;
    return s;
}

// A second in which the game lacks time for the presents it makes.
Second behind(double speed = 1.0) {
    Second s = costs();
    s.speed = speed;
    s.spare_ms = 0.5;
    s.present_ms = 3;
    s.presents = 60;
    return s;
}

// A second with time to spare and every present on time.
Second spare() {
    Second s = costs();
    s.spare_ms = 20;
    s.present_ms = 1;
    s.presents = 60;
    return s;
}

// A second in which more than a tenth of the due presents were not made.
Second late() {
    Second s = spare();
    s.presents = 50;
    s.dropped = 4;
    s.display_busy = 3;
    return s;
}

class RateGovernorTest : public PacingState, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override { use(GetParam()); }
    // Rung 0 is the guest rate; a request of twice it gives three rungs.
    double g() const { return game_rate(); }
};

INSTANTIATE_TEST_SUITE_P(Vblanks, RateGovernorTest, ::testing::Values(1, 2), vblanks_name);

using RateLadder = PacingState;

TEST_F(RateLadder, RequestsBuildTheRungsBetweenTheGuestRateAndThemselves) {
    struct Case {
        int vblanks;
        double request;
        std::vector<double> ladder;
        double requested;
    };
    const Case cases[] = {
        {2, 60, {30, 45, 60}, 60},
        {2, 144, {30, 45, 60, 90, 120, 144}, 144},
        {2, 20, {30}, 30},
        {2, 30.4, {30}, 30.4},
        {2, 90, {30, 45, 60, 90}, 90},
        {2, 50, {30, 45, 50}, 50},
        // One vblank per guest frame, as this game runs: 60 is a single rung.
        {1, 60, {60}, 60},
        {1, 90, {60, 90}, 90},
        {1, 120, {60, 90, 120}, 120},
        {1, 144, {60, 90, 120, 144}, 144},
        {1, 30, {60}, 60},
    };
    for (const Case& c : cases) {
        use(c.vblanks);
        RateGovernor governor;
        governor.set_requested(c.request);
        EXPECT_EQ(governor.ladder, c.ladder) << c.vblanks << " " << c.request;
        EXPECT_EQ(governor.requested, c.requested);
        EXPECT_EQ(governor.index, c.ladder.size() - 1);
        EXPECT_EQ(governor.rate(), c.ladder.back());
        EXPECT_EQ(governor.blocked, std::vector<int32_t>(c.ladder.size(), 0));
        EXPECT_EQ(governor.backoff, std::vector<int32_t>(c.ladder.size(), 30));
        EXPECT_STREQ(governor.reason, "");
    }
}

TEST_P(RateGovernorTest, ANewGovernorHasOneRungAndNeverSteps) {
    RateGovernor governor;
    EXPECT_EQ(governor.requested, g());
    EXPECT_TRUE(governor.automatic);
    EXPECT_EQ(governor.ladder, std::vector<double>{g()});
    EXPECT_TRUE(governor.blocked.empty() && governor.backoff.empty());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(governor.update(behind()));
        EXPECT_FALSE(governor.update(spare()));
    }
    EXPECT_EQ(governor.rate(), g());
}

TEST_P(RateGovernorTest, PresentingCostsCountPlainAndBlendedPresents) {
    const Second s = costs();
    EXPECT_EQ(RateGovernor::cost_ms(g(), s), 0);
    EXPECT_EQ(RateGovernor::cost_ms(g() / 2, s), 0);
    EXPECT_DOUBLE_EQ(RateGovernor::cost_ms(1.5 * g(), s), 0.5 * 10 + 1 * 1);
    EXPECT_DOUBLE_EQ(RateGovernor::cost_ms(2 * g(), s), 1 * 10 + 1 * 1);
    EXPECT_DOUBLE_EQ(RateGovernor::cost_ms(4 * g() / 3, s), 10.0 / 3 + 1);
}

TEST_P(RateGovernorTest, TheRulesDecideInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<Second> seconds;
        size_t rung;  // from the top rung 2
        const char* reason;
    };
    Second few_late = spare();
    few_late.dropped = 6;  // 6 of 66: not more than a tenth
    Second idle = behind();
    idle.present_ms = 0.4;  // presents are not what the game lacks time for
    Second behind_and_late = behind();
    behind_and_late.dropped = 20;
    const Case cases[] = {
        {"one behind second", {behind()}, 2, ""},
        {"two behind seconds", {behind(), behind()}, 1, "the game had no time to spare"},
        {"two slow seconds", {behind(0.9), behind(0.9)}, 0, "the game fell behind real time"},
        {"behind, then fine, then behind", {behind(), spare(), behind()}, 2, ""},
        {"behind, then late", {behind(), late()}, 2, ""},
        {"cheap presents", {idle, idle}, 2, ""},
        {"one late second", {late()}, 2, ""},
        {"two late seconds", {late(), late()}, 1, "presents were late"},
        {"a tenth late", {few_late, few_late, few_late}, 2, ""},
        {"behind wins over late", {behind_and_late, behind_and_late}, 1, "the game had no time to spare"},
    };
    for (const Case& c : cases) {
        RateGovernor governor;
        governor.set_requested(2 * g());
        bool changed = false;
        for (const Second& s : c.seconds) {
            changed = governor.update(s);
        }
        EXPECT_EQ(governor.index, c.rung) << c.name;
        EXPECT_EQ(changed, c.rung != 2) << c.name;
        EXPECT_STREQ(governor.reason, c.reason) << c.name;
    }
}

TEST_P(RateGovernorTest, NoStepUpBelowFullSpeedOrWithoutASpeed) {
    RateGovernor governor;
    governor.set_requested(2 * g());
    governor.update(late());
    ASSERT_TRUE(governor.update(late()));
    Second nan_speed = spare();
    nan_speed.speed = std::nan("");
    Second slow = spare();
    slow.speed = 0.985;
    for (const Second& s : {nan_speed, slow}) {
        for (int second = 0; second < 40; ++second) {
            EXPECT_FALSE(governor.update(s));
            EXPECT_EQ(governor.spare_seconds, 0);
        }
    }
    EXPECT_FALSE(governor.update(spare()));
    EXPECT_FALSE(governor.update(spare()));
    EXPECT_TRUE(governor.update(spare()));
    EXPECT_EQ(governor.index, 2u);
}

TEST_P(RateGovernorTest, LateSecondsAtTheBottomRungAreNotCounted) {
    RateGovernor governor;
    governor.set_requested(2 * g());
    governor.update(behind(0.9));
    ASSERT_TRUE(governor.update(behind(0.9)));
    ASSERT_EQ(governor.index, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(governor.update(late()));
        EXPECT_EQ(governor.late_seconds, 0);
    }
}

TEST_P(RateGovernorTest, EachStepDownFromARungDoublesItsBlockUpToFiveMinutes) {
    RateGovernor governor;
    governor.set_requested(2 * g());
    std::vector<int32_t> blocks;
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(governor.index, 2u);
        governor.update(late());
        ASSERT_TRUE(governor.update(late()));
        ASSERT_EQ(governor.index, 1u);
        blocks.push_back(governor.blocked[2]);
        EXPECT_EQ(governor.cooldown, 10);
        // Back up once block and cooldown have run out.
        int seconds = 0;
        while (!governor.update(spare())) {
            ASSERT_LT(++seconds, 400);
        }
    }
    EXPECT_EQ(blocks, (std::vector<int32_t>{30, 60, 120, 240, 300, 300}));
    governor.set_requested(2 * g());
    EXPECT_EQ(governor.backoff, std::vector<int32_t>(3, 30));
}

TEST_P(RateGovernorTest, WithAutomaticSteppingOffBlocksStillCountDownButTheRungStays) {
    RateGovernor governor;
    governor.set_requested(2 * g());
    governor.update(late());
    ASSERT_TRUE(governor.update(late()));
    ASSERT_EQ(governor.blocked[2], 30);
    governor.automatic = false;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(governor.update(i % 2 == 0 ? behind(0.5) : spare()));
    }
    EXPECT_EQ(governor.index, 1u);
    EXPECT_EQ(governor.blocked[2], 25);
    EXPECT_EQ(governor.cooldown, 5);
    // Switching it back on starts again from the top, nothing blocked.
    governor.set_automatic(false);
    EXPECT_EQ(governor.index, 1u);
    governor.set_automatic(true);
    EXPECT_EQ(governor.index, 2u);
    EXPECT_EQ(governor.blocked, std::vector<int32_t>(3, 0));
    EXPECT_EQ(governor.cooldown, 0);
}

// A minute of play: the game falls behind at once, the governor steps down
// on the second such second, refuses the rung it left while that rung is
// blocked, and climbs back on the third spare second once both the cooldown
// and the block have run out.
TEST_P(RateGovernorTest, AScriptedMinuteStepsDownRefusesTheBlockedRungAndClimbsBack) {
    RateGovernor governor;
    governor.set_requested(2 * g());
    std::vector<int> changes;
    std::vector<size_t> rungs;
    for (int second = 1; second <= 60; ++second) {
        const Second s = second <= 2 ? behind() : spare();
        if (governor.update(s)) {
            changes.push_back(second);
        }
        rungs.push_back(governor.index);
        if (second == 2) {
            EXPECT_STREQ(governor.reason, "the game had no time to spare");
            EXPECT_EQ(governor.blocked[2], 30);
            EXPECT_EQ(governor.cooldown, 10);
        }
        if (second > 12 && second < 32) {
            // The cooldown is over, the time would allow rung 2, but it is
            // still blocked.
            EXPECT_EQ(governor.cooldown, 0) << second;
            EXPECT_GT(governor.blocked[2], 0) << second;
            EXPECT_EQ(governor.spare_seconds, 0) << second;
        }
    }
    EXPECT_EQ(changes, (std::vector<int>{2, 34}));
    EXPECT_STREQ(governor.reason, "there was time to spare");
    EXPECT_EQ(rungs[0], 2u);
    EXPECT_EQ(rungs[1], 1u);
    EXPECT_EQ(rungs[32], 1u);
    EXPECT_EQ(rungs[33], 2u);
    EXPECT_EQ(rungs.back(), 2u);
    EXPECT_DOUBLE_EQ(governor.rate(), 2 * g());
}

TEST_P(RateGovernorTest, AStepUpClimbsAsFarAsTheSpareTimeReaches) {
    struct Case {
        double spare_ms;
        size_t rung;
    };
    // From rung 0 (cost 0): rung 1 costs 6, rung 2 costs 11, each plus 3.
    for (const Case& c : {Case{20, 2}, Case{14, 2}, Case{13.9, 1}, Case{9, 1}}) {
        RateGovernor governor;
        governor.set_requested(2 * g());
        governor.update(behind(0.9));
        ASSERT_TRUE(governor.update(behind(0.9)));
        ASSERT_EQ(governor.index, 0u);
        // Wait out the block at a speed too low for stepping up.
        Second slow = spare();
        slow.speed = 0.98;
        for (int second = 0; second < 30; ++second) {
            ASSERT_FALSE(governor.update(slow));
        }
        ASSERT_EQ(governor.blocked[2], 0);
        Second some = spare();
        some.spare_ms = c.spare_ms;
        EXPECT_FALSE(governor.update(some));
        EXPECT_FALSE(governor.update(some));
        EXPECT_TRUE(governor.update(some)) << c.spare_ms;
        EXPECT_EQ(governor.index, c.rung) << c.spare_ms;
    }
}

}  // namespace
}  // namespace kelvane::gpu::pacing::test
