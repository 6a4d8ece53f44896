// The Video page in real UI frames: which rows exist, each row's step and
// wrap stepped with keys, the notes, and the restore button, with the
// window size, texture filtering and settings.ini read back.
#include "menu/video_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/game_profile.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/common/stub_shell.h"
#include "tests/menu/menu_fixture.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using kelvane::settings::current;

// A shell that offers what a test says, in place of the window's shell
// while the page is drawn.
class OfferingShell : public test_support::StubShell {
public:
    // What the shell claims to support, all on at first; a test turns a flag off to see the rows
    // that depend on it go or change.
    bool interpolation = true;
    bool perf = true;
    bool stretch = true;
    float refresh = 60;
    double now = 60;
    bool supports_frame_interpolation() override { return interpolation; }
    bool supports_perf_overlay() override { return perf; }
    // Stretch follows the flag, while each other aspect, Fill among them, is reported as
    // supported.
    bool supports_aspect(kelvane::settings::Aspect a) override {
        return a != kelvane::settings::Aspect::stretch || stretch;
    }
    bool supports_present_mode(kelvane::settings::PresentMode) override { return true; }
    float display_refresh() override { return refresh; }
    double frame_rate_now() override { return now; }
    void set_frame_rate(kelvane::settings::FrameRate) override { ++applied; }
    // This and the similar setters keep the last value, so a test can see that a step reached the
    // shell as well as the settings.
    void set_fullscreen(bool on) override { fullscreen = on; }
    void set_sharp_screen(bool on) override { sharp = on; }
    void set_frame_rate_auto(bool on) override { rate_auto = on; }
    void set_window_scale(unsigned) override { ++applied; }
    void set_perf_overlay(bool on) override { overlay = on; }
    int applied = 0;
    bool overlay = false;
    bool fullscreen = false;
    bool sharp = false;
    bool rate_auto = true;
};

// Kept outside the fixture because the source functions below take no argument to find it by. They
// read these on each call, so a test can change them between steps.
ScaleBackend* test_backend = nullptr;
kelvane::gpu::VulkanRenderer* test_renderer = nullptr;
double test_rate = 30;

kelvane::gpu::GeBackend* backend_source() {
    return test_backend;
}
kelvane::gpu::VulkanRenderer* renderer_source() {
    return test_renderer;
}
double rate_source() {
    return test_rate;
}

// Gives an empty string if the file can't be opened, so a search for a key in it then fails.
std::string settings_file(const std::filesystem::path& folder) {
    std::ifstream file(folder / "settings.ini");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class VideoPage : public MenuPage {
protected:
    // These globals outlive a single test, so each one starts again with no backend, no renderer
    // and a game running at 30.
    void SetUp() override {
        MenuPage::SetUp();
        test_backend = nullptr;
        test_renderer = nullptr;
        test_rate = 30;
        set_video_sources({backend_source, renderer_source, rate_source});
    }
    void TearDown() override {
        // Cleared before the base class tears down, so that the sources don't hand out a renderer
        // or backend that is going away.
        test_backend = nullptr;
        test_renderer = nullptr;
        MenuPage::TearDown();
    }
    // Backend and renderer both there.
    void full() {
        // Call this after START_RENDERER_OR_SKIP, as it takes the renderer's pointer at that
        // moment.
        test_backend = &backend_;
        test_renderer = renderer();
    }
    void page() override {
        // The offering shell is in place just for the video_page call; the rest of the frame runs
        // with the real one, which is put back straight after.
        kelvane::host::Shell* real = layer().shell;
        if (offering_) {
            layer().shell = &offer_;
        }
        video_page(state_);
        layer().shell = real;
    }

    // Belongs to the fixture, so the page's state carries over from one frame to the next within a
    // test.
    MenuState state_ = fresh_menu_state(false);
    ScaleBackend backend_;
    OfferingShell offer_;
    bool offering_ = false;
};

// Matches the whole label, so a row whose text has changed, such as the aspect row without
// Stretch, counts as another row.
bool has(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

TEST_F(VideoPage, RowsNeedTheirBackendRendererAndShellSupport) {
    START_RENDERER_OR_SKIP();
    std::vector<std::string> r = rows();
    // With no backend and no renderer, the resolution and texture rows are missing and the page
    // starts at Display.
    const std::vector<std::string> bare{"Display", "Window size", "Aspect ratio (Original / Stretch)",
                                        "Scaling filter", "Vsync", "Frame rate", "Lower when behind",
                                        "Game speed", "Fast loading", "Performance", "[font rows]",
                                        "Restore video defaults"};
    // Must stop the test if there are too few rows: the range copied in the next check would run
    // past the end.
    ASSERT_GE(r.size(), bare.size());
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + static_cast<long>(bare.size())), bare);
    EXPECT_EQ(r.size(), bare.size() + kelvane::game().game_options.size()) << "then the game's options";

    full();
    r = rows();
    EXPECT_EQ(r[0], "Resolution");
    EXPECT_TRUE(has(r, "Texture filter"));
    EXPECT_TRUE(has(r, "Texture pack"));
    EXPECT_TRUE(has(r, "[texture pack rows]"));

    offering_ = true;
    offer_.interpolation = false;
    offer_.perf = false;
    offer_.stretch = false;
    r = rows();
    EXPECT_FALSE(has(r, "Frame rate"));
    EXPECT_FALSE(has(r, "Lower when behind"));
    EXPECT_FALSE(has(r, "Performance"));
    EXPECT_TRUE(has(r, "Aspect ratio (Original)"));
}

TEST_F(VideoPage, ResolutionAndWindowSizeWrapAndApplyAtOnce) {
    START_RENDERER_OR_SKIP();
    full();
    // 6 and 0 are neighbours in the cycle: right from 6 gives 0, and left from 0 gives 6 again.
    current().internal_scale = 6;
    step("Resolution", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().internal_scale, 0u);
    // A single entry, 0, shows that the step itself passed the new scale on, once.
    EXPECT_EQ(backend_.scales, std::vector<uint32_t>{0});
    step("Resolution", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().internal_scale, 6u);
    // 8 lies beyond the point where the cycle wraps. A step left still takes just one off, to 7,
    // and doesn't jump back to 6.
    current().internal_scale = 8;
    step("Resolution", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().internal_scale, 7u);
    EXPECT_NE(footer_of("Resolution").find("Auto draws the game"), std::string::npos);

    current().window_scale = 2;
    EXPECT_TRUE(footer_of("Window size").find("The window's size") != std::string::npos);
    // The window size runs from 1 to 4 and wraps both ways.
    current().window_scale = 1;
    step("Window size", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().window_scale, 4u);
    step("Window size", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().window_scale, 1u);
    // Scale 1 is the PSP's own 480x272, so this reads the effect from the window and not from the
    // setting.
    EXPECT_EQ(window_size_when(272), std::make_pair(480, 272));
    // Drops the values held in memory, so that what current() gives next has to come from what the
    // steps saved.
    kelvane::settings::reset_store_for_tests();
    EXPECT_EQ(current().window_scale, 1u) << "saved";
    EXPECT_EQ(current().internal_scale, 7u);
}

TEST_F(VideoPage, TwoValuedRowsFlipOnAnyStepAndApply) {
    START_RENDERER_OR_SKIP();
    offering_ = true;
    // The row "Lower when behind" is greyed at the game's own rate of 30, so another rate is
    // needed for its steps to count.
    current().frame_rate = kelvane::settings::FrameRate::fps60;
    for (SDL_Scancode key : {SDL_SCANCODE_RIGHT, SDL_SCANCODE_LEFT}) {
        // The old value is noted before each step, so the check holds whatever the setting starts
        // as and for both keys.
        const bool fullscreen = current().fullscreen;
        step("Display", key);
        EXPECT_NE(current().fullscreen, fullscreen);
        EXPECT_EQ(offer_.fullscreen, current().fullscreen);
        const bool sharp = current().sharp_screen;
        step("Scaling filter", key);
        EXPECT_NE(current().sharp_screen, sharp);
        EXPECT_EQ(offer_.sharp, current().sharp_screen);
        const bool rate_auto = current().frame_rate_auto;
        step("Lower when behind", key);
        EXPECT_NE(current().frame_rate_auto, rate_auto);
        EXPECT_EQ(offer_.rate_auto, current().frame_rate_auto);
    }
    const bool loading = current().fast_loading;
    step("Fast loading", SDL_SCANCODE_SPACE);
    EXPECT_NE(current().fast_loading, loading);
    step("Game speed", SDL_SCANCODE_RIGHT);
    EXPECT_TRUE(current().unthrottled);
    // Steps back to limited speed as well, since Unlimited would also grey "Lower when behind" and
    // hide the reason tested below.
    step("Game speed", SDL_SCANCODE_RIGHT);
    EXPECT_FALSE(current().unthrottled);
    // Matches test_rate, which is 30 here, so the step that follows must change nothing.
    current().frame_rate = kelvane::settings::FrameRate::fps30;
    const bool rate_auto = current().frame_rate_auto;
    step("Lower when behind", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().frame_rate_auto, rate_auto) << "greyed at the game's own rate";
    kelvane::settings::reset_store_for_tests();
    EXPECT_NE(current().fast_loading, loading) << "saved";
}

TEST_F(VideoPage, InFullScreenTheWindowSizeIsGreyed) {
    START_RENDERER_OR_SKIP();
    current().fullscreen = true;
    // A note stands on its own line after the row's description, so the newline in the search
    // string tells it from the description.
    EXPECT_NE(footer_of("Window size").find("\nFullscreen"), std::string::npos) << footer_;
    step("Window size", SDL_SCANCODE_RIGHT);
    // 2 is the scale the test started with; the step on the greyed row left it alone.
    EXPECT_EQ(current().window_scale, 2u);
}

TEST_F(VideoPage, AspectVsyncTextureFilterAndPerformanceSteps) {
    START_RENDERER_OR_SKIP();
    full();
    // The real shell is in use here, and with it Fill counts as Original. A step right therefore
    // goes on to Stretch, and the next one returns to Original.
    current().aspect = kelvane::settings::Aspect::fill;
    step("Aspect ratio", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().aspect, kelvane::settings::Aspect::stretch) << "Fill shows as Original without the hook";
    step("Aspect ratio", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().aspect, kelvane::settings::Aspect::original);
    EXPECT_EQ(footer_of("Aspect ratio"),
              "Original keeps the PSP's shape with black bars at the sides or top. Stretch fills the window by "
              "stretching the picture.");

    step("Texture filter", SDL_SCANCODE_RIGHT);
    EXPECT_TRUE(current().sharp_textures);
    // The renderer takes up the new filter when a frame begins, so its flag is read after this
    // call.
    renderer()->begin_frame();
    EXPECT_TRUE(renderer()->impl()->sharp_textures) << "applied to the renderer";

    offering_ = true;
    const uint32_t order[] = {1, 2, 3, 0};
    for (uint32_t next : order) {
        step("Performance", SDL_SCANCODE_RIGHT);
        EXPECT_EQ(current().performance, next);
        // The overlay is on for 1 and 2 and off for 3 and 0, so the shell is told on or off while
        // the setting keeps all four values.
        EXPECT_EQ(offer_.overlay, next == 1 || next == 2);
    }
    step("Performance", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().performance, 3u);

    // Every mode offered: On, mailbox, immediate, and round again.
    for (uint32_t next : {1u, 2u, 0u}) {
        step("Vsync", SDL_SCANCODE_RIGHT);
        EXPECT_EQ(static_cast<uint32_t>(current().present_mode), next);
    }
    // Read straight from the file with no store reset before it, so the step alone must have
    // written the key.
    EXPECT_NE(settings_file(folder_.path()).find("video.present_mode="), std::string::npos);
}

TEST_F(VideoPage, FrameRatesSkipTheGamesOwnAndExplainALoweredRate) {
    START_RENDERER_OR_SKIP();
    offering_ = true;
    struct Case {
        double rate;
        std::vector<uint32_t> cycle;
    };
    // For a game at 30 the steps visit 1 to 5 and then 0. For one at 60 the first step from fps30
    // lands on 3, so 1 and 2 don't come up.
    const Case cases[] = {{30, {1, 2, 3, 4, 5, 0}}, {60, {3, 4, 5, 0}}};
    for (const Case& c : cases) {
        test_rate = c.rate;
        current().frame_rate = kelvane::settings::FrameRate::fps30;
        for (uint32_t next : c.cycle) {
            step("Frame rate", SDL_SCANCODE_RIGHT);
            EXPECT_EQ(static_cast<uint32_t>(current().frame_rate), next) << c.rate;
        }
    }
    test_rate = 30;
    EXPECT_EQ(footer_of("Frame rate"),
              "Frames between the game's 30 a second, blending its movement. Steps down by itself rather than slow "
              "the game.");
    current().frame_rate = kelvane::settings::FrameRate::fps120;
    offer_.refresh = 60;
    // The chosen rate is 120, the display refreshes at 60 and 59.7 is reached. With Vsync on, the
    // footer names the refresh rate as the limit.
    offer_.now = 59.7;
    EXPECT_EQ(footer_of("Frame rate"), "With Vsync on, no faster than the display refreshes.");
    // Without that limit, the same 59.7 against 120 is explained as a lowered rate instead.
    current().present_mode = kelvane::settings::PresentMode::mailbox;
    EXPECT_EQ(footer_of("Frame rate"), "Lowered to keep the game at full speed; it tries the chosen rate again later.");
    std::vector<std::string> r = rows();
    EXPECT_TRUE(has(r, "Frame rate")) << "the value is not part of the dump";
}

TEST_F(VideoPage, UnlimitedGameSpeedGreysTheRowsThatDependOnIt) {
    // The variable has to be set before the store is reset, as the override is picked up when the
    // settings are loaded again.
    environment_.set("VESK_UNTHROTTLED", "1");
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    ASSERT_TRUE(current().unthrottled);
    EXPECT_NE(footer_of("Game speed").find("\nSet by VESK_UNTHROTTLED"), std::string::npos);
    EXPECT_NE(footer_of("Frame rate").find("\nGame speed is Unlimited"), std::string::npos);
    EXPECT_NE(footer_of("Fast loading").find("\nGame speed is Unlimited"), std::string::npos);
    // Holds the description alone: the row is greyed, but no second line says why.
    const std::string behind = footer_of("Lower when behind");
    EXPECT_EQ(behind.find('\n'), std::string::npos) << "greyed without a note: " << behind;
    const bool before = current().frame_rate_auto;
    step("Lower when behind", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().frame_rate_auto, before);
    // The row is greyed, so the rate stays at 30 after the step.
    step("Frame rate", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().frame_rate, kelvane::settings::FrameRate::fps30);

    // VESK_UNTHROTTLED is still set, so two notes could apply to this row; the one about its own
    // variable is shown.
    environment_.set("VESK_FRAME_RATE", "60");
    kelvane::settings::reset_store_for_tests();
    EXPECT_NE(footer_of("Frame rate").find("\nSet by VESK_FRAME_RATE"), std::string::npos) << "its own note wins";
}

TEST_F(VideoPage, TheTexturePackRowSaysWhereThePackIsLooked_for) {
    START_RENDERER_OR_SKIP();
    full();
    const std::string footer = footer_of("Texture pack");
    // The expected text takes its last line from texture_pack_note, so this checks how the footer
    // is put together. The check after it pins the note's wording for a missing pack.
    EXPECT_EQ(footer, std::string("Draws an HD texture pack (textures.ini and its images) from textures/") +
                          kelvane::game().disc_id + " in the data folder instead of the game's textures.\n" +
                          texture_pack_note(renderer()->texture_pack_status(), renderer()->texture_pack_folder()));
    EXPECT_NE(footer.find("\nNo pack in " + renderer()->texture_pack_folder()), std::string::npos) << footer;
}

TEST_F(VideoPage, RestoreLeavesOverriddenAndTextKeysAndAppliesEverything) {
    environment_.set("VESK_FRAME_RATE", "60");
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    full();
    // A reference to the live settings, so the values that the restore writes show up through s
    // without another call to current().
    kelvane::settings::Settings& s = current();
    ASSERT_EQ(s.frame_rate, kelvane::settings::FrameRate::fps60);
    s.window_scale = 1;
    s.internal_scale = 5;
    s.aspect = kelvane::settings::Aspect::stretch;
    s.sharp_screen = true;
    s.sharp_textures = true;
    s.unthrottled = true;
    s.performance = 3;
    s.font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    s.weight = 2;
    // Turns a 0 or 1 option to its other value: a default of 1 gives 0, and 0 gives 1. It needs a
    // game with at least one option.
    s.game_options[0] = 1 - kelvane::game().game_options[0].default_value;
    step("Restore video defaults", SDL_SCANCODE_SPACE);
    const kelvane::settings::Settings& d = kelvane::settings::defaults();
    EXPECT_EQ(s.window_scale, d.window_scale);
    EXPECT_EQ(s.internal_scale, d.internal_scale);
    EXPECT_EQ(s.aspect, d.aspect);
    EXPECT_EQ(s.sharp_screen, d.sharp_screen);
    EXPECT_EQ(s.sharp_textures, d.sharp_textures);
    EXPECT_EQ(s.unthrottled, d.unthrottled);
    EXPECT_EQ(s.performance, d.performance);
    // The rate comes from the environment, so the restore leaves it at 60; the font and weight
    // below are left as they were too.
    EXPECT_EQ(s.frame_rate, kelvane::settings::FrameRate::fps60) << "overridden";
    EXPECT_EQ(s.font, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    EXPECT_EQ(s.weight, 2u);
    EXPECT_EQ(s.game_options[0], kelvane::game().game_options[0].default_value);
    // Earlier entries don't matter; the last scale passed to the backend must be the default.
    EXPECT_EQ(backend_.scales.back(), d.internal_scale);
    renderer()->begin_frame();
    EXPECT_FALSE(renderer()->impl()->sharp_textures);
    // With the default scale of 2 the height is 544 and the width 480 * 544 / 272 = 960.
    // Multiplying first keeps the integer division exact.
    const int height = static_cast<int>(272 * d.window_scale);
    EXPECT_EQ(window_size_when(height), std::make_pair(480 * height / 272, height));
    // Loads the settings again to show that both the restored scale and the untouched weight were
    // saved.
    kelvane::settings::reset_store_for_tests();
    EXPECT_EQ(current().window_scale, d.window_scale) << "saved";
    EXPECT_EQ(current().weight, 2u);
}

}  // namespace
}  // namespace ui_test
