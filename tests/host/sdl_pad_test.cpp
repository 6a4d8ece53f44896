/*
 * Plugs SDL virtual joysticks into an SdlPad and checks which device it opens, what it prints and
 * which PadState it reports. The fixture resets the settings store and starts SDL's controller
 * subsystem; a test then attaches devices, feeds key or button events, and samples them into
 * pad_.pad. Printed lines are compared whole, so their wording is part of what is checked. The
 * last test builds its own SdlPad and drives it by frame number.
 */
#include "host/sdl_pad.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <vector>

#include "config/game_profile.h"
#include "config/store.h"
#include "host/bindings.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace kelvane::host {
namespace {

using test_support::Captured;

// SDL's virtual gamepads, attached and detached by the test.
class SdlPadTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        settings::set_binding_codec(input::settings_codec());
        settings::reset_store_for_tests();
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    // Open handles go first, then the devices, then the subsystem they belong to.
    void TearDown() override {
        pad_.close();
        for (SDL_Joystick* joystick : opened_) {
            SDL_JoystickClose(joystick);
        }
        // The remaining devices move down after each removal, so index 0 is detached again until
        // the count is zero.
        while (SDL_NumJoysticks() > 0) {
            SDL_JoystickDetachVirtual(0);
        }
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        settings::reset_store_for_tests();
    }

    // Attaches a virtual gamepad and returns its device index.
    int attach(const char* name, SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER) {
        // The type decides how a later scan treats the device: SDL supplies a mapping for a game
        // controller, but not for a flight stick.
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = static_cast<Uint16>(type);
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        // SDL numbers buttons from 0, so the last one needed plus one is the count that makes the
        // D-pad reachable by its own constants.
        desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
        desc.name = name;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        return index;
    }
    // Setting virtual buttons and axes takes an open handle. It is kept in opened_ because the pad
    // does not own it and TearDown has to close it.
    SDL_Joystick* handle(int index) {
        SDL_Joystick* joystick = SDL_JoystickOpen(index);
        opened_.push_back(joystick);
        return joystick;
    }
    // Indices shift when a device goes away, while an instance id stays with its device; the open
    // gamepad is therefore compared by id.
    static int32_t instance_id(int index) { return SDL_JoystickGetDeviceInstanceID(index); }
    // Updates SDL first, so state just set on a virtual device is visible to the pad. The fixed
    // arguments include no captured pointer, no mouse buttons and frame 0.
    PadState sample(bool focused = true) {
        SDL_GameControllerUpdate();
        pad_.sample(focused, false, 0, nullptr, 0);
        return pad_.pad;
    }

    test_support::TempFolder folder_{"vesk-pad"};
    test_support::ScopedEnv environment_;
    SdlPad pad_;
    std::vector<SDL_Joystick*> opened_;
};

constexpr int kKeyD = 7;      // stick right in the default layout
constexpr int kKeySpace = 44;  // cross

// The connection line names the right stick's use as the Controls page
// shows it: the camera only for a game that turns its camera with it.
TEST_F(SdlPadTest, TheConnectionLineSaysWhatTheRightStickDoes) {
    // The profile is shared by the whole process, so a copy is kept and put back at the end.
    const kelvane::GameProfile saved = kelvane::game();
    struct Case {
        kelvane::settings::RightStick setting;
        bool camera_offered;
        const char* said;
    };
    const Case cases[] = {
        {kelvane::settings::RightStick::camera, true, "as camera"},
        {kelvane::settings::RightStick::camera, false, "off"},
        {kelvane::settings::RightStick::dpad, false, "as D-pad"},
        {kelvane::settings::RightStick::off, true, "off"},
    };
    attach("Pad One");
    for (const Case& c : cases) {
        kelvane::mutable_game_for_tests().right_stick_camera = c.camera_offered;
        kelvane::settings::current().right_stick = c.setting;
        Captured out(std::cout);
        pad_.scan_gamepads();
        EXPECT_EQ(out.str(), std::string("[pad] Pad One connected; confirm on circle, right stick ") + c.said + "\n");
        // Closing lets the next turn's scan open the same device again and print a fresh line.
        pad_.close();
    }
    kelvane::mutable_game_for_tests() = saved;
}

TEST_F(SdlPadTest, ScanTakesTheFirstGamepadAndFollowsUnplugging) {
    attach("Pad One");
    attach("Pad Two");
    {
        Captured out(std::cout);
        pad_.scan_gamepads();
        EXPECT_EQ(out.str(), "[pad] Pad One connected; confirm on circle, right stick off\n");
    }
    ASSERT_NE(pad_.gamepad, nullptr);
    const int32_t first = pad_.gamepad_id;
    {
        Captured out(std::cout);
        pad_.close_gamepad(instance_id(1));  // the other one: ignored
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(pad_.gamepad_id, first);
    }
    // The used one goes away: the next one takes its place.
    const int32_t second = instance_id(1);
    // Pad Two now has index 0, which is why its id was read before this. With the first device
    // gone, the rescan inside close_gamepad can only find Pad Two.
    SDL_JoystickDetachVirtual(0);
    {
        Captured out(std::cout);
        pad_.close_gamepad(first);
        EXPECT_EQ(out.str(), "[pad] gamepad disconnected\n[pad] Pad Two connected; confirm on circle, right stick "
                             "off\n");
    }
    EXPECT_EQ(pad_.gamepad_id, second);
}

TEST_F(SdlPadTest, NoGamepadMeansKeyboardOnly) {
    Captured out(std::cout);
    pad_.scan_gamepads();
    EXPECT_EQ(out.str(), "[pad] no gamepad connected, keyboard only\n");
    EXPECT_EQ(pad_.gamepad, nullptr);
}

TEST_F(SdlPadTest, JoysticksWithoutAMappingAreReportedAndIgnored) {
    attach("Flight Stick", SDL_JOYSTICK_TYPE_FLIGHT_STICK);
    Captured out(std::cout);
    pad_.scan_gamepads();
    // This is the entire output: a joystick that is present but unusable does not also bring the
    // line about no gamepad.
    EXPECT_EQ(out.str(), "[pad] Flight Stick has no gamepad mapping, ignored\n");
    EXPECT_EQ(pad_.gamepad, nullptr);
}

TEST_F(SdlPadTest, TheScriptsGamepadDisplacesARealOne) {
    attach("Real Pad");
    pad_.scan_gamepads();
    const int script = attach(kScriptGamepadName);
    pad_.open_gamepad(script);
    EXPECT_EQ(pad_.gamepad_id, instance_id(script));
    const int other = attach("Another Pad");
    pad_.open_gamepad(other);
    EXPECT_EQ(pad_.gamepad_id, instance_id(script));
}

TEST_F(SdlPadTest, KeyboardGamepadAndTouchAddUp) {
    const int index = attach("Pad One");
    pad_.scan_gamepads();
    SDL_Joystick* joystick = handle(index);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
    // Full left on the axis and full right on the key nearly cancel. If the axis scales to -128
    // the sum is 128 - 128 + 127 = 127, if to -127 it is 128, hence the tolerance of 1.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    pad_.key_event(kKeyD, true);  // stick right, +127
    PadState state = sample();
    EXPECT_EQ(state.buttons & kPadUp, kPadUp);
    EXPECT_NEAR(state.lx, 128, 1);
    // The key alone.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 0);
    state = sample();
    EXPECT_EQ(state.lx, 255);
    EXPECT_EQ(state.ly, 128);
}

TEST_F(SdlPadTest, KeysCountWithFocusScriptedKeysAlways) {
    pad_.key_event(kKeySpace, true);
    // Missing focus hides the held key without forgetting it: the next sample, with focus, reports
    // it with no new event.
    EXPECT_EQ(sample(false).buttons, 0u);
    EXPECT_EQ(sample(true).buttons, kPadCross);
    pad_.key_event(kKeySpace, false);
    pad_.scripted_keys[kKeySpace] = true;
    EXPECT_EQ(sample(false).buttons, kPadCross);
    // Mouse buttons only while the pointer is captured: mouse left is
    // triangle.
    pad_.scripted_keys[kKeySpace] = false;
    // Bit 1 stands for the left button here, unlike SDL's own button mask, where left is bit 0.
    pad_.sample(true, false, 1u << 1, nullptr, 0);
    EXPECT_EQ(pad_.pad.buttons, 0u);
    pad_.sample(true, true, 1u << 1, nullptr, 0);
    EXPECT_EQ(pad_.pad.buttons, kPadTriangle);
}

// A key or a button of the open gamepad pressed and released between two
// samples counts in the next sample alone; without focus a tapped key does
// not count, another gamepad's button never does, and a tap while game
// input is off is gone when it comes back.
TEST_F(SdlPadTest, APressReleasedBeforeTheSampleCountsInItOnce) {
    const int index = attach("Pad One");
    pad_.scan_gamepads();
    ASSERT_EQ(pad_.gamepad_id, instance_id(index));
    struct Case {
        const char* what;
        std::function<void()> tap;
        bool focused;
        uint32_t expected;
    };
    // No sample runs between press and release, so the held state alone would miss the tap. The
    // gamepad rows leave the virtual device's buttons untouched, so a reported bit can only come
    // from the event.
    const Case cases[] = {
        {"key", [&] { pad_.key_event(kKeySpace, true), pad_.key_event(kKeySpace, false); }, true, kPadCross},
        {"key without focus", [&] { pad_.key_event(kKeySpace, true), pad_.key_event(kKeySpace, false); }, false, 0},
        {"gamepad button",
         [&] {
             pad_.button_event(instance_id(index), SDL_CONTROLLER_BUTTON_DPAD_UP, true);
             pad_.button_event(instance_id(index), SDL_CONTROLLER_BUTTON_DPAD_UP, false);
         },
         false, kPadUp},
        {"another gamepad's button",
         [&] { pad_.button_event(instance_id(index) + 100, SDL_CONTROLLER_BUTTON_DPAD_UP, true); }, true, 0},
    };
    for (const Case& c : cases) {
        c.tap();
        EXPECT_EQ(sample(c.focused).buttons, c.expected) << c.what;
        EXPECT_EQ(sample(c.focused).buttons, 0u) << c.what << ", the sample after";
    }
    pad_.key_event(kKeySpace, true);
    pad_.key_event(kKeySpace, false);
    pad_.game_input = false;
    // This sample uses up the tap although it reports a pad at rest, so nothing is left over for
    // the next one.
    EXPECT_EQ(sample(), PadState{});
    pad_.game_input = true;
    EXPECT_EQ(sample().buttons, 0u) << "a tap while game input was off";
}

TEST_F(SdlPadTest, HeldButtonsStayOutUntilPressedAnew) {
    pad_.key_event(kKeySpace, true);
    pad_.game_input = false;
    EXPECT_EQ(sample(), PadState{});
    pad_.game_input = true;
    // Space has been down since before input returned. With relatch set, what is held at the next
    // sample is masked; the second sample shows the mask lasting while the key stays down, and
    // only a release followed by a new press gives cross.
    pad_.relatch = true;
    EXPECT_EQ(sample().buttons, 0u);
    EXPECT_EQ(sample().buttons, 0u);
    pad_.key_event(kKeySpace, false);
    EXPECT_EQ(sample().buttons, 0u);
    pad_.key_event(kKeySpace, true);
    EXPECT_EQ(sample().buttons, kPadCross);
}

TEST(SdlPadSwitches, TraceLinesAndAutomaticConfirm) {
    test_support::ScopedEnv environment;
    test_support::TempFolder folder("vesk-pad");
    environment.set("VESK_DATA_DIR", folder.path().string());
    environment.set("VESK_TRACE_PAD", "1");
    environment.set("VESK_AUTO_CONFIRM", "120");
    settings::reset_store_for_tests();
    SdlPad pad;
    Captured out(std::cout);
    std::vector<bool> pressed;
    // Frames on both sides of each edge: circle is down at 0 and 14, up at 15 and 119, and down
    // again at 120, when the period restarts. Five samples hold three changes, so three trace
    // lines, the first because circle is already down at frame 0.
    for (uint64_t frame : {0, 14, 15, 119, 120}) {
        pad.sample(false, false, 0, nullptr, frame);
        pressed.push_back((pad.pad.buttons & kPadCircle) != 0);
    }
    EXPECT_EQ(pressed, (std::vector<bool>{true, true, false, false, true}));
    // A line for each change only.
    EXPECT_EQ(out.str(),
              "[pad] buttons 0x2000 analog 128,128 right 128,128\n"
              "[pad] buttons 0x0 analog 128,128 right 128,128\n"
              "[pad] buttons 0x2000 analog 128,128 right 128,128\n");
    settings::reset_store_for_tests();
}

}  // namespace
}  // namespace kelvane::host
