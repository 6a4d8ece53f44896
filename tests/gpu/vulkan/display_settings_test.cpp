// Frames the processor drew and the display settings changed between the
// frames of a running renderer, read back from frame and window captures.
#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "config/game_profile.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using kelvane::settings::Aspect;
using test_support::BmpPicture;
using test_support::read_bmp;

// Every upload and present in these tests names its frame by address. Tests that need a second
// frame use kFrame + 0x88000, which is 557,056 bytes on, or exactly 512 x 272 x 4: the first
// address past a 512-wide, 4-byte-per-pixel buffer.
constexpr uint32_t kFrame = 0x04000000;

// A frame hook that does nothing. Attaching it is enough to let Aspect::fill take effect; with no
// hook attached, fill falls back to original.
void fill_view(ambrel::Runtime&, float) {}

// Shared base of the suites below: pixel makers, captures and window helpers, plus the saving and
// restoring of the process-wide game layer, which a test may replace.
class FrameDisplay : public test_support::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        saved_extra_ = kelvane::game().register_extra_hle;
        saved_hook_ = kelvane::game().frame_hook;
    }
    void TearDown() override {
        // The game layer goes back after the base teardown, so a test that attached fill_view does
        // not leave it to the tests that run after it in the same process.
        RendererTest::TearDown();
        kelvane::attach_game_layer(saved_extra_, saved_hook_);
    }

    kelvane::gpu::VulkanRenderer::Impl& impl() { return *renderer().impl(); }

    // A 480x272 frame in a buffer `stride` pixels wide whose every pixel
    // tells its place and the frame it belongs to.
    static std::vector<uint8_t> pattern(uint32_t seed, uint32_t stride = 480) {
        // Columns past 480 are filled too, so reading with the wrong stride gives wrong pixels
        // rather than blanks.
        std::vector<uint8_t> pixels(size_t{stride} * 272 * 4);
        for (uint32_t y = 0; y < 272; ++y) {
            for (uint32_t x = 0; x < stride; ++x) {
                uint8_t* p = &pixels[(size_t{y} * stride + x) * 4];
                // The bytes wrap at 256, so the third channel adds x >> 8 to tell columns 256
                // apart. With seed 1, x = 44 and x = 300 both store 73 here, but 7 and 71 in the
                // third channel.
                p[0] = static_cast<uint8_t>(x + seed * 29);
                p[1] = static_cast<uint8_t>(y * 3 + seed);
                p[2] = static_cast<uint8_t>((x >> 8) * 64 + seed * 7);
                p[3] = 255;
            }
        }
        return pixels;
    }
    static std::vector<uint8_t> solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
        std::vector<uint8_t> pixels(size_t{width} * height * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            std::memcpy(&pixels[i], rgba.data(), 4);
        }
        return pixels;
    }

    BmpPicture frame_capture() {
        const std::filesystem::path path = folder_ / "frame.bmp";
        // The old file is removed first, so that a capture which writes nothing cannot pass by
        // reading back the picture of an earlier one.
        std::filesystem::remove(path);
        EXPECT_TRUE(renderer().capture_frame(path.string()));
        return read_bmp(path);
    }
    BmpPicture window_capture(uint32_t frame_buffer) {
        const std::filesystem::path path = folder_ / "window.bmp";
        std::filesystem::remove(path);
        // The capture is only asked for here; the present that follows writes the file. Asking
        // after the present would leave nothing to read.
        renderer().capture_window(path.string());
        EXPECT_TRUE(renderer().present(frame_buffer, std::nullopt));
        return read_bmp(path);
    }
    // The picture shown for `frame_buffer` is exactly `pixels` (480 wide).
    void expect_shown_exactly(uint32_t frame_buffer, const std::vector<uint8_t>& pixels, uint32_t stride = 480) {
        // The comparison is exact, so it needs internal scale 1, where one frame pixel is one
        // target pixel. An ASSERT that fails here leaves this helper only, and the calling test
        // goes on. Alpha is not compared.
        ASSERT_TRUE(renderer().present(frame_buffer, std::nullopt));
        const BmpPicture picture = frame_capture();
        ASSERT_EQ(picture.width, 480u);
        ASSERT_EQ(picture.height, 272u);
        for (uint32_t y = 0; y < 272; ++y) {
            for (uint32_t x = 0; x < 480; ++x) {
                const uint8_t* p = &pixels[(size_t{y} * stride + x) * 4];
                ASSERT_EQ(picture.at(x, y), (std::array<int, 3>{p[0], p[1], p[2]})) << x << "," << y;
            }
        }
    }
    // Pumps window events until `done` holds after them (or a second has
    // passed).
    void pump_until(const std::function<bool()>& done) {
        // At most 100 rounds of 10 ms. The condition is tested right after each pump, so one that
        // already holds costs no delay. Running out of time is not reported: the caller's own size
        // checks have to catch it.
        for (int i = 0; i < 100; ++i) {
            renderer().pump_events();
            if (done()) {
                return;
            }
            SDL_Delay(10);
        }
    }
    void resize_window(int width, int height) {
        // A window system may apply a new size later than the call that asks for it, hence the
        // wait until SDL reports the size.
        SDL_SetWindowSize(renderer().window(), width, height);
        pump_until([&] { return window_size() == std::array<int, 2>{width, height}; });
    }
    std::array<int, 2> window_size() {
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(renderer().window(), &w, &h);
        return {w, h};
    }

    kelvane::RegisterExtraHleFunction saved_extra_ = nullptr;
    kelvane::FrameHookFunction saved_hook_ = nullptr;
};

// Allows a difference of 1 per channel, for pictures that went through scaling or filtering and
// may round differently.
void expect_near(std::array<int, 3> got, std::array<int, 3> want, const char* where) {
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 1) << where << ", channel " << i;
    }
}

class FrameUpload : public FrameDisplay {};

TEST_F(FrameUpload, TwoFramesUploadedInOneFrameEachKeepTheirOwnPicture) {
    // Set before the renderer starts, so that targets are 480x272 and the exact comparison
    // applies.
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    const std::vector<uint8_t> first = pattern(1, 512);
    const std::vector<uint8_t> second = pattern(2);
    renderer().upload_frame(kFrame, first.data(), 480, 272, 512);
    renderer().upload_frame(kFrame + 0x88000, second.data(), 480, 272, 480);
    // Neither upload has been submitted yet. If the second reused the first one's staging bytes,
    // the first picture would be lost by the time the commands run, which the two comparisons
    // below would show.
    EXPECT_TRUE(impl().frame_open) << "both wait for the frame's submit";
    expect_shown_exactly(kFrame, first, 512);
    expect_shown_exactly(kFrame + 0x88000, second);
}

TEST_F(FrameUpload, UploadsBeyondTheFramesStagingMemoryGetBuffersOfTheirOwn) {
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    // 16 frames of 480x272 fill the slot's 8 MiB; the 17th does not fit.
    constexpr uint32_t kFrames = 17;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < kFrames; ++i) {
        frames.push_back(pattern(i + 3));
        // The addresses are 1,048,576 bytes apart and a frame takes 522,240, so no two frames
        // overlap.
        renderer().upload_frame(kFrame + i * 0x100000, frames.back().data(), 480, 272, 480);
    }
    // Sixteen frames take 8,355,840 of 8,388,608 bytes, leaving 32,768, far too little for the
    // 17th. Counted before any present, while the uploads still belong to the current slot.
    EXPECT_EQ(impl().texture_slots[impl().slot].one_off_buffers.size(), 1u);
    // The first frame, the last that fits the slot and the one with a buffer of its own.
    for (uint32_t i : {0u, 15u, 16u}) {
        expect_shown_exactly(kFrame + i * 0x100000, frames[i]);
    }
}

TEST_F(FrameUpload, ASecondSizeInOneFrameLeavesTheFirstUploadItsImage) {
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    const std::vector<uint8_t> first = pattern(4);
    const std::vector<uint8_t> small = solid(240, 136, {10, 200, 30, 255});
    renderer().upload_frame(kFrame, first.data(), 480, 272, 480);
    renderer().upload_frame(kFrame + 0x88000, small.data(), 240, 136, 240);
    // The commands recorded for the first frame still refer to its image, so the change of size
    // must set that image aside rather than destroy it. Vulkan requires it to live until those
    // commands have finished.
    EXPECT_EQ(impl().retired_uploads[impl().slot].size(), 1u);
    expect_shown_exactly(kFrame, first);
    ASSERT_TRUE(renderer().present(kFrame + 0x88000, std::nullopt));
    const BmpPicture scaled = frame_capture();
    ASSERT_EQ(scaled.width, 480u) << "the target keeps the internal resolution";
    expect_near(scaled.at(0, 0), {10, 200, 30}, "corner");
    expect_near(scaled.at(479, 271), {10, 200, 30}, "far corner");
}

TEST_F(FrameUpload, MalformedCallsChangeNothing) {
    START_RENDERER_OR_SKIP();
    const std::vector<uint8_t> pixels = solid(480, 272, {255, 255, 255, 255});
    struct Case {
        const uint8_t* pixels;
        uint32_t width;
        uint32_t height;
        uint32_t stride;
    };
    // Each case breaks one rule: a stride below the width, no height, no width, no pixels.
    for (const Case& c : {Case{pixels.data(), 480, 272, 479}, Case{pixels.data(), 480, 0, 480},
                          Case{pixels.data(), 0, 272, 480}, Case{nullptr, 480, 272, 480}}) {
        renderer().upload_frame(kFrame, c.pixels, c.width, c.height, c.stride);
    }
    // The calls must be turned away before they have any effect: no target made for the address
    // and no frame opened.
    EXPECT_TRUE(impl().targets.empty());
    EXPECT_FALSE(impl().frame_open);
}

TEST_F(FrameUpload, AFillTargetOfAnotherShapeShowsTheFrameBetweenBlackMargins) {
    // The hook is attached before the renderer starts, and the saved extra function is kept as it
    // was. TearDown undoes this.
    kelvane::attach_game_layer(saved_extra_, fill_view);
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    resize_window(960, 272);
    renderer().set_aspect(Aspect::fill);
    ASSERT_TRUE(renderer().present(0, std::nullopt));  // the swap chain and view follow the window
    renderer().set_aspect(Aspect::fill);
    ASSERT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{960, 272}));
    EXPECT_FLOAT_EQ(renderer().game_aspect(), 960.0f / 272.0f);
    const std::vector<uint8_t> frame = solid(480, 272, {200, 40, 90, 255});
    renderer().upload_frame(kFrame, frame.data(), 480, 272, 480);
    ASSERT_TRUE(renderer().present(kFrame, std::nullopt));
    const BmpPicture picture = frame_capture();
    ASSERT_EQ(picture.width, 960u);
    // m = min(2, 1) = 1: the frame is 480 wide, 240 from either side.
    expect_near(picture.at(239, 100), {0, 0, 0}, "left margin");
    expect_near(picture.at(240, 100), {200, 40, 90}, "left edge");
    expect_near(picture.at(719, 100), {200, 40, 90}, "right edge");
    expect_near(picture.at(720, 100), {0, 0, 0}, "right margin");
}

class DisplaySettings : public FrameDisplay {};

TEST_F(DisplaySettings, AnInternalScaleChangeRemakesTheTargetsWithTheirPicture) {
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    // Four quadrants, so that a picture scaled over shows where it went.
    std::vector<uint8_t> frame(480 * 272 * 4);
    for (uint32_t y = 0; y < 272; ++y) {
        for (uint32_t x = 0; x < 480; ++x) {
            uint8_t* p = &frame[(size_t{y} * 480 + x) * 4];
            // Red marks the left half and green the top half, so each quadrant has its own pair
            // and a flipped or shifted picture cannot match.
            p[0] = x < 240 ? 250 : 0;
            p[1] = y < 136 ? 250 : 0;
            p[2] = 60;
            p[3] = 255;
        }
    }
    renderer().upload_frame(kFrame, frame.data(), 480, 272, 480);
    expect_shown_exactly(kFrame, frame);

    // Nothing is uploaded or presented between this call and the capture, so the picture must have
    // been carried over from the old target.
    renderer().set_internal_scale(3);
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{1440, 816}));
    EXPECT_EQ(impl().targets.at(kFrame).extent.width, 1440u);
    BmpPicture picture = frame_capture();
    ASSERT_EQ(picture.width, 1440u);
    ASSERT_EQ(picture.height, 816u);
    // The quadrants now meet at (720, 408). The points sampled lie far from there, where filtering
    // cannot mix two colours.
    expect_near(picture.at(100, 100), {250, 250, 60}, "top left");
    expect_near(picture.at(1300, 100), {0, 250, 60}, "top right");
    expect_near(picture.at(100, 700), {250, 0, 60}, "bottom left");
    expect_near(picture.at(1300, 700), {0, 0, 60}, "bottom right");
    // The window shows the remade target.
    picture = window_capture(kFrame);
    ASSERT_EQ(picture.width, 960u);
    expect_near(picture.at(900, 500), {0, 0, 60}, "window, bottom right");

    renderer().set_internal_scale(12);
    // The scale asked for, 12, is limited to 8.
    EXPECT_EQ(impl().internal_scale, 8u);
    renderer().set_internal_scale(1);
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{480, 272}));
    renderer().upload_frame(kFrame, frame.data(), 480, 272, 480);
    expect_shown_exactly(kFrame, frame);
}

TEST_F(DisplaySettings, TheWindowScaleAndFullScreenRebuildTheSwapChainAtTheNextPresent) {
    START_RENDERER_OR_SKIP();
    const std::vector<uint8_t> frame = solid(480, 272, {30, 90, 250, 255});
    renderer().upload_frame(kFrame, frame.data(), 480, 272, 480);
    renderer().set_window_scale(1);
    pump_until([&] { return window_size() == std::array<int, 2>{480, 272}; });
    BmpPicture picture = window_capture(kFrame);
    ASSERT_EQ(picture.width, 480u);
    ASSERT_EQ(picture.height, 272u);
    expect_near(picture.at(0, 0), {30, 90, 250}, "480x272 window");
    expect_near(picture.at(479, 271), {30, 90, 250}, "480x272 window");

    // Without a window manager the X server keeps the window's size in full
    // screen, whatever SDL believes: the swap chain follows the surface.
    renderer().set_fullscreen(true);
    EXPECT_NE(SDL_GetWindowFlags(renderer().window()) & SDL_WINDOW_FULLSCREEN, 0u);
    // The switch only marks the swap chain; the rebuild waits for the next present, checked below.
    EXPECT_TRUE(impl().swapchain_dirty);
    renderer().pump_events();
    const std::array<int, 2> full = window_size();
    picture = window_capture(kFrame);
    EXPECT_FALSE(impl().swapchain_dirty) << "rebuilt by the present";
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(impl().physical_device, impl().surface, &caps);
    EXPECT_EQ(picture.width, caps.currentExtent.width);
    EXPECT_EQ(picture.height, caps.currentExtent.height);
    expect_near(picture.at(picture.width / 2, picture.height / 2), {30, 90, 250}, "full screen, middle");
    renderer().set_window_scale(3);
    renderer().pump_events();
    EXPECT_EQ(window_size(), full) << "the window scale is ignored in full screen";

    renderer().set_fullscreen(false);
    renderer().set_window_scale(2);
    pump_until([&] { return window_size() == std::array<int, 2>{960, 544}; });
    picture = window_capture(kFrame);
    ASSERT_EQ(picture.width, 960u);
    ASSERT_EQ(picture.height, 544u);
    expect_near(picture.at(959, 543), {30, 90, 250}, "960x544 window");
}

TEST_F(DisplaySettings, StretchCoversAWideWindowAndSharpScalingKeepsTexelsWhole) {
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    // Black and white columns: scaled 2x with linear filtering the window
    // shows greys between them, with nearest filtering only black and white.
    std::vector<uint8_t> columns(480 * 272 * 4);
    // The width is even, so every row starts with black and the alternating pixels line up as
    // columns.
    for (size_t i = 0; i < columns.size(); i += 4) {
        const uint8_t v = (i / 4) % 2 == 0 ? 0 : 255;
        columns[i] = columns[i + 1] = columns[i + 2] = v;
        columns[i + 3] = 255;
    }
    renderer().upload_frame(kFrame, columns.data(), 480, 272, 480);
    BmpPicture picture = window_capture(kFrame);
    ASSERT_EQ(picture.width, 960u);
    // At 2x, the centre of window pixel 101 falls at 50.75 in the frame, a quarter of the way from
    // black column 50 to white column 51. Linear filtering gives about 64 there.
    const int smooth = picture.at(101, 100)[0];
    EXPECT_GT(smooth, 10);
    EXPECT_LT(smooth, 245);
    renderer().set_sharp_screen(true);
    picture = window_capture(kFrame);
    for (uint32_t x = 100; x < 108; ++x) {
        // Two window pixels share each column: 100 and 101 show column 50, black, and 102 and 103
        // show column 51, white.
        EXPECT_EQ(picture.at(x, 100)[0], x / 2 % 2 == 0 ? 0 : 255) << x;
    }

    renderer().set_sharp_screen(false);
    const std::vector<uint8_t> frame = solid(480, 272, {240, 200, 20, 255});
    renderer().upload_frame(kFrame, frame.data(), 480, 272, 480);
    resize_window(1280, 544);
    picture = window_capture(kFrame);
    ASSERT_EQ(picture.width, 1280u);
    // In a window 544 high the frame is drawn at 2x, 960 wide, which leaves bars of (1280 - 960) /
    // 2 = 160 on either side. Both x = 10 here and x = 1270 below lie inside them.
    expect_near(picture.at(10, 272), {0, 0, 0}, "original: bar");
    renderer().set_aspect(Aspect::stretch);
    picture = window_capture(kFrame);
    expect_near(picture.at(10, 272), {240, 200, 20}, "stretch: left");
    expect_near(picture.at(1270, 272), {240, 200, 20}, "stretch: right");
    // Stretching widens only what the window shows; the aspect reported to the game stays that of
    // the 480x272 frame.
    EXPECT_FLOAT_EQ(renderer().game_aspect(), 480.0f / 272.0f);
    // Without the game's view hook fill is original.
    renderer().set_aspect(Aspect::fill);
    EXPECT_EQ(impl().aspect, Aspect::original);
}

}  // namespace
