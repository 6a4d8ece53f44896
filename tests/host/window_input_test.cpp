// The window's event pump and the pad it samples, on a window of an X
// server of the test's own; the pointer is the input script's, so that it
// is captured without the window having the focus.
#include "host/window_input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "config/store.h"
#include "host/bindings.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"

namespace kelvane::host {
namespace {

class NoRequests : public WindowRequests {
public:
    void request_display_info() override {}
    void request_suboptimal() override {}
    void request_rebuild() override {}
    void request_follow_window() override {}
};

class WindowPump : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.error().empty()) {
            GTEST_SKIP() << display_.error();
        }
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        settings::set_binding_codec(input::settings_codec());
        settings::reset_store_for_tests();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        input_.window = SDL_CreateWindow("pump", 0, 0, 96, 64, SDL_WINDOW_HIDDEN);
        ASSERT_NE(input_.window, nullptr) << SDL_GetError();
        input_.scripted_input = true;
        pump();
        ASSERT_TRUE(input_.mouse_captured);
    }
    void TearDown() override {
        if (input_.window != nullptr) {
            SDL_DestroyWindow(input_.window);
            input_.window = nullptr;
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        settings::reset_store_for_tests();
    }

    void click(uint32_t type, uint32_t mouse = kScriptMouseId) {
        SDL_Event event{};
        event.type = type;
        event.button.which = mouse;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.windowID = SDL_GetWindowID(input_.window);
        event.common.timestamp = SDL_GetTicks();
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    uint32_t pump() {
        input_.pump_events(requests_, 0);
        return input_.pad.pad.buttons;
    }

    test_support::XvfbDisplay display_;
    test_support::TempFolder folder_{"vesk-pump"};
    test_support::ScopedEnv environment_;
    NoRequests requests_;
    WindowInput input_;
};

// A click whose press and release one pump takes reaches the game in that
// sample and not the next (mouse left is triangle in the default layout),
// as one held across pumps does for as long as it is held; a click of a
// mouse that does not count never does.
TEST_F(WindowPump, AClickBetweenTwoSamplesReachesTheGameOnce) {
    struct Case {
        const char* what;
        std::vector<std::function<void()>> batches;  // one pump after each
        std::vector<uint32_t> buttons;               // the pad after each pump
    };
    const auto down = [this] { click(SDL_MOUSEBUTTONDOWN); };
    const auto up = [this] { click(SDL_MOUSEBUTTONUP); };
    const Case cases[] = {
        {"pressed and released in one batch", {[&] { down(), up(); }, [] {}}, {kPadTriangle, 0}},
        {"two clicks in one batch", {[&] { down(), up(), down(), up(); }, [] {}}, {kPadTriangle, 0}},
        {"held across three pumps", {down, [] {}, up, [] {}}, {kPadTriangle, kPadTriangle, 0, 0}},
        {"released, then pressed and released again", {down, [&] { up(), down(), up(); }, [] {}},
         {kPadTriangle, kPadTriangle, 0}},
        {"the real mouse while the script owns the pointer",
         {[this] { click(SDL_MOUSEBUTTONDOWN, 0), click(SDL_MOUSEBUTTONUP, 0); }},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.batches.size(); ++i) {
            c.batches[i]();
            EXPECT_EQ(pump() & kPadTriangle, c.buttons[i]) << "after pump " << i;
        }
    }
    // A click taken while the pointer is let go counts neither then nor
    // once it is captured again.
    down();
    up();
    input_.pointer_free = true;
    EXPECT_EQ(pump() & kPadTriangle, 0u);
    input_.pointer_free = false;
    EXPECT_EQ(pump() & kPadTriangle, 0u);
}

}  // namespace
}  // namespace kelvane::host
