// Guest frames recorded through the real draw path and present: the
// rotation of the records, the copies of the pictures, the matching, and the
// replay of the older frame read back from the blend target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/guest_memory.h"
#include "gpu/pacing/pacing.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/ge_draws.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using namespace kelvane::gpu;
using Impl = VulkanRenderer::Impl;
using test_support::at;

constexpr uint32_t kFrameBuffer = 0x04000000;
constexpr uint32_t kRed = 0xFF0000FFu;

class FrameRecords : public test_support::RendererTest {
protected:
    ambrel::GuestMemory memory_{0x2000000};

    Impl& impl() { return *renderer().impl(); }

    // A window that does not wait for vertical sync, and pictures at the
    // PSP's own size, which the software driver draws fast enough for two
    // presents a frame.
    void in_a_fast_window() {
        renderer().set_present_mode(kelvane::settings::PresentMode::immediate);
        impl().recreate_swapchain();
        renderer().set_internal_scale(1);
        impl().resize_targets({480, 272});
    }

    // Presents at 120 a second, stepping held off; flat draws take part so
    // that a plain quad can be matched.
    void interpolate() {
        impl().frame_rate = kelvane::settings::FrameRate::fps120;
        impl().governor.set_automatic(false);
        impl().governor.set_requested(120);
        impl().thresholds.match_flat_draws = true;
    }

    // The frame's clear, then a red quad 0.2 wide whose world matrix moves it
    // to `x` (the screen spans -1 to 1).
    void frame(float x) { frame_at(x, std::nullopt); }
    void frame_at(float x, std::optional<std::chrono::steady_clock::time_point> deadline,
                  const float* view = nullptr) {
        renderer().begin_frame();
        DrawCall clear = base();
        clear.through = true;
        clear.clear_mode = true;
        clear.clear_flags = 7;
        clear.prim = PrimitiveType::sprites;
        clear.vertex_address = 0x08000100;
        clear.vertices = {at(0, 0, 0xFF000000), at(480, 272, 0xFF000000)};
        renderer().submit(clear, memory_);

        DrawCall quad = base();
        quad.viewport.scale_x = 240.0f;
        quad.viewport.scale_y = -136.0f;
        quad.viewport.center_x = 240.0f;
        quad.viewport.center_y = 136.0f;
        quad.vertex_address = 0x08000200;
        quad.index_address = 0x08000300;
        quad.vertex_count = 6;
        quad.world[12] = x;
        if (view != nullptr) {
            std::copy(view, view + 16, quad.view);
        }
        quad.vertices = {at(-0.1f, -0.1f, kRed), at(0.1f, -0.1f, kRed), at(-0.1f, 0.1f, kRed),
                         at(0.1f, 0.1f, kRed)};
        quad.indices = {0, 1, 2, 2, 1, 3};
        renderer().submit(quad, memory_);
        renderer().present(kFrameBuffer, deadline);
    }

    DrawCall base() const {
        DrawCall call;
        call.framebuffer_address = kFrameBuffer;
        call.framebuffer_width = 512;
        call.framebuffer_format = 3;
        call.vertex_colors = true;
        call.depth_clamp = true;
        call.prim = PrimitiveType::triangles;
        for (float* m : {call.world, call.view, call.projection, call.texture_matrix}) {
            for (int i = 0; i < 16; ++i) {
                m[i] = i % 5 == 0 ? 1.0f : 0.0f;
            }
        }
        return call;
    }

    // Slot 0's blend target drawn at `t` and read back.
    std::vector<uint32_t> replayed(float t) {
        Impl::Target& blend = impl().slots[0].blend_target;
        if (blend.image == VK_NULL_HANDLE) {
            std::string error;
            blend.extent = impl().target_extent;
            EXPECT_TRUE(impl().create_target(blend, error)) << error;
        }
        impl().run_commands([&](VkCommandBuffer cmd) { impl().replay(cmd, 0, t); });
        return impl().read_image(blend.image);
    }

    uint32_t pixel(const std::vector<uint32_t>& picture, uint32_t x, uint32_t y) {
        const uint32_t width = impl().target_extent.width;
        return picture.size() > size_t{y} * width + x ? picture[size_t{y} * width + x] : 0xDEADBEEFu;
    }
};

TEST_F(FrameRecords, TwoFramesRotateAndMatchAndTheFirstHasNoFrameBefore) {
    START_RENDERER_OR_SKIP();
    interpolate();
    // The counts are kept per second of wall time: the test's second does
    // not end, however long a busy machine takes over the first frame.
    impl().stats.second_start_ns = INT64_MAX / 2;
    frame(-0.5f);
    EXPECT_TRUE(impl().newest.valid);
    EXPECT_TRUE(impl().newest.recorded);
    EXPECT_FALSE(impl().older.valid);
    EXPECT_STREQ(impl().matching.cut, "no frame before");
    EXPECT_TRUE(impl().newest_copied);
    EXPECT_FALSE(impl().older_copied);
    EXPECT_EQ(impl().newest.draws.size(), 2u);
    EXPECT_EQ(impl().newest.address, kFrameBuffer);
    EXPECT_TRUE(impl().interpolating);
    EXPECT_EQ(impl().stats.cuts.at("no frame before"), 1u);
    const uint32_t first_region = impl().record_region;

    frame(0.5f);
    EXPECT_TRUE(impl().older.valid);
    EXPECT_TRUE(impl().older_copied);
    EXPECT_EQ(impl().matching.cut, nullptr);
    EXPECT_EQ(impl().matching.matched, 1u);
    EXPECT_TRUE(impl().frames_blendable());
    EXPECT_NE(impl().newest_copy, 0u);
    // The second recorded frame took the region after the first's.
    EXPECT_EQ(impl().record_region, (first_region + 1) % 3);
    EXPECT_EQ(impl().next_record_region, (first_region + 2) % 3);
    EXPECT_TRUE(impl().current.draws.empty());

    impl().reset_interpolation();
    EXPECT_FALSE(impl().newest.valid);
    EXPECT_FALSE(impl().older_copied);
    EXPECT_FALSE(impl().interpolating);
    frame(0.0f);
    EXPECT_STREQ(impl().matching.cut, "no frame before");
}

// The quad drawn at -0.5 and then at 0.5: replayed halfway it lies at the
// centre, at the start it lies where the older frame drew it.
TEST_F(FrameRecords, AQuadMovedBetweenTwoFramesIsReplayedAtTheMidpoint) {
    START_RENDERER_OR_SKIP();
    interpolate();
    frame(-0.5f);
    frame(0.5f);
    ASSERT_TRUE(impl().frames_blendable());
    // Target pixels: the PSP screen at twice its size, so x = -0.5, 0 and
    // 0.5 fall on columns 240, 480 and 720.
    const std::vector<uint32_t> half = replayed(0.5f);
    ASSERT_FALSE(half.empty());
    EXPECT_EQ(pixel(half, 480, 272), kRed);
    EXPECT_NE(pixel(half, 240, 272), kRed);
    EXPECT_NE(pixel(half, 720, 272), kRed);
    EXPECT_GE(impl().stats.replayed_draws, 2u);

    const std::vector<uint32_t> start = replayed(0.0f);
    EXPECT_EQ(pixel(start, 240, 272), kRed);
    EXPECT_NE(pixel(start, 480, 272), kRed);
}

TEST_F(FrameRecords, TheReplayCheckFindsTheOlderFrameDrawnAgain) {
    START_RENDERER_OR_SKIP();
    interpolate();
    frame(-0.5f);
    frame(0.5f);
    testing::internal::CaptureStdout();
    impl().check_replay();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t pixels = size_t{impl().target_extent.width} * impl().target_extent.height;
    EXPECT_NE(out.find("[interp] replay check at frame 2: 0 of " + std::to_string(pixels) +
                       " pixels differ from the frame drawn again (2 draw calls)\n"),
              std::string::npos)
        << out;
}

// An address seen through a VRAM mirror names the draws' frame buffer.
TEST_F(FrameRecords, AFrameShownThroughAMirrorStillMatchesItsDraws) {
    START_RENDERER_OR_SKIP();
    interpolate();
    renderer().begin_frame();
    frame(-0.5f);
    impl().begin_frame();
    DrawCall quad = base();
    quad.vertex_address = 0x08000200;
    quad.vertices = {at(-0.1f, -0.1f, kRed), at(0.1f, -0.1f, kRed), at(-0.1f, 0.1f, kRed)};
    renderer().submit(quad, memory_);
    renderer().present(0x44000000, std::nullopt);
    EXPECT_EQ(impl().newest.address, kFrameBuffer);
    EXPECT_GT(impl().matching.eligible_newer, 0u);
}

TEST_F(FrameRecords, DirectFramesDropTheRecords) {
    START_RENDERER_OR_SKIP();
    interpolate();
    frame(-0.5f);
    frame(0.5f);
    impl().set_frame_rate(kelvane::settings::FrameRate::fps30);
    EXPECT_FALSE(impl().interpolating);
    EXPECT_FALSE(impl().newest.valid);
    frame(0.0f);
    EXPECT_FALSE(impl().newest.valid);
    EXPECT_FALSE(impl().recording);
}

}  // namespace

namespace {

// Guest frames at this game's 60 a second in a real window, presented at
// 120 a second: two pictures a guest frame, halfway between the two newest
// frames (blended) and at the newer one. The guest's vblank clock is an
// injected one an hour ahead, stepped a millisecond at a time, so that the
// software driver's speed does not move the schedule; the presents are real.
TEST_F(FrameRecords, AtTwiceTheGuestRateEachFrameGivesTwoPresentsHalfwayAndAtTheNewer) {
    environment_.set("VESK_TRACE_INTERPOLATION", "presents");
    START_RENDERER_OR_SKIP();
    in_a_fast_window();
    interpolate();
    const auto period = std::chrono::microseconds(pacing::game_frame_us());
    frame(-0.5f);  // the pipelines, before the run
    testing::internal::CaptureStdout();
    auto moment = std::chrono::steady_clock::now() + std::chrono::hours(1);
    constexpr int kFrames = 24;
    for (int i = 0; i < kFrames; ++i) {
        frame_at(-0.5f + 0.04f * static_cast<float>(i), moment);
        for (auto at = moment; at < moment + period; at += std::chrono::milliseconds(1)) {
            impl().poll_presents(at, false, true);
        }
        moment += period;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    unsigned presents = 0, halfway = 0, at_a_frame = 0, blended_halfway = 0;
    for (size_t at_line = out.find("[interp] present at moment"); at_line != std::string::npos;
         at_line = out.find("[interp] present at moment", at_line + 1)) {
        presents += 1;
        const size_t t_at = out.find(", t ", at_line);
        const float t = std::strtof(out.c_str() + t_at + 4, nullptr);
        const bool blended = out.compare(out.find(", ", t_at + 4) + 2, 7, "blended") == 0;
        if (std::fabs(t - 0.5f) < 0.15f) {
            halfway += 1;
            blended_halfway += blended ? 1 : 0;
        }
        at_a_frame += t > 0.95f ? 1 : 0;
    }
    // The first frame of the run has no frame before it to blend with, and
    // the pictures of the last interval are due after the run.
    EXPECT_GE(presents, 2u * (kFrames - 2)) << out;
    EXPECT_LE(presents, 2u * kFrames) << out;
    EXPECT_GE(halfway, kFrames - 2u) << out;
    EXPECT_GE(at_a_frame, kFrames - 2u) << out;
    EXPECT_EQ(blended_halfway, halfway) << out;
    EXPECT_EQ(presents, halfway + at_a_frame) << out;
    EXPECT_EQ(impl().stats.display_busy, 0u) << out;
}

}  // namespace

namespace {

// Each blended present made 50 ms dearer: the game falls behind or its
// presents come late, and the automatic stepping steps the rate down,
// saying why.
TEST_F(FrameRecords, DearBlendedPresentsMakeTheGovernorStepDown) {
    environment_.set("VESK_INTERPOLATION_EXTRA_MS", "50");
    START_RENDERER_OR_SKIP();
    in_a_fast_window();
    interpolate();
    impl().governor.set_automatic(true);
    const auto period = std::chrono::microseconds(pacing::game_frame_us());
    testing::internal::CaptureStdout();
    uint64_t guest_us = 0;
    auto next = std::chrono::steady_clock::now();
    const auto give_up = next + std::chrono::seconds(8);
    while (impl().governor.rate() >= 120 && std::chrono::steady_clock::now() < give_up) {
        next += period;
        renderer().present_until(next);
        std::this_thread::sleep_until(next);
        frame(0.0f);
        guest_us += static_cast<uint64_t>(period.count());
        kelvane::perf::end_frame(guest_us, false);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(impl().governor.rate(), 120.0) << out;
    EXPECT_NE(out.find("[interp] frame rate 120 -> "), std::string::npos) << out;
    const size_t line = out.find("[interp] frame rate 120 -> ");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string reason = out.substr(out.find(": ", line) + 2, out.find(" (speed ", line) - out.find(": ", line) - 2);
    EXPECT_TRUE(reason == "the game fell behind real time" || reason == "the game had no time to spare" ||
                reason == "presents were late")
        << out;
}

TEST_F(FrameRecords, FastForwardShowsAboutEveryThirdFrameOf16Ms) {
    START_RENDERER_OR_SKIP();
    renderer().set_present_mode(kelvane::settings::PresentMode::immediate);
    impl().recreate_swapchain();
    frame(0.0f);  // the pipelines, before the timing
    renderer().set_fast_forward(true);
    unsigned shown = 0;
    const uint64_t frames_before = impl().frames;
    // A frame is shown once more than 33 ms have passed since the last one
    // shown. On a quiet machine that is every third frame of 16 ms; on a
    // loaded one the frames come late, so the bounds follow the time the
    // frames took and the longest gap between two of them.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;
    Clock::duration longest_gap{};
    auto next = first;
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(16);
        const Clock::time_point call = Clock::now();
        longest_gap = std::max(longest_gap, call - last);
        last = call;
        renderer().begin_frame();
        shown += renderer().present(kFrameBuffer, std::nullopt) ? 1 : 0;
    }
    const Clock::time_point end = Clock::now();
    const double span_ms = std::chrono::duration<double, std::milli>(end - first).count();
    const double gap_ms = std::chrono::duration<double, std::milli>(longest_gap).count();
    EXPECT_EQ(impl().frames - frames_before, 15u);
    EXPECT_GE(shown, static_cast<unsigned>(span_ms / (33.0 + gap_ms + 16.0))) << span_ms << " ms, gap " << gap_ms;
    EXPECT_LE(shown, static_cast<unsigned>(span_ms / 33.0) + 1) << span_ms << " ms";
}

}  // namespace

namespace {

// The view most draws used, read as the camera at the present: turned 30
// degrees about the vertical, at a position the view's translation gives.
TEST_F(FrameRecords, TheCameraTraceReadsTheFramesView) {
    environment_.set("VESK_TRACE_CAMERA", "1");
    START_RENDERER_OR_SKIP();
    const float c = std::cos(30.0f / 57.29578f);
    const float view[16] = {c, 0, 0.5f, 0, 0, 1, 0, 0, -0.5f, 0, c, 0, 1, 2, 3, 1};
    testing::internal::CaptureStdout();
    frame_at(0.0f, std::nullopt, view);
    const std::string out = testing::internal::GetCapturedStdout();
    const VulkanRenderer::Camera camera = renderer().camera();
    EXPECT_TRUE(camera.found);
    EXPECT_NEAR(camera.yaw, 30.0f, 1e-3f);
    EXPECT_NEAR(camera.pitch, 0.0f, 1e-3f);
    EXPECT_NEAR(camera.turn, 30.0f, 1e-3f);
    EXPECT_NEAR(camera.position[0], -(c + 1.5f), 1e-4f);
    EXPECT_NEAR(camera.position[1], -2.0f, 1e-4f);
    EXPECT_NEAR(camera.position[2], -(3 * c - 0.5f), 1e-4f);
    EXPECT_NE(out.find("[camera] frame 0 stick=0,0 yaw=30.0000 pitch=0.0000 turn=30.0000 pos=-2.4,-2.0,-2.1 views=1\n"),
              std::string::npos)
        << out;
}

}  // namespace

namespace {

// The cycle steps at the first present and then every ten seconds, leaving
// out the names that are none of the six.
TEST_F(FrameRecords, TheFrameRateCycleStepsThroughItsKnownNames) {
    environment_.set("VESK_FRAME_RATE_CYCLE", "60,display,144");
    START_RENDERER_OR_SKIP();
    testing::internal::CaptureStdout();
    frame(0.0f);
    EXPECT_EQ(impl().frame_rate, kelvane::settings::FrameRate::fps60);
    frame(0.0f);
    EXPECT_EQ(impl().frame_rate, kelvane::settings::FrameRate::fps60);  // ten seconds to go
    impl().cycle_next_ns = 0;
    frame(0.0f);
    EXPECT_EQ(impl().frame_rate, kelvane::settings::FrameRate::display);
    impl().cycle_next_ns = 0;
    frame(0.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(impl().frame_rate, kelvane::settings::FrameRate::fps60);
    EXPECT_NE(out.find("[interp] cycle: frame rate 60\n[interp] cycle"), std::string::npos) << out;
    EXPECT_NE(out.find("[interp] cycle: frame rate display\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("frame rate 144"), std::string::npos) << out;
}

TEST_F(FrameRecords, TheThreeDimensionalTraceCountsTheFramesDraws) {
    environment_.set("VESK_TRACE_3D", "1");
    START_RENDERER_OR_SKIP();
    testing::internal::CaptureStdout();
    frame(0.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[3d] frame 0 through=1 transformed=1 showing=0x4000000 transformed targets: 0x4000000x1\n"
                       "     verts="),
              std::string::npos)
        << out;
    EXPECT_EQ(impl().frame_3d.transformed, 0u);
    EXPECT_TRUE(impl().frame_3d.transformed_by_target.empty());
}

}  // namespace
