// The rate each frame-rate setting requests under the display's refresh and
// the present mode, and the names the frame-rate cycle reads.
#include <gtest/gtest.h>

#include "gpu/pacing/frame_rate.h"

namespace kelvane::gpu::pacing::test {
namespace {

using settings::FrameRate;

TEST(FrameRate, EachSettingRequestsItsRateWithinTheDisplayAndModeRules) {
    struct Case {
        FrameRate value;
        double refresh;
        bool fifo;
        double guest;
        double expected;
    };
    const Case cases[] = {
        {FrameRate::fps30, 144, false, 30, 30},
        {FrameRate::fps45, 0, false, 30, 45},
        {FrameRate::fps60, 0, true, 30, 60},       // no refresh known: no cap
        {FrameRate::fps90, 60, true, 30, 60},      // vertical sync caps at the refresh
        {FrameRate::fps120, 60, false, 30, 120},   // MAILBOX and IMMEDIATE are not capped
        {FrameRate::display, 0, false, 30, 60},    // no refresh: 60
        {FrameRate::display, 0.5, false, 30, 60},  // below 1 counts as none
        {FrameRate::display, 144, false, 30, 144},
        {FrameRate::display, 144, true, 30, 144},
        {FrameRate::fps60, 50, true, 30, 50},
        {FrameRate::fps45, 24, true, 30, 30},  // never below the guest rate
        {FrameRate::fps45, 0, false, 60, 60},
        {static_cast<FrameRate>(9), 144, false, 30, 30},  // unknown values ask for the guest rate
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(requested_rate(c.value, c.refresh, c.fifo, c.guest), c.expected)
            << frame_rate_name(c.value) << " at " << c.refresh << " Hz, fifo " << c.fifo;
    }
}

TEST(FrameRate, NamesReadBackAndUnknownNamesAreLeftOutOfACycle) {
    for (uint32_t i = 0; i < 6; ++i) {
        const auto value = static_cast<FrameRate>(i);
        EXPECT_EQ(frame_rate_named(frame_rate_name(value)), value);
    }
    EXPECT_STREQ(frame_rate_name(FrameRate::display), "display");
    EXPECT_EQ(frame_rate_named("144"), std::nullopt);
    EXPECT_EQ(frame_rate_list("60,display,144"), (std::vector<FrameRate>{FrameRate::fps60, FrameRate::display}));
    EXPECT_EQ(frame_rate_list(""), std::vector<FrameRate>{});
    EXPECT_EQ(frame_rate_list(",30,,"), std::vector<FrameRate>{FrameRate::fps30});
}

}  // namespace
}  // namespace kelvane::gpu::pacing::test
