// The guest frame rate and the presents that fall on one guest frame, at
// one vblank per guest frame (this game) and at two.
#include <gtest/gtest.h>

#include <cstdint>

#include "gpu/pacing/pacing.h"
#include "pacing_state.h"

namespace kelvane::gpu::pacing::test {
namespace {

using GameRate = PacingState;

// Checks how the vblank count and the vblank period set the guest frame's length and rate, and how
// a present rate divides over guest frames. The settings are process-wide, so the fixture puts
// them back after each test, and use() clears the period source before it sets a count.
TEST_F(GameRate, VblanksPerFrameAreClampedToOneToFour) {
    struct Case {
        int n;
        int stored;
    };
    for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{7, 4}}) {
        set_game_frame_vblanks(c.n);
        EXPECT_EQ(game_frame_vblanks(), c.stored) << c.n;
    }
}

TEST_F(GameRate, FrameLengthAndRateFollowTheVblanksWithoutASource) {
    struct Case {
        int vblanks;
        int64_t frame_us;
        double rate;
    };
    // Without a source a vblank lasts 16683 us, so two make 33366 us and a rate of 60 / 2 = 30.
    for (const Case& c : {Case{1, 16683, 60}, Case{2, 33366, 30}, Case{4, 66732, 15}}) {
        use(c.vblanks);
        EXPECT_EQ(game_frame_us(), c.frame_us) << c.vblanks;
        EXPECT_DOUBLE_EQ(game_rate(), c.rate) << c.vblanks;
    }
}

TEST_F(GameRate, ThePeriodSourceSetsTheRateUnlessItGivesLessThanOne) {
    struct Case {
        int64_t period;
        int64_t used;
    };
    for (int vblanks : {1, 2}) {
        // A period of 1 is the smallest one accepted; 0 and -5 fall back to 16683.
        for (const Case& c : {Case{20000, 20000}, Case{16683, 16683}, Case{1, 1}, Case{0, 16683}, Case{-5, 16683}}) {
            use(vblanks);
            // This has to come after use(), which removes the source.
            set_vblank_period_source([p = c.period] { return p; });
            EXPECT_EQ(vblank_period_us(), c.used) << c.period;
            EXPECT_EQ(game_frame_us(), c.used * vblanks) << c.period;
            // 1000980 is 60 * 16683, so the default period gives exactly 60. A period of 20000
            // gives about 50.05 at one vblank.
            EXPECT_DOUBLE_EQ(game_rate(), 1000980.0 / double(c.used) / vblanks) << c.period;
        }
    }
}

TEST_F(GameRate, PresentsPerFrameSnapToWholeNumbersAndPlainSharesFollow) {
    struct Case {
        int vblanks;
        double rate;
        double per_frame;  // 0: not checked exactly
        double plain;
    };
    // 60.05 / 30 is 2.0017 and snaps to 2, while 61 / 30 is 2.033 and stays. At 1.5 per frame,
    // three presents span two frames and one of them falls on a frame, so the plain share is 0.5.
    // At 2.4, twelve span five frames, giving 0.2. Ratios such as 61 / 30 expect a share of 0, and
    // rates below one present per frame expect 1.
    const Case cases[] = {
        {2, 60.05, 2, 1},         {2, 61, 61.0 / 30, 0},  {2, 45, 1.5, 0.5},   {2, 30, 1, 1},
        {2, 60, 2, 1},            {2, 37, 37.0 / 30, 0},  {2, 40, 4.0 / 3, 1.0 / 3},
        {2, 20, 20.0 / 30, 1},    {1, 120.1, 2, 1},       {1, 122, 122.0 / 60, 0},
        {1, 90, 1.5, 0.5},        {1, 60, 1, 1},          {1, 80, 4.0 / 3, 1.0 / 3},
        {1, 74, 74.0 / 60, 0},    {1, 30, 0.5, 1},        {1, 144, 2.4, 0.2},
    };
    for (const Case& c : cases) {
        use(c.vblanks);
        EXPECT_NEAR(presents_per_frame(c.rate), c.per_frame, 1e-12) << c.vblanks << " " << c.rate;
        EXPECT_NEAR(plain_presents_per_frame(c.rate), c.plain, 1e-12) << c.vblanks << " " << c.rate;
    }
    use(2);
    // The loop above accepts an error of 1e-12; here the snapped value has to be exactly 2.
    EXPECT_EQ(presents_per_frame(60.05), 2.0);  // exactly
    EXPECT_NEAR(presents_per_frame(61), 2.0333, 1e-4);
}

}  // namespace
}  // namespace kelvane::gpu::pacing::test
