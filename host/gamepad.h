// One host gamepad sample mapped onto the PSP pad, with the player's pad
// settings: which face button confirms, the trigger threshold and profile,
// the radial dead zone and what the right stick does. The gamepad is read
// through two functions, so a real gamepad and the input script's emulated
// one share the mapping. Also the gamepad's button and axis names, and the
// scaling of mouse motion into a camera turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host/shell.h"

namespace kelvane::host {

// SDL's gamepad button order.
enum class GamepadButton : uint8_t {
    a = 0,  // south
    b,      // east
    x,      // west
    y,      // north
    back,
    guide,
    start,
    leftstick,
    rightstick,
    leftshoulder,
    rightshoulder,
    dpup,
    dpdown,
    dpleft,
    dpright,
    misc1,
    paddle1,
    paddle2,
    paddle3,
    paddle4,
    touchpad,
    misc2,
    misc3,
    misc4,
    misc5,
    misc6,
};
inline constexpr size_t kGamepadButtons = 26;

// Sticks run from -1 to 1 (y downwards), triggers from 0 to 1.
enum class GamepadAxis : uint8_t { leftx = 0, lefty, rightx, righty, lefttrigger, righttrigger };
inline constexpr size_t kGamepadAxes = 6;

// The pad settings at one moment.
struct PadTuning {
    float dead_zone = 0.15f;
    float trigger = 0.25f;
    uint32_t trigger_profile = 0;  // 0 standard, n the game profile's row n
    float right_stick_zone = 0.5f;
    uint32_t right_stick = 0;  // 0 camera, 1 dpad, 2 off
    bool invert_camera_x = false;
    bool invert_camera_y = false;
    bool confirm_south = false;
    bool trace = false;  // VESK_TRACE_PAD
};

// The current settings.
PadTuning pad_tuning();

// Names matched whole, ASCII case-insensitively.
std::optional<GamepadButton> gamepad_button_from_name(std::string_view text);
// One leading '+' or '-' is skipped: the sign is the caller's.
std::optional<GamepadAxis> gamepad_axis_from_name(std::string_view text);

using GamepadButtonReader = std::function<bool(GamepadButton)>;
using GamepadAxisReader = std::function<float(GamepadAxis)>;

// ORs the buttons into `state`, may write its right-stick bytes, and adds
// the left stick's deflection (-127 to 127) to `stick_x` and `stick_y`,
// which the caller has filled from its other sources and clamps afterwards.
// This form reads the current settings.
void read_gamepad(const GamepadButtonReader& button, const GamepadAxisReader& axis, PadState& state,
                  int& stick_x, int& stick_y);
void read_gamepad(const GamepadButtonReader& button, const GamepadAxisReader& axis, const PadTuning& tuning,
                  PadState& state, int& stick_x, int& stick_y);

}  // namespace kelvane::host

namespace kelvane::input {

struct MouseTurn {
    float x = 0;
    float y = 0;
};

// The camera turn for a mouse motion: each component times sensitivity
// times scale, negated when its invert flag is set.
MouseTurn mouse_turn(float dx, float dy, float sensitivity, bool invert_x, bool invert_y, float scale);

}  // namespace kelvane::input
