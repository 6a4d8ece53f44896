// The game's own frame rate from the vblank period and the profile's
// vblanks per frame.
#include "gpu/media/pacing.h"

#include <gtest/gtest.h>

#include "config/game_profile.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

TEST(Pacing, TheGameRateFollowsTheVblankPeriodAndTheVblanksPerFrame) {
    // The kernel and the profile are shared by the whole process, so both values are saved here
    // and put back after the loop.
    const uint64_t period = kelvane::kernel().vblank_period_us;
    const uint32_t vblanks = kelvane::game().frame_vblanks;
    struct Case {
        uint64_t period_us;
        uint32_t vblanks;
        double rate;
    };
    // The rate is 1000980 / period / vblanks: 16683 gives 60, and 30 at two vblanks per frame. A
    // zero in either place counts as one, so nothing divides by zero.
    const Case cases[] = {{kelvane::kDefaultVblankPeriodUs, 1, 1000980.0 / 16683},
                          {kelvane::kDefaultVblankPeriodUs, 2, 1000980.0 / 16683 / 2},
                          {kelvane::kDefaultVblankPeriodUs, 0, 1000980.0 / 16683},
                          {8341, 1, 1000980.0 / 8341},
                          {0, 1, 1000980.0}};
    for (const Case& c : cases) {
        kelvane::kernel().vblank_period_us = c.period_us;
        kelvane::mutable_game_for_tests().frame_vblanks = c.vblanks;
        EXPECT_DOUBLE_EQ(kelvane::gpu::pacing::game_rate(), c.rate) << c.period_us << " " << c.vblanks;
    }
    kelvane::kernel().vblank_period_us = period;
    kelvane::mutable_game_for_tests().frame_vblanks = vblanks;
    // This runs on the restored values, so it checks the rate the program starts with.
    EXPECT_NEAR(kelvane::gpu::pacing::game_rate(), 60.0, 0.01);
}

}  // namespace
