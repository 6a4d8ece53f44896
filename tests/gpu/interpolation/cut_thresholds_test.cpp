// The cut thresholds' defaults, and the profile's optional record of them.
#include <gtest/gtest.h>

#include "config/game_profile.h"
#include "gpu/interpolation/cut_thresholds.h"

namespace kelvane::gpu::interpolation::test {
namespace {

TEST(CutThresholds, TheTenDefaults) {
    const CutThresholds t;
    EXPECT_EQ(t.min_matched_fraction, 0.5f);
    EXPECT_EQ(t.turn_limit_degrees, 30.0f);
    EXPECT_EQ(t.move_limit_units, 200.0f);
    EXPECT_EQ(t.continue_factor, 1.5f);
    EXPECT_EQ(t.turn_allowance_degrees, 6.0f);
    EXPECT_EQ(t.move_allowance_units, 60.0f);
    EXPECT_EQ(t.turn_cap_degrees, 75.0f);
    EXPECT_EQ(t.move_cap_units, 800.0f);
    EXPECT_EQ(t.own_motion_limit_units, 120.0f);
    EXPECT_FALSE(t.match_flat_draws);
}

// A profile may point at a record of its own, written as a plain aggregate;
// this game's profile supplies none, so the defaults stay.
TEST(CutThresholds, TheProfileMayPointAtARecordOfItsOwn) {
    static constexpr CutThresholds kLoose{0.25f, 45, 300, 2, 10, 100, 90, 1000, 0, true};
    GameProfile profile;
    profile.cut_thresholds = &kLoose;
    EXPECT_EQ(profile.cut_thresholds->turn_cap_degrees, 90.0f);
    EXPECT_TRUE(profile.cut_thresholds->match_flat_draws);
    EXPECT_EQ(game().cut_thresholds, nullptr);
    EXPECT_EQ(game().frame_vblanks, 1u);
}

}  // namespace
}  // namespace kelvane::gpu::interpolation::test
