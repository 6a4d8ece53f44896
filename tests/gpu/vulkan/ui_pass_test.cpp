// The interface pass over the window image, frames of the interface alone,
// and the frame capture, read back from window and frame BMP files.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using test_support::BmpPicture;
using test_support::read_bmp;

// Key for the game's picture: upload_frame stores the pixels under it and present shows what is
// stored there, so a test has to give both the same value.
constexpr uint32_t kFrame = 0x04000000;
const ImU32 kGreen = IM_COL32(0, 255, 0, 255);

// Gives each test an ImGui context of its own. The context is made before the test body starts the
// renderer, because the backends that initialize_ui sets up live in it; teardown goes the opposite
// way.
class UiPass : public test_support::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        ImGui::CreateContext();
        // With a null name ImGui neither reads nor writes its settings file, so nothing carries
        // over from one run to the next.
        ImGui::GetIO().IniFilename = nullptr;
        // The size of the window image that the captures return, twice 480x272, so an ImGui
        // coordinate can be looked up as the same pixel in the picture.
        ImGui::GetIO().DisplaySize = ImVec2(960, 544);
    }
    void TearDown() override {
        // The backends live in the context: stop them before it goes.
        if (renderer_) {
            renderer_->shutdown();
        }
        ImGui::DestroyContext();
        RendererTest::TearDown();
    }

    // One interface frame with a green rectangle (and some text, so that the
    // font texture is sampled) handed to the next present.
    void draw_rectangle(ImVec2 from, ImVec2 to) {
        // The order matters: begin_ui_frame comes before NewFrame, and the draw data is valid only
        // from Render until the next NewFrame. It belongs to ImGui's context, so the present has
        // to come before another frame is begun.
        renderer().begin_ui_frame();
        ImGui::NewFrame();
        ImGui::GetForegroundDrawList()->AddRectFilled(from, to, kGreen);
        ImGui::GetForegroundDrawList()->AddText(ImVec2(400, 400), IM_COL32_WHITE, "Resume");
        ImGui::Render();
        renderer().set_ui_draw_data(ImGui::GetDrawData());
    }

    // Runs one present with a window capture pending and returns the picture it wrote. The request
    // is made first, since the present is what serves it.
    BmpPicture capture(const std::function<void()>& present) {
        const std::filesystem::path path = folder_ / "window.bmp";
        // A picture left by an earlier capture of the same test would otherwise be read as the new
        // one if this capture wrote nothing.
        std::filesystem::remove(path);
        renderer().capture_window(path.string());
        present();
        return read_bmp(path);
    }

    // Four bytes a pixel, in the order red, green, blue, alpha. Green and blue keep the zeros that
    // red_ starts with.
    void fill_red() {
        for (size_t i = 0; i < red_.size(); i += 4) {
            red_[i] = 255;
            red_[i + 3] = 255;
        }
    }

    std::vector<uint8_t> red_ = std::vector<uint8_t>(480 * 272 * 4);
};

// One step of difference per channel is allowed for rounding to 8 bits.
void expect_near(std::array<int, 3> got, std::array<int, 3> want) {
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 1) << "channel " << i;
    }
}

// Uses a bare renderer that was never started, so this test needs no Vulkan device.
TEST_F(UiPass, RefusedWithoutARenderer) {
    kelvane::gpu::VulkanRenderer renderer;
    std::string error;
    EXPECT_FALSE(renderer.initialize_ui(error));
    EXPECT_EQ(error, "no renderer");
    EXPECT_FALSE(renderer.start_ui(error));
    EXPECT_EQ(error, "no renderer");
}

TEST_F(UiPass, InterfaceIsDrawnOverTheGameAndOnlyForTheFrameItWasHanded) {
    START_RENDERER_OR_SKIP();
    std::string error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << "a second start is a no-op";
    fill_red();
    renderer().upload_frame(kFrame, red_.data(), 480, 272, 480);

    // The rectangle covers x 100 to 200 and y 100 to 150. Pixel (150, 125) is inside it and (99,
    // 125) is just left of its edge, so a shifted or scaled interface would show.
    draw_rectangle({100, 100}, {200, 150});
    BmpPicture picture = capture([&] { renderer().present(kFrame, std::nullopt); });
    ASSERT_EQ(picture.width, 960u);
    expect_near(picture.at(150, 125), {0, 255, 0});
    expect_near(picture.at(99, 125), {255, 0, 0});
    expect_near(picture.at(10, 10), {255, 0, 0});

    // The present took the draw data: the next frame is the game's alone.
    picture = capture([&] { renderer().present(kFrame, std::nullopt); });
    expect_near(picture.at(150, 125), {255, 0, 0});
}

TEST_F(UiPass, InterfaceFramesOverTheBackgroundOrTheLastPicture) {
    START_RENDERER_OR_SKIP();
    std::string error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << error;
    fill_red();
    renderer().upload_frame(kFrame, red_.data(), 480, 272, 480);
    // present_ui(true) below needs a game picture that has already been presented.
    renderer().present(kFrame, std::nullopt);

    draw_rectangle({0, 0}, {50, 50});
    BmpPicture picture = capture([&] { renderer().present_ui(false); });
    expect_near(picture.at(25, 25), {0, 255, 0});
    // Outside the rectangle present_ui(false) shows the plain background, although a red game
    // picture was presented just before.
    expect_near(picture.at(500, 300), {19, 14, 11});

    draw_rectangle({0, 0}, {50, 50});
    picture = capture([&] { renderer().present_ui(true); });
    expect_near(picture.at(25, 25), {0, 255, 0});
    expect_near(picture.at(500, 300), {255, 0, 0});
}

TEST_F(UiPass, AFontAtlasBakedAnewIsUploadedAgainAndSurvivesASwapchainRebuild) {
    START_RENDERER_OR_SKIP();
    std::string error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << error;
    draw_rectangle({0, 0}, {10, 10});
    renderer().present_ui(false);
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    const ImTextureID first = fonts->TexID;
    EXPECT_NE(first, nullptr);

    fonts->Clear();
    ImFontConfig config;
    config.SizePixels = 40;
    fonts->AddFontDefault(&config);
    fonts->Build();
    // Clear and Build replaced the atlas in memory; the null id says that the new one has no
    // texture yet. The check after draw_rectangle shows that the next interface frame gives it
    // one.
    fonts->SetTexID(nullptr);
    draw_rectangle({0, 0}, {10, 10});
    EXPECT_NE(fonts->TexID, nullptr);

    // The scale changes after the draw data is handed over and before it is presented. At scale 3
    // the window is 480 * 3 = 1440 pixels wide, and the rectangle must still come out.
    renderer().set_window_scale(3);
    BmpPicture picture = capture([&] { renderer().present_ui(false); });
    EXPECT_EQ(picture.width, 1440u);
    expect_near(picture.at(5, 5), {0, 255, 0});
}

TEST_F(UiPass, WindowCapturesAreReportedAndOnlyTheLastRequestIsServed) {
    START_RENDERER_OR_SKIP();
    const std::filesystem::path first = folder_ / "first.bmp";
    const std::filesystem::path second = folder_ / "second.bmp";
    // The "missing" folder is not created, so this write fails and its error report can be
    // checked.
    const std::filesystem::path unwritable = folder_ / "missing" / "third.bmp";
    test_support::Captured out(std::cout);
    renderer().capture_window(first.string());
    // The second request replaces the first before a present has served it, so first.bmp must not
    // exist afterwards.
    renderer().capture_window(second.string());
    renderer().present_ui(false);
    renderer().capture_window(unwritable.string());
    renderer().present_ui(false);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_NE(out.str().find("[render] window 960x544 -> " + second.string() + "\n"), std::string::npos);
    EXPECT_NE(out.str().find("[render] cannot write " + unwritable.string() + "\n"), std::string::npos);
    EXPECT_TRUE(renderer().impl()->capture_path.empty()) << "a failed capture is still released";
}

TEST_F(UiPass, FrameCaptureIsThePictureUploadedPixelForPixel) {
    // Targets of the frame's own size: the upload lands unscaled.
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    const std::filesystem::path path = folder_ / "frame.bmp";
    EXPECT_FALSE(renderer().capture_frame(path.string())) << "nothing is displayed yet";
    constexpr uint32_t kWidth = 480;
    constexpr uint32_t kHeight = 272;
    // Each row holds 32 pixels more than are shown, and they carry the pattern too. Taking the
    // width for the stride would start the second row 32 pixels early and fail the comparison.
    constexpr uint32_t kStride = 512;
    std::vector<uint8_t> pixels(kStride * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kStride; ++x) {
            uint8_t* p = &pixels[(y * kStride + x) * 4];
            // Each channel follows the position in its own way and wraps at 256. At x 40, y 5 red
            // is 285 - 256 = 29, green is 58 and blue is 40 ^ 25 = 49, so swapped channels or
            // shifted rows are noticed.
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(y * 11 + 3);
            p[2] = static_cast<uint8_t>(x ^ (y * 5));
            p[3] = 255;
        }
    }
    renderer().upload_frame(kFrame, pixels.data(), kWidth, kHeight, kStride);
    renderer().present(kFrame, std::nullopt);
    ASSERT_TRUE(renderer().capture_frame(path.string()));
    const BmpPicture picture = read_bmp(path);
    ASSERT_EQ(picture.width, kWidth);
    ASSERT_EQ(picture.height, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t* p = &pixels[(y * kStride + x) * 4];
            // Exact equality, unlike expect_near, because nothing is scaled or blended. ASSERT
            // stops at the first wrong pixel, where EXPECT could print 130,560 failures.
            ASSERT_EQ(picture.at(x, y), (std::array<int, 3>{p[0], p[1], p[2]})) << x << "," << y;
        }
    }
    EXPECT_FALSE(renderer().capture_frame((folder_ / "missing" / "frame.bmp").string()));
}

}  // namespace

namespace {

// A 4x2 texture of our own: opaque blue on the left, half-transparent white
// on the right, drawn between a green rectangle and text that use the font
// texture.
TEST_F(UiPass, UserTexturesAreSampledForTheirOwnCommandsOnly) {
    START_RENDERER_OR_SKIP();
    std::string error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << error;
    renderer().begin_ui_frame();
    EXPECT_EQ(renderer().create_ui_texture(0, 4), nullptr);
    void* id = renderer().create_ui_texture(4, 2);
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(renderer().has_ui_texture(id));
    // The address of a local is a pointer that create_ui_texture did not return, so it must be
    // refused as unknown.
    EXPECT_FALSE(renderer().has_ui_texture(&error));
    EXPECT_FALSE(renderer().update_ui_texture(&error, red_.data())) << "not a texture of ours";
    std::vector<uint8_t> texels(4 * 2 * 4);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            uint8_t* t = &texels[static_cast<size_t>(y * 4 + x) * 4];
            if (x < 2) {
                t[2] = 255;
                t[3] = 255;
            } else {
                t[0] = t[1] = t[2] = 255;
                t[3] = 128;
            }
        }
    }
    // The checks count from this value, so uploads made earlier do not matter to them.
    const uint64_t uploads = renderer().ui_texture_uploads();
    ASSERT_TRUE(renderer().update_ui_texture(id, texels.data()));
    EXPECT_EQ(renderer().ui_texture_uploads(), uploads + 1);

    // The image sits between commands that use the font texture, so the pass has to change to the
    // image's texture and back. It covers 40x20 pixels, which makes each of the 4x2 texels 10x10
    // pixels; blue ends at x 320, and the pixels checked below keep clear of that edge.
    const auto frame = [&] {
        renderer().begin_ui_frame();
        ImGui::NewFrame();
        ImDrawList* list = ImGui::GetForegroundDrawList();
        list->AddRectFilled({0, 0}, {50, 50}, kGreen);
        list->AddImage(id, {300, 300}, {340, 320});
        list->AddRectFilled({60, 0}, {110, 50}, kGreen);
        list->AddText(ImVec2(400, 400), IM_COL32_WHITE, "Resume");
        ImGui::Render();
        renderer().set_ui_draw_data(ImGui::GetDrawData());
    };
    frame();
    BmpPicture picture = capture([&] { renderer().present_ui(false); });
    expect_near(picture.at(25, 25), {0, 255, 0});
    expect_near(picture.at(85, 25), {0, 255, 0});
    expect_near(picture.at(305, 305), {0, 0, 255});
    expect_near(picture.at(312, 315), {0, 0, 255});
    // White at 128/255 over the background (19, 14, 11).
    const std::array<int, 3> half = picture.at(335, 305);
    // Red comes to 19 + 236 * 128 / 255 = 137 and blue to 11 + 244 * 128 / 255 = 133. The
    // tolerance of 2 covers the integer division here and the rounding of the blend.
    EXPECT_NEAR(half[0], 19 + (255 - 19) * 128 / 255, 2);
    EXPECT_NEAR(half[2], 11 + (255 - 11) * 128 / 255, 2);
    expect_near(picture.at(299, 305), {19, 14, 11});
    bool text = false;
    // Where the solid pixels of the glyphs fall depends on the font, so a 60x15 area is searched
    // for one bright pixel. The background's green is 14, far below 150.
    for (uint32_t x = 400; x < 460 && !text; ++x) {
        for (uint32_t y = 400; y < 415 && !text; ++y) {
            text = picture.at(x, y)[1] > 150;
        }
    }
    EXPECT_TRUE(text) << "the text after the image is drawn with the font texture";

    // Frames that draw it again upload nothing.
    frame();
    renderer().present_ui(false);
    EXPECT_EQ(renderer().ui_texture_uploads(), uploads + 1);

    // Made with its texels: one upload, and they are drawn at once.
    void* made = renderer().create_ui_texture(4, 2, texels.data());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(renderer().ui_texture_uploads(), uploads + 2);
    renderer().begin_ui_frame();
    ImGui::NewFrame();
    ImGui::GetForegroundDrawList()->AddImage(made, {300, 300}, {340, 320});
    ImGui::Render();
    renderer().set_ui_draw_data(ImGui::GetDrawData());
    picture = capture([&] { renderer().present_ui(false); });
    expect_near(picture.at(305, 305), {0, 0, 255});
}

// Between two guest frames the interface handed with the last one is drawn
// again over every in-between present; no interface frame is started for
// them, so its draw data stays valid until the next guest frame.
TEST_F(UiPass, TheInterfaceOfTheLastGuestFrameIsDrawnOverInBetweenPresents) {
    START_RENDERER_OR_SKIP();
    std::string error;
    ASSERT_TRUE(renderer().initialize_ui(error)) << error;
    fill_red();
    kelvane::gpu::VulkanRenderer::Impl& r = *renderer().impl();
    r.frame_rate = kelvane::settings::FrameRate::fps120;
    // With automatic control off, the speed of the test machine cannot change the rate of 120
    // asked for on the next line.
    r.governor.set_automatic(false);
    r.governor.set_requested(120);
    // The present count is kept per second of wall time: the test's second
    // does not end, however long a busy machine takes.
    r.stats.second_start_ns = INT64_MAX / 2;
    // Two guest frames, since a picture in between needs one on either side; r.interpolating is
    // checked once both are in.
    for (int frame = 0; frame < 2; ++frame) {
        renderer().upload_frame(kFrame, red_.data(), 480, 272, 480);
        draw_rectangle({100, 100}, {200, 150});
        EXPECT_FALSE(renderer().present(kFrame, std::nullopt));
    }
    ASSERT_TRUE(r.interpolating);
    // 0.5 comes again after 1.0, so a present at the newer picture must not use the interface up.
    // Both guest frames are the same red, so pixel (10, 10) is red at any t.
    for (float t : {0.5f, 1.0f, 0.5f}) {
        kelvane::gpu::pacing::PresentClock::Present p;
        p.t = t;
        const BmpPicture picture = capture([&] { EXPECT_TRUE(r.present_between(p, false)); });
        ASSERT_EQ(picture.width, 960u);
        expect_near(picture.at(150, 125), {0, 255, 0});
        expect_near(picture.at(10, 10), {255, 0, 0});
    }
    // One for each turn of the loop: the two present calls above, which returned false, add
    // nothing to the count.
    EXPECT_EQ(r.stats.presents, 3u);
}

}  // namespace
