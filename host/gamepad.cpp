/*
 * A sample of buttons and axes becomes PSP button bits, right-stick bytes and a left-stick offset,
 * and mouse motion becomes a camera turn. The shorter read_gamepad takes the settings from
 * pad_tuning and hands them to the longer one, which does the mapping. Analog sticks pass through
 * outside_dead_zone and then stick_byte. Buttons are only added to the caller's state, so a
 * released one disappears only if the caller starts from a fresh PadState.
 */
#include "host/gamepad.h"

#include <algorithm>
#include <cmath>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"

namespace kelvane::host {

namespace {

constexpr uint32_t kRightStickCamera = 0;
constexpr uint32_t kRightStickDpad = 1;

// Outside the radial dead zone the deflection is rescaled as a whole, so a
// diagonal keeps its direction and full deflection still reads 127.
bool outside_dead_zone(float x, float y, float dead_zone, float& scale) {
    const float m = std::sqrt(x * x + y * y);
    // Equality counts as inside, so a centred stick with a dead zone of 0 returns here and the
    // division by m below never meets 0.
    if (m <= dead_zone) {
        return false;
    }
    // With a dead zone of 0.15, (0.3, 0.4) has length 0.5 and gives (0.35 / 0.85) / 0.5, about
    // 0.82; stick_byte then makes 159 and 169 of it.
    scale = std::min(1.0f, (m - dead_zone) / (1.0f - dead_zone)) / m;
    return true;
}

uint8_t stick_byte(float scale, float component) {
    // Truncation towards zero keeps both directions alike around the centre 128: full deflection
    // gives 255 or 1.
    const int value = static_cast<int>(std::trunc(127.0f * scale * component)) + 128;
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

PadTuning pad_tuning() {
    // Read with the settings on every sample, so a test that changes the
    // variable sees it as the settings are seen.
    const bool trace = env("TRACE_PAD") != nullptr;
    const settings::Settings& s = settings::current();
    PadTuning tuning;
    tuning.dead_zone = s.dead_zone;
    tuning.trigger = s.trigger;
    tuning.trigger_profile = s.trigger_profile;
    tuning.right_stick_zone = s.right_stick_zone;
    tuning.right_stick = static_cast<uint32_t>(s.right_stick);
    tuning.invert_camera_x = s.invert_camera_x;
    tuning.invert_camera_y = s.invert_camera_y;
    tuning.confirm_south = s.confirm == 1;
    tuning.trace = trace;
    return tuning;
}

void read_gamepad(const GamepadButtonReader& button, const GamepadAxisReader& axis, PadState& state,
                  int& stick_x, int& stick_y) {
    read_gamepad(button, axis, pad_tuning(), state, stick_x, stick_y);
}

void read_gamepad(const GamepadButtonReader& button, const GamepadAxisReader& axis, const PadTuning& tuning,
                  PadState& state, int& stick_x, int& stick_y) {
    using B = GamepadButton;
    using A = GamepadAxis;
    // a and b are left out because confirm_south decides their meaning below.
    static constexpr struct {
        GamepadButton button;
        uint32_t psp;
    } kDirect[] = {
        {B::dpup, kPadUp},         {B::dpright, kPadRight},     {B::dpdown, kPadDown},
        {B::dpleft, kPadLeft},     {B::leftshoulder, kPadL},    {B::rightshoulder, kPadR},
        {B::start, kPadStart},     {B::back, kPadSelect},       {B::y, kPadTriangle},
        {B::x, kPadSquare},
    };
    for (const auto& row : kDirect) {
        if (button(row.button)) {
            state.buttons |= row.psp;
        }
    }
    if (button(B::a)) {
        state.buttons |= tuning.confirm_south ? kPadCircle : kPadCross;
    }
    if (button(B::b)) {
        state.buttons |= tuning.confirm_south ? kPadCross : kPadCircle;
    }

    uint32_t left_mask = kPadL;
    uint32_t right_mask = kPadR;
    // Profile 0, or one past the end of the game's table, keeps L and R; profile 1 takes row 0,
    // whose masks replace L and R rather than add to them.
    if (tuning.trigger_profile >= 1 && tuning.trigger_profile <= game().trigger_profiles.size()) {
        const TriggerProfile& row = game().trigger_profiles[tuning.trigger_profile - 1];
        left_mask = row.left_buttons;
        right_mask = row.right_buttons;
    }
    if (axis(A::lefttrigger) > tuning.trigger) {
        state.buttons |= left_mask;
    }
    if (axis(A::righttrigger) > tuning.trigger) {
        state.buttons |= right_mask;
    }

    if (tuning.right_stick == kRightStickCamera) {
        float x = axis(A::rightx);
        float y = axis(A::righty);
        x = tuning.invert_camera_x ? -x : x;
        y = tuning.invert_camera_y ? -y : y;
        float scale = 0;
        // Inside the dead zone rx and ry keep the values the caller gave.
        if (outside_dead_zone(x, y, tuning.dead_zone, scale)) {
            state.rx = stick_byte(scale, x);
            state.ry = stick_byte(scale, y);
        }
    } else if (tuning.right_stick == kRightStickDpad) {
        // Each axis is tested alone, so a diagonal presses two directions: with a zone of 0.5,
        // (0.6, -0.7) gives right and up.
        const float zone = tuning.right_stick_zone;
        const float x = axis(A::rightx);
        const float y = axis(A::righty);
        state.buttons |= (x < -zone ? kPadLeft : 0) | (x > zone ? kPadRight : 0) | (y < -zone ? kPadUp : 0) |
                         (y > zone ? kPadDown : 0);
    }

    const float x = axis(A::leftx);
    const float y = axis(A::lefty);
    float scale = 0;
    if (outside_dead_zone(x, y, tuning.dead_zone, scale)) {
        stick_x += stick_byte(scale, x) - 128;
        stick_y += stick_byte(scale, y) - 128;
    }
}

}  // namespace kelvane::host

namespace kelvane::input {

MouseTurn mouse_turn(float dx, float dy, float sensitivity, bool invert_x, bool invert_y, float scale) {
    const float factor = sensitivity * scale;
    // Sensitivity 0.5 and scale 2 make a motion of 10 a turn of 10, or -10 when inverted.
    MouseTurn turn{dx * factor, dy * factor};
    turn.x = invert_x ? -turn.x : turn.x;
    turn.y = invert_y ? -turn.y : turn.y;
    return turn;
}

}  // namespace kelvane::input
