// The present path's rules on a renderer record without a device: when the
// interpolated mode is wanted, the rate a setting asks for under the
// display's rules, a setting changed or kept, the budget of the polls and
// the once-a-second report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/store.h"
#include "gpu/pacing/pacing.h"
#include "gpu/vulkan/renderer_impl.h"

namespace {

using kelvane::settings::FrameRate;
using Impl = kelvane::gpu::VulkanRenderer::Impl;
namespace pacing = kelvane::gpu::pacing;

// At this game's 60 guest frames a second, with the records of one frame.
struct PresentRules : ::testing::Test {
    Impl impl;
    void SetUp() override {
        pacing::set_game_frame_vblanks(1);
        impl.frame_rate = FrameRate::fps120;
        impl.governor.set_automatic(false);
        impl.governor.set_requested(120);
        impl.newest.valid = true;
    }
    void TearDown() override { kelvane::settings::current().unthrottled = false; }
};

TEST_F(PresentRules, TheInterpolatedModeIsWantedOnlyAboveTheGuestRate) {
    struct Case {
        const char* name;
        void (*change)(Impl&);
        bool wanted;
    };
    const Case cases[] = {
        {"a rate of 120", [](Impl&) {}, true},
        {"the setting 30", [](Impl& r) { r.frame_rate = FrameRate::fps30; }, false},
        {"unthrottled", [](Impl&) { kelvane::settings::current().unthrottled = true; }, false},
        {"a held picture", [](Impl& r) { r.frame_held = true; }, false},
        {"fast forward", [](Impl& r) { r.fast_forward = true; }, false},
        {"a governor at the guest rate", [](Impl& r) { r.governor.set_requested(60); }, false},
        {"a governor half a frame above it", [](Impl& r) { r.governor.set_requested(60.4); }, false},
    };
    for (const Case& c : cases) {
        Impl r;
        r.frame_rate = FrameRate::fps120;
        r.governor.set_automatic(false);
        r.governor.set_requested(120);
        c.change(r);
        EXPECT_EQ(r.interpolation_wanted(), c.wanted) << c.name;
        kelvane::settings::current().unthrottled = false;
    }
}

TEST_F(PresentRules, TheDisplaySettingFollowsTheRefreshAndVerticalSync) {
    struct Case {
        FrameRate value;
        float refresh;
        VkPresentModeKHR mode;
        double rate;
    };
    const Case cases[] = {
        {FrameRate::display, 0, VK_PRESENT_MODE_MAILBOX_KHR, 60},
        {FrameRate::display, 144, VK_PRESENT_MODE_MAILBOX_KHR, 144},
        {FrameRate::display, 144, VK_PRESENT_MODE_FIFO_KHR, 144},
        {FrameRate::fps90, 50, VK_PRESENT_MODE_FIFO_KHR, 60},  // capped at 50, raised to the guest's 60
        {FrameRate::fps120, 144, VK_PRESENT_MODE_FIFO_KHR, 120},
        {FrameRate::fps120, 75, VK_PRESENT_MODE_FIFO_KHR, 75},
        {FrameRate::fps120, 75, VK_PRESENT_MODE_IMMEDIATE_KHR, 120},
    };
    for (const Case& c : cases) {
        impl.frame_rate = c.value;
        impl.refresh_hz = c.refresh;
        impl.present_mode = c.mode;
        EXPECT_DOUBLE_EQ(impl.wanted_rate(), c.rate) << c.refresh << " Hz, mode " << c.mode;
    }
}

TEST_F(PresentRules, ASettingAlreadyInForceKeepsTheRecords) {
    impl.interpolating = true;
    impl.set_frame_rate(FrameRate::fps120);
    EXPECT_TRUE(impl.newest.valid);
    EXPECT_TRUE(impl.interpolating);

    impl.set_frame_rate(FrameRate::fps90);
    EXPECT_FALSE(impl.newest.valid);
    EXPECT_FALSE(impl.interpolating);
    EXPECT_DOUBLE_EQ(impl.governor.requested, 90);

    impl.newest.valid = true;
    impl.set_frame_rate(FrameRate::fps30);
    EXPECT_FALSE(impl.newest.valid);
    EXPECT_DOUBLE_EQ(impl.governor.requested, pacing::game_rate());
    EXPECT_EQ(impl.governor.ladder.size(), 1u);
}

// Polls that have spent more than half a guest frame since the last one
// drop the due present instead of making it; waits are not counted.
TEST_F(PresentRules, PollsOverTheirBudgetDropWhatIsDue) {
    impl.interpolating = true;
    impl.clock.set_presents_per_frame(2);
    impl.clock.flip(1000000, 1000000);
    impl.clock.flip(1016683, 1016683);
    const int64_t due = *impl.clock.next_due();
    const auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(due));
    impl.presenting_ns = 1000 * impl.clock.frame_us / 2 + 1;
    EXPECT_FALSE(impl.poll_presents(at, false, false));
    EXPECT_EQ(impl.stats.over_budget, 1u);
    EXPECT_GT(*impl.clock.next_due(), due);  // consumed

    // Nothing due yet, or not interpolating: nothing happens.
    EXPECT_FALSE(impl.poll_presents(at, false, false));
    impl.interpolating = false;
    EXPECT_FALSE(impl.poll_presents(at + std::chrono::seconds(1), false, false));
    EXPECT_EQ(impl.stats.over_budget, 1u);
}

TEST_F(PresentRules, TheReportClosesASecondOnlyOnceItIsOver) {
    // A second that began a minute from now is not over however slowly a
    // busy machine runs the test; one that began a second ago is.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    impl.stats.second_start_ns = now + 60'000'000'000;
    impl.stats.presents = 5;
    testing::internal::CaptureStdout();
    impl.report_interpolation();
    EXPECT_EQ(impl.stats.presents, 5u);
    impl.stats.second_start_ns = now - 1'000'000'000;
    impl.stats.blended = 2;
    impl.stats.blended_ns = 6000000;
    impl.report_interpolation();
    // Without tracing nothing is printed unless the governor steps.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(impl.stats.presents, 0u);
    EXPECT_DOUBLE_EQ(impl.stats.blended_ms, 3.0);
}

}  // namespace
