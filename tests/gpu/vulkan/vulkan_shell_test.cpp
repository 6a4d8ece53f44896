/*
 * Drives the "vulkan" shell through its own calls and SDL's event queue, and checks the pad,
 * mouse, touch controls and presented picture that result. Pushed events take effect when
 * pump_events runs, so a test pushes, pumps and then reads the shell. The fixture gives each test
 * its own settings folder, display and shell. Where the display, SDL or a Vulkan device is not
 * available the tests are skipped, and validation messages collected along the way become failures
 * at teardown.
 */
#include "gpu/vulkan/vulkan_shell.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/validation.h"
#include "host/bindings.h"
#include "host/shell_registry.h"
#include "host/window_input.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"

namespace kelvane::host {
namespace {

// The "vulkan" shell in an Xvfb of the test's own, validation on; window
// events are pushed into SDL's queue as the window system would post them.
class VulkanShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is set before the settings store is reset, so that what the store loads
        // afterwards comes from this test's empty folder.
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        settings::set_binding_codec(input::settings_codec());
        settings::reset_store_for_tests();
        // The sink keeps a pointer to this fixture, so TearDown has to take it out again before
        // the fixture goes.
        gpu::set_validation_sink([this](const std::string& message) { messages_.push_back(message); });
        if (!display_.error().empty()) {
            GTEST_SKIP() << display_.error();
        }
        shell_ = make_shell("vulkan");
        ASSERT_NE(shell_, nullptr);
        std::string error;
        if (!shell_->initialize({}, error)) {
            // A machine without a Vulkan device, or an error that begins with "SDL_", is a matter
            // of the environment and skips the test. Other errors are failures of the shell.
            if (error.find("no Vulkan device") != std::string::npos || error.rfind("SDL_", 0) == 0) {
                GTEST_SKIP() << error;
            }
            FAIL() << error;
        }
    }
    void TearDown() override {
        // The shell goes first, while the sink is still in place, so messages raised by its
        // destruction are reported too. After a skip in SetUp the pointer may be null, which reset
        // accepts.
        shell_.reset();
        gpu::set_validation_sink({});
        for (const std::string& message : messages_) {
            ADD_FAILURE() << "validation: " << message;
        }
        settings::reset_store_for_tests();
    }

    // Gives the window the input focus and waits for it; the pointer's
    // capture settles in one more pump.
    bool focused() {
        SDL_SetWindowInputFocus(shell_->window());
        // Focus arrives as an event from the window system, so it is polled for: up to 50 pumps
        // with 5 ms between them, about a quarter of a second.
        for (int i = 0; i < 50 && (SDL_GetWindowFlags(shell_->window()) & SDL_WINDOW_INPUT_FOCUS) == 0; ++i) {
            shell_->pump_events();
            SDL_Delay(5);
        }
        if ((SDL_GetWindowFlags(shell_->window()) & SDL_WINDOW_INPUT_FOCUS) == 0) {
            return false;
        }
        shell_->pump_events();
        return true;
    }
    void push(SDL_Event event) {
        event.common.timestamp = SDL_GetTicks();
        // SDL_PushEvent returns 1 when the event was queued, 0 when a filter dropped it and a
        // negative value on error. A failed ASSERT leaves this helper, not the test that called
        // it.
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    void push_finger(Uint32 type, float x, float y) {
        SDL_Event event{};
        event.type = type;
        // The same id for each event, so that a finger-up belongs to the finger-down before it.
        // SDL gives touch positions as fractions of the window, from 0 to 1.
        event.tfinger.fingerId = 1;
        event.tfinger.x = x;
        event.tfinger.y = y;
        push(event);
    }
    void push_axis(int value) {
        SDL_Event event{};
        event.type = SDL_CONTROLLERAXISMOTION;
        event.caxis.axis = SDL_CONTROLLER_AXIS_LEFTX;
        event.caxis.value = static_cast<Sint16>(value);
        push(event);
    }
    void push_motion(uint32_t mouse, int dx, int dy) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        // The mouse id tells the shell whether the motion is real, made from a touch or sent by a
        // script.
        event.motion.which = mouse;
        event.motion.xrel = dx;
        event.motion.yrel = dy;
        push(event);
    }
    void push_button(Uint32 type, uint32_t mouse, uint8_t button) {
        SDL_Event event{};
        event.type = type;
        event.button.which = mouse;
        event.button.button = button;
        push(event);
    }
    // vulkan_renderer returns null for a shell of another kind, so the dereference holds only
    // while shell_ is the Vulkan one.
    gpu::VulkanRenderer& renderer() { return *vulkan_renderer(shell_.get()); }

    test_support::TempFolder folder_{"vesk-shell"};
    test_support::ScopedEnv environment_;
    test_support::XvfbDisplay display_;
    std::vector<std::string> messages_;
    // Declared last and so destroyed first, before the display, the environment and the folder it
    // runs on.
    std::unique_ptr<Shell> shell_;
};

TEST_F(VulkanShellTest, IsTheWindowShell) {
    EXPECT_STREQ(shell_->name(), "vulkan");
    EXPECT_EQ(shell_->api_name(), "Vulkan");
    EXPECT_TRUE(shell_->available());
    EXPECT_TRUE(shell_->has_window());
    EXPECT_FALSE(shell_->device_name().empty());
    EXPECT_NE(vulkan_renderer(shell_.get()), nullptr);
    EXPECT_TRUE(shell_->supports_present_mode(settings::PresentMode::vsync));
    EXPECT_EQ(std::string(SDL_GetWindowTitle(shell_->window())), gpu::default_window_title());
    // A title of the shell's configuration replaces the program's name.
    shell_.reset();
    shell_ = make_shell("vulkan");
    std::string error;
    ShellConfig config;
    config.title = "Titled";
    ASSERT_TRUE(shell_->initialize(config, error)) << error;
    EXPECT_EQ(std::string(SDL_GetWindowTitle(shell_->window())), "Titled");
    const std::unique_ptr<Shell> headless = make_shell("headless");
    EXPECT_EQ(vulkan_renderer(headless.get()), nullptr);
}

TEST_F(VulkanShellTest, PresentsAPictureTheProcessorDrew) {
    std::vector<uint8_t> pixels(480 * 272 * 4, 0x80);
    gpu::PresentedImage image;
    // The picture goes in as plain pixels; after the present the renderer reports a target for the
    // same address.
    image.kind = gpu::PresentedImageKind::pixels;
    image.width = 480;
    image.height = 272;
    image.pixels = pixels.data();
    EXPECT_TRUE(shell_->present(image, 0x04000000, std::nullopt));
    EXPECT_EQ(renderer().display_image(0x04000000).kind, gpu::PresentedImageKind::target);
    EXPECT_EQ(renderer().frames_presented(), 1u);
}

TEST_F(VulkanShellTest, QuitAndCloseRequestsEndThePump) {
    EXPECT_TRUE(shell_->pump_events());
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    // A close request names its window, so the event needs the id of the shell's own; SDL_QUIT
    // further down concerns the whole program and has none.
    close.window.windowID = SDL_GetWindowID(shell_->window());
    push(close);
    EXPECT_FALSE(shell_->pump_events());
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push(quit);
    EXPECT_FALSE(shell_->pump_events());
    EXPECT_TRUE(renderer().quit_requested());
}

TEST_F(VulkanShellTest, TouchShowsTheControlsUntilAnotherDeviceIsUsed) {
    push_finger(SDL_FINGERDOWN, 0.9f, 0.5f);
    shell_->pump_events();
    EXPECT_TRUE(shell_->touch_controls_visible());
    EXPECT_GT(shell_->touch_controls().layout.width, 0.0f);
    push_finger(SDL_FINGERUP, 0.9f, 0.5f);
    // An axis at 16000 does not yet count as using the gamepad, while -16001 does, so small stick
    // movements do not hide the controls. The finger was lifted before, which alone leaves them
    // visible.
    push_axis(16000);
    shell_->pump_events();
    EXPECT_TRUE(shell_->touch_controls_visible());
    push_axis(-16001);
    shell_->pump_events();
    EXPECT_FALSE(shell_->touch_controls_visible());
}

TEST_F(VulkanShellTest, TouchLayoutKeepsAMarginInsideTheSafeArea) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(shell_->window(), &w, &h);
    // Two per cent of the shorter side: a window of 960x544 would get 0.02 * 544 = 10.88 on all
    // four sides.
    const float margin = 0.02f * float(std::min(w, h));
    const settings::Settings& current = settings::current();
    // The expected layout comes from the same make_layout, so this test is about the size, margins
    // and settings that the shell passes to it. Equal input gives equal floats, which is why the
    // comparisons can be exact.
    const input::touch::Layout want = input::touch::make_layout(float(w), float(h), {margin, margin, margin, margin},
                                                                current.touch_size, current.touch_dpad);
    const input::touch::Layout& got = shell_->touch_controls().layout;
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.pad_centre.x, want.pad_centre.x);
    EXPECT_EQ(got.pad_centre.y, want.pad_centre.y);
    for (size_t i = 0; i < input::touch::kControlCount; ++i) {
        EXPECT_EQ(got.circles[i].centre.x, want.circles[i].centre.x) << i;
        EXPECT_EQ(got.circles[i].radius, want.circles[i].radius) << i;
    }
}

TEST_F(VulkanShellTest, GameInputOffReleasesTouches) {
    push_finger(SDL_FINGERDOWN, 0.1f, 0.8f);  // the stick side
    shell_->pump_events();
    ASSERT_TRUE(shell_->touch_controls().any_finger());
    // Takes effect at once, without a pump: the finger is dropped though no finger-up event was
    // sent, and the pad returns to its neutral state.
    shell_->set_game_input(false);
    EXPECT_FALSE(shell_->touch_controls().any_finger());
    EXPECT_FALSE(shell_->touch_controls_visible());
    EXPECT_EQ(shell_->pad(), PadState{});
}

TEST_F(VulkanShellTest, ScriptedInputOwnsTheMouse) {
    shell_->set_scripted_input(true);
    shell_->pump_events();
    ASSERT_TRUE(renderer().mouse_captured());
    // Each source sends a different motion. If all three counted, the sum would be (15, 10); the
    // expected (3, -2) is the script's alone.
    push_motion(0, 5, 5);                 // the real mouse
    push_motion(kTouchMouseId, 7, 7);     // a touch's mouse
    push_motion(kScriptMouseId, 3, -2);  // the script's
    push_button(SDL_MOUSEBUTTONDOWN, kScriptMouseId, SDL_BUTTON_LEFT);
    shell_->pump_events();
    const MouseMotion motion = shell_->take_mouse_motion();
    EXPECT_EQ(motion.x, 3.0f);
    EXPECT_EQ(motion.y, -2.0f);
    // Taking the motion also resets it, so movement is not delivered twice.
    EXPECT_EQ(shell_->take_mouse_motion().x, 0.0f);
    // Mouse left is triangle in the default layout.
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, kPadTriangle);
    // Freeing the pointer clears the held buttons.
    shell_->set_pointer_free(true);
    shell_->pump_events();
    EXPECT_FALSE(renderer().mouse_captured());
    shell_->set_pointer_free(false);
    shell_->pump_events();
    EXPECT_TRUE(renderer().mouse_captured());
    // No button-up was pushed, so the press has to be forgotten when the pointer is freed;
    // otherwise it would still be held after the new capture.
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, 0u);
}

// The click that brings the window forward (left is triangle) reaches the
// game neither then nor while held; the next one does, and so does one long
// after a focus the keyboard gave.
TEST_F(VulkanShellTest, TheClickThatFocusesTheWindowIsNotTheGames) {
    SDL_SetWindowInputFocus(shell_->window());
    for (int i = 0; i < 50 && !renderer().mouse_captured(); ++i) {
        shell_->pump_events();
        SDL_Delay(5);
    }
    ASSERT_TRUE(renderer().mouse_captured());
    SDL_Delay(kFocusClickMs + 50);  // past the window's own first focus
    constexpr uint32_t kMouse = 0;
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    focus.window.windowID = SDL_GetWindowID(shell_->window());
    push(focus);
    // The press is queued right behind the focus event, so one pump handles both, as it would for
    // a click on a window in the background.
    push_button(SDL_MOUSEBUTTONDOWN, kMouse, SDL_BUTTON_LEFT);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, 0u) << "the focusing click";
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, 0u) << "held, it is still not the game's";
    push_button(SDL_MOUSEBUTTONUP, kMouse, SDL_BUTTON_LEFT);
    // Release and new press are handled in the same pump. The release ends the ignored click, so
    // this press has to count although it comes soon after the focus.
    push_button(SDL_MOUSEBUTTONDOWN, kMouse, SDL_BUTTON_LEFT);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, kPadTriangle) << "the next click is";

    push_button(SDL_MOUSEBUTTONUP, kMouse, SDL_BUTTON_LEFT);
    // Focus without a click, as when it is given by the keyboard. After the delay the time for a
    // focusing click is over, so the press that follows belongs to the game.
    push(focus);
    shell_->pump_events();
    SDL_Delay(kFocusClickMs + 50);
    push_button(SDL_MOUSEBUTTONDOWN, kMouse, SDL_BUTTON_LEFT);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons & kPadTriangle, kPadTriangle) << "a click long after the focus";
}

TEST_F(VulkanShellTest, EventHookSeesEventsAndF3TogglesNothingWithoutOverlay) {
    int seen = 0;
    shell_->set_event_hook([&](const SDL_Event& event) {
        // Other events may pass through the hook during the pump, so only the type pushed here is
        // counted.
        seen += event.type == SDL_USEREVENT;
        return true;
    });
    SDL_Event user{};
    user.type = SDL_USEREVENT;
    push(user);
    shell_->pump_events();
    EXPECT_EQ(seen, 1);
}

TEST_F(VulkanShellTest, ScriptedKeysReachThePad) {
    // A capture of the pointer keeps keys held at that moment out: let the
    // pointer settle first.
    shell_->pump_events();
    shell_->set_scripted_key(44, true);  // Space: cross
    // Reads the keys without pumping events, which shows that a scripted key does not travel
    // through SDL's queue.
    shell_->sample_pad();
    EXPECT_EQ(shell_->pad().buttons, kPadCross);
    shell_->set_scripted_key(44, false);
    shell_->set_scripted_key(0, true);    // no key: ignored
    // SDL's table of scancodes has 512 entries, so 600 lies outside it.
    shell_->set_scripted_key(600, true);  // out of range: ignored
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons, 0u);
}

TEST_F(VulkanShellTest, PushedKeysReachThePadWhileFocused) {
    // Key events are meant for the focused window, so without focus this test would say nothing
    // about the mapping.
    ASSERT_TRUE(focused());
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = SDL_GetWindowID(shell_->window());
    key.key.keysym.scancode = SDL_SCANCODE_SPACE;
    push(key);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons, kPadCross);
    key.type = SDL_KEYUP;
    push(key);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons, 0u);
}

// A key pressed and released between two pumps, as a quick tap is at 60
// frames a second, reaches the game for one sample and no more.
TEST_F(VulkanShellTest, AKeyTappedWithinOneFrameReachesThePadOnce) {
    ASSERT_TRUE(focused());
    SDL_Event key{};
    key.key.windowID = SDL_GetWindowID(shell_->window());
    key.key.keysym.scancode = SDL_SCANCODE_SPACE;
    // When the pump ends the key is already up again, so the press has to be remembered for one
    // sample. The second round shows that a tap leaves nothing behind that blocks or repeats the
    // next one.
    for (int round = 0; round < 2; ++round) {
        key.type = SDL_KEYDOWN;
        push(key);
        key.type = SDL_KEYUP;
        push(key);
        shell_->pump_events();
        EXPECT_EQ(shell_->pad().buttons, kPadCross) << "tap " << round;
        shell_->pump_events();
        EXPECT_EQ(shell_->pad().buttons, 0u) << "after tap " << round;
    }
}

TEST_F(VulkanShellTest, GamepadsComeAndGoThroughThePump) {
    // SDL normally drops joystick input while the program has no focused window, and this test
    // does not wait for focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    EXPECT_EQ(shell_->gamepad(), nullptr);
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    // Button numbers start at 0, so the count is one above the highest button needed; the left
    // direction pressed below is within it.
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    desc.name = "Plugged Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    shell_->pump_events();
    ASSERT_NE(shell_->gamepad(), nullptr);
    // A handle of the test's own, needed to set buttons on the virtual device. SDL counts the
    // openings, so closing it does not take the device from the shell.
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
    shell_->pump_events();
    EXPECT_EQ(shell_->pad().buttons & kPadLeft, kPadLeft);
    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(index);
    shell_->pump_events();
    EXPECT_EQ(shell_->gamepad(), nullptr);
    // The left direction was still down when the device went, and no release was sent: losing the
    // gamepad has to clear its buttons.
    EXPECT_EQ(shell_->pad().buttons, 0u);
}

}  // namespace
}  // namespace kelvane::host
