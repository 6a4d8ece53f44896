/*
 * Turns SDL device state into one pad value per call to sample(). The event methods only record
 * presses; sample() takes and clears those records, reads the live key table and gamepad, and
 * stores the merged result in `pad`. The open, scan and close methods change `gamepad` and
 * `gamepad_id` together, to an open controller and its instance id or to null and 0. `latched`
 * carries over between samples and masks buttons until they are released.
 */
#include "host/sdl_pad.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "host/bindings.h"
#include "host/gamepad.h"
#include "platform/line_writer.h"

namespace kelvane::host {

namespace {

constexpr int kAxisFull = 32767;

// A button counts while it is down and, through `tapped` (a bit per SDL
// button), when it was pressed since the last sample.
GamepadButtonReader button_reader(SDL_GameController* gamepad, uint32_t tapped = 0) {
    return [gamepad, tapped](GamepadButton b) {
        const int button = static_cast<int>(b);
        // SDL 2 knows fewer buttons than the reader asks about.
        if (button >= SDL_CONTROLLER_BUTTON_MAX) {
            return false;
        }
        return (tapped >> button & 1) != 0 ||
               SDL_GameControllerGetButton(gamepad, static_cast<SDL_GameControllerButton>(button)) != 0;
    };
}

// Button numbers are used as shift counts on the 32-bit `tapped_buttons`, so a larger one would
// have no bit.
static_assert(SDL_CONTROLLER_BUTTON_MAX <= 32, "a bit per gamepad button");

GamepadAxisReader axis_reader(SDL_GameController* gamepad) {
    return [gamepad](GamepadAxis a) {
        // SDL axes run from -32768 to 32767, so full negative deflection divides to slightly below
        // -1 and needs the clamp.
        const float value =
            SDL_GameControllerGetAxis(gamepad, static_cast<SDL_GameControllerAxis>(a)) / float(kAxisFull);
        return std::clamp(value, -1.0f, 1.0f);
    };
}

int round_half_away(float value) {
    return static_cast<int>(std::lround(value));
}

}  // namespace

uint64_t auto_confirm_period() {
    // Read on every sample, as the pad's settings are.
    const char* text = env("AUTO_CONFIRM");
    if (text == nullptr) {
        return 0;
    }
    // The whole text must be a number: "60" gives 60, while "60x" and "" give 0. strtoull would
    // accept a minus sign and wrap the value, hence the check of the first character.
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-' ? uint64_t{value} : uint64_t{0};
}

void read_gamepad(SDL_GameController* gamepad, PadState& state, int& lx, int& ly) {
    host::read_gamepad(button_reader(gamepad), axis_reader(gamepad), state, lx, ly);
}

void SdlPad::open_gamepad(int device_index) {
    // An open gamepad is kept when another one appears, unless the newcomer carries the input
    // script's name; then the old one is closed first.
    if (gamepad != nullptr) {
        const char* name = SDL_GameControllerNameForIndex(device_index);
        if (name == nullptr || std::strcmp(name, kScriptGamepadName) != 0) {
            return;
        }
        SDL_GameControllerClose(gamepad);
        gamepad = nullptr;
        gamepad_id = 0;
    }
    SDL_GameController* opened = SDL_GameControllerOpen(device_index);
    if (opened == nullptr) {
        platform::print_line(std::cout, "[pad] SDL_OpenGamepad failed: ", SDL_GetError());
        return;
    }
    gamepad = opened;
    gamepad_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(opened));
    const PadTuning tuning = pad_tuning();
    const char* name = SDL_GameControllerName(opened);
    // Said as the Controls page says it: a game without a right-stick camera
    // leaves the stick set to the camera doing nothing.
    const char* stick = tuning.right_stick == 1                            ? "as D-pad"
                        : tuning.right_stick == 0 && game().right_stick_camera ? "as camera"
                                                                               : "off";
    platform::print_line(std::cout, "[pad] ", (name != nullptr ? name : "gamepad"), " connected; confirm on ",
                         (tuning.confirm_south ? "the south button" : "circle"), ", right stick ", stick);
}

void SdlPad::scan_gamepads() {
    const int count = SDL_NumJoysticks();
    // Stops at the first device that opens; one that fails to open leaves `gamepad` null and the
    // search goes on.
    for (int i = 0; i < count && gamepad == nullptr; ++i) {
        if (SDL_IsGameController(i)) {
            open_gamepad(i);
        }
    }
    if (gamepad != nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) {
            const char* name = SDL_JoystickNameForIndex(i);
            platform::print_line(std::cout, "[pad] ", (name != nullptr ? name : "joystick"),
                                 " has no gamepad mapping, ignored");
        }
    }
    if (count <= 0) {
        platform::write_line(std::cout, "[pad] no gamepad connected, keyboard only");
    }
}

void SdlPad::close_gamepad(int32_t instance_id) {
    if (gamepad == nullptr || instance_id != gamepad_id) {
        return;
    }
    SDL_GameControllerClose(gamepad);
    // Both fields must be cleared before the rescan, which opens a device only while `gamepad` is
    // null.
    gamepad = nullptr;
    gamepad_id = 0;
    platform::write_line(std::cout, "[pad] gamepad disconnected");
    scan_gamepads();
}

void SdlPad::close() {
    if (gamepad != nullptr) {
        SDL_GameControllerClose(gamepad);
        gamepad = nullptr;
        gamepad_id = 0;
    }
}

void SdlPad::key_event(int scancode, bool down) {
    if (scancode > 0 && scancode < static_cast<int>(event_keys.size())) {
        event_keys[static_cast<size_t>(scancode)] = down;
        if (down) {
            tapped_keys[static_cast<size_t>(scancode)] = true;
        }
    }
}

void SdlPad::button_event(int32_t instance_id, int button, bool down) {
    // No release is recorded: a button held down is seen through SDL's live state when sampling.
    if (down && gamepad != nullptr && instance_id == gamepad_id && button >= 0 &&
        button < SDL_CONTROLLER_BUTTON_MAX) {
        tapped_buttons |= 1u << button;
    }
}

void SdlPad::sample(bool focused, bool mouse_captured, uint32_t mouse_buttons, const input::touch::Controls* touch,
                    uint64_t frame) {
    // What was pressed since the last sample counts in this one alone.
    const std::array<bool, 512> tapped = tapped_keys;
    const uint32_t tapped_now = tapped_buttons;
    const uint32_t mouse_now = mouse_buttons | tapped_mouse;
    // Cleared before the `game_input` check, so a press made while the game has no input is
    // dropped rather than delivered later.
    tapped_keys.fill(false);
    tapped_buttons = 0;
    tapped_mouse = 0;
    if (!game_input) {
        pad = PadState{};
        return;
    }
    int key_count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&key_count);
    // Mouse codes need the captured pointer and test bit `code - kMouseBase`; key codes need
    // focus, except scripted keys, which count without it.
    const auto held = [&](input::Code code) {
        if (code > input::kMouseBase && code <= input::kMouseLast) {
            return mouse_captured && (mouse_now >> (code - input::kMouseBase) & 1) != 0;
        }
        if (code >= 1 && code < 512) {
            const bool down =
                (keys != nullptr && code < key_count && keys[code] != 0) || event_keys[code] || tapped[code];
            return (focused && down) || scripted_keys[code];
        }
        return false;
    };
    const settings::Settings& current = settings::current();
    const input::PadInput in = input::read(current.bindings, held);

    PadState next;
    next.buttons = in.buttons;
    int ax = in.stick_x;
    int ay = in.stick_y;
    if (current.right_stick == settings::RightStick::dpad) {
        next.buttons |= (in.camera_x < 0 ? kPadLeft : 0) | (in.camera_x > 0 ? kPadRight : 0) |
                        (in.camera_y < 0 ? kPadUp : 0) | (in.camera_y > 0 ? kPadDown : 0);
    } else if (current.right_stick == settings::RightStick::camera) {
        next.rx = static_cast<uint8_t>(128 + in.camera_x);
        next.ry = static_cast<uint8_t>(128 + in.camera_y);
    }
    if (gamepad != nullptr) {
        host::read_gamepad(button_reader(gamepad, tapped_now), axis_reader(gamepad), next, ax, ay);
    }
    if (touch != nullptr) {
        next.buttons |= touch->buttons();
        const input::touch::Point stick = touch->stick();
        // Touch adds to the stick value gathered so far: 0.5 * 127 = 63.5 rounds to 64, and -0.5
        // gives -64, so both directions match. With nothing else pushed, 64 becomes 192 below;
        // larger sums are clamped to 0..255.
        ax += round_half_away(stick.x * 127);
        ay += round_half_away(stick.y * 127);
    }
    next.lx = static_cast<uint8_t>(std::clamp(ax + 128, 0, 255));
    next.ly = static_cast<uint8_t>(std::clamp(ay + 128, 0, 255));

    const uint64_t period = auto_confirm_period();
    // Presses for the first eighth of each period: with 60, 60 / 8 = 7, so frames 0 to 6 of every
    // 60. A period below 8 gives 0 and never presses.
    if (period != 0 && frame % period < period / 8) {
        next.buttons |= kPadCircle;
    }

    // Comes after all sources are merged, so the mask covers every one of them. With circle
    // (0x2000) held at a relatch, `latched` becomes 0x2000 and the game sees no button; once a
    // sample lacks circle the AND drops the bit, and the next press passes.
    if (relatch) {
        latched = next.buttons;
        relatch = false;
    } else {
        latched &= next.buttons;
    }
    next.buttons &= ~latched;

    // Compares with the previous sample, so only changes are traced; `pad` must be replaced
    // afterwards.
    if (pad_tuning().trace && !(next == pad)) {
        char line[96];
        std::snprintf(line, sizeof line, "[pad] buttons 0x%x analog %u,%u right %u,%u", next.buttons, next.lx,
                      next.ly, next.rx, next.ry);
        platform::write_line(std::cout, line);
    }
    pad = next;
}

}  // namespace kelvane::host
