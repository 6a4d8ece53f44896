// The performance panel over the game: shown from the performance setting,
// switched by F3 and set_perf_overlay, drawn into window captures at its
// place and scale, and pasted into frame captures.
#include <gtest/gtest.h>

#include <SDL.h>

#include <vector>

#include "gpu/perf/hud.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using test_support::BmpPicture;
using test_support::read_bmp;

constexpr uint32_t kFrame = 0x04000000;

std::array<int, 3> rgb(uint32_t word) {
    return {int(word & 0xFF), int(word >> 8 & 0xFF), int(word >> 16 & 0xFF)};
}

class PerfOverlay : public test_support::RendererTest {
protected:
    // A red game picture shown in the window; the window's image of that
    // present, written as a BMP file.
    BmpPicture present_red_and_capture() {
        const std::vector<uint32_t> red(480 * 272, 0xFF0000FF);
        renderer().upload_frame(kFrame, reinterpret_cast<const uint8_t*>(red.data()), 480, 272, 480);
        const std::filesystem::path path = folder_ / "window.bmp";
        renderer().capture_window(path.string());
        renderer().present(kFrame, std::nullopt);
        return read_bmp(path);
    }

    void press_f3() {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.keysym.scancode = SDL_SCANCODE_F3;
        renderer().impl()->input.handle_event(event, *renderer().impl());
    }
};

TEST_F(PerfOverlay, ShownFromThePerformanceSetting) {
    struct Case {
        const char* performance;
        bool shown;
    };
    for (const Case& c : {Case{"off", false}, Case{"overlay", true}, Case{"overlay+log", true}, Case{"log", false}}) {
        SCOPED_TRACE(c.performance);
        environment_.set("VESK_PERF", c.performance);
        kelvane::settings::reset_store_for_tests();
        START_RENDERER_OR_SKIP();
        EXPECT_EQ(renderer().perf_overlay_shown(), c.shown);
        renderer_.reset();
    }
}

TEST_F(PerfOverlay, SwitchedByF3AndTheSetter) {
    START_RENDERER_OR_SKIP();
    ASSERT_FALSE(renderer().perf_overlay_shown());
    press_f3();
    EXPECT_TRUE(renderer().perf_overlay_shown());
    press_f3();
    EXPECT_FALSE(renderer().perf_overlay_shown());
    renderer().set_perf_overlay(true);
    EXPECT_TRUE(renderer().perf_overlay_shown());
    // Without its resources the panel stays hidden whatever asks for it.
    renderer().impl()->destroy_overlay();
    renderer().set_perf_overlay(true);
    EXPECT_FALSE(renderer().perf_overlay_shown());
    press_f3();
    EXPECT_FALSE(renderer().perf_overlay_shown());
}

TEST_F(PerfOverlay, DrawnIntoTheWindowAtItsPlaceAndScale) {
    struct Case {
        const char* window;
        uint32_t width;
        uint32_t scale;
    };
    for (const Case& c : {Case{"960x544", 960, 1}, Case{"1280x720", 1280, 2}}) {
        SCOPED_TRACE(c.window);
        environment_.set("VESK_WINDOW_SIZE", c.window);
        START_RENDERER_OR_SKIP();
        renderer().set_perf_overlay(true);
        const BmpPicture window = present_red_and_capture();
        ASSERT_EQ(window.width, c.width);
        const uint32_t k = c.scale;
        const auto at_panel = [&](uint32_t x, uint32_t y, uint32_t dx = 0, uint32_t dy = 0) {
            return window.at(4 * k + x * k + dx, 4 * k + y * k + dy);
        };
        const std::array<int, 3> red{255, 0, 0};
        // The game around the panel, the panel's background, a lit pixel of
        // "MEASURING" (the top left of its M) with its unlit neighbour, and
        // a guide dot; each panel pixel covers k x k window pixels.
        EXPECT_EQ(window.at(4 * k - 1, 4 * k - 1), red);
        EXPECT_EQ(window.at(4 * k + 196 * k, 4 * k + 10), red);
        EXPECT_EQ(window.at(4 * k + 10, 4 * k + 72 * k), red);
        EXPECT_EQ(at_panel(0, 0), rgb(kelvane::perf::kOverlayBackground));
        EXPECT_EQ(at_panel(195, 71, k - 1, k - 1), rgb(kelvane::perf::kOverlayBackground));
        EXPECT_EQ(at_panel(2, 2), rgb(kelvane::perf::kOverlayText));
        EXPECT_EQ(at_panel(2, 2, k - 1, k - 1), rgb(kelvane::perf::kOverlayText));
        EXPECT_EQ(at_panel(3, 2), rgb(kelvane::perf::kOverlayBackground));
        EXPECT_EQ(at_panel(2, 50), rgb(kelvane::perf::kOverlayGuide));
        renderer_.reset();
    }
}

TEST_F(PerfOverlay, LeftOutOfHiddenPanelsAndUiFrames) {
    START_RENDERER_OR_SKIP();
    renderer().set_perf_overlay(false);
    const BmpPicture window = present_red_and_capture();
    ASSERT_GT(window.width, 0u);
    EXPECT_EQ(window.at(6, 6), (std::array<int, 3>{255, 0, 0}));
    renderer().set_perf_overlay(true);
    const std::filesystem::path path = folder_ / "ui.bmp";
    renderer().capture_window(path.string());
    renderer().present_ui(true);
    EXPECT_EQ(read_bmp(path).at(6, 6), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(PerfOverlay, PastedIntoFrameCaptures) {
    START_RENDERER_OR_SKIP();
    renderer().set_internal_scale(1);  // a frame capture at the guest's own size
    renderer().set_perf_overlay(true);
    present_red_and_capture();
    const std::filesystem::path shown = folder_ / "frame.bmp";
    ASSERT_TRUE(renderer().capture_frame(shown.string()));
    const BmpPicture frame = read_bmp(shown);
    ASSERT_EQ(frame.width, 480u);
    EXPECT_EQ(frame.at(3, 3), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(frame.at(4, 4), rgb(kelvane::perf::kOverlayBackground));
    EXPECT_EQ(frame.at(6, 6), rgb(kelvane::perf::kOverlayText));
    EXPECT_EQ(frame.at(200, 10), (std::array<int, 3>{255, 0, 0}));

    renderer().set_perf_overlay(false);
    const std::filesystem::path hidden = folder_ / "hidden.bmp";
    ASSERT_TRUE(renderer().capture_frame(hidden.string()));
    EXPECT_EQ(read_bmp(hidden).at(6, 6), (std::array<int, 3>{255, 0, 0}));
}

}  // namespace
