/*
 * Checks how host gamepad input becomes guest pad state, with no real device attached. A test
 * builds a Sample of pressed buttons and axis values, read() feeds it to read_gamepad through two
 * callbacks, and the Reading that comes back holds the pad state and stick offsets to compare.
 * Buttons and sticks are tables run in a loop, with the row's button or label added to the failure
 * message. Name lookup and the mouse turn arithmetic are checked by direct calls.
 */
#include "host/gamepad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace kelvane::host {
namespace {

// A gamepad sample as plain data.
struct Sample {
    std::vector<GamepadButton> down;
    // Value-initialized to zero, so an axis that a test does not set reads as at rest.
    std::array<float, kGamepadAxes> axes{};

    // Returns the sample itself so that calls chain inside a table row. The row stores a copy,
    // because the temporary behind the reference ends with the full expression.
    Sample& axis(GamepadAxis a, float value) {
        axes[static_cast<size_t>(a)] = value;
        return *this;
    }
};

struct Reading {
    PadState state;
    int stick_x = 0;
    int stick_y = 0;
};

// Starts from a fresh Reading, which matters because read_gamepad adds to the stick values and
// leaves the right stick's byte alone at rest. The 128 expected for an idle right stick is
// therefore PadState's own default.
Reading read(const Sample& sample, const PadTuning& tuning) {
    Reading r;
    read_gamepad([&](GamepadButton b) { return std::find(sample.down.begin(), sample.down.end(), b) != sample.down.end(); },
                 [&](GamepadAxis a) { return sample.axes[static_cast<size_t>(a)]; }, tuning, r.state, r.stick_x,
                 r.stick_y);
    return r;
}

using A = GamepadAxis;
using B = GamepadButton;

TEST(GamepadMapping, Buttons) {
    PadTuning east;
    PadTuning south;
    // Swaps only a and b: a gives cross by default and circle here, and b the reverse.
    south.confirm_south = true;
    struct Case {
        B button;
        uint32_t east;
        uint32_t south;
    };
    // Buttons without a counterpart on the pad, such as guide or the paddles, must set no bit at
    // all.
    const Case cases[] = {
        {B::a, kPadCross, kPadCircle},     {B::b, kPadCircle, kPadCross},   {B::x, kPadSquare, kPadSquare},
        {B::y, kPadTriangle, kPadTriangle}, {B::dpup, kPadUp, kPadUp},      {B::dpleft, kPadLeft, kPadLeft},
        {B::leftshoulder, kPadL, kPadL},   {B::rightshoulder, kPadR, kPadR}, {B::start, kPadStart, kPadStart},
        {B::back, kPadSelect, kPadSelect}, {B::guide, 0, 0},                {B::leftstick, 0, 0},
        {B::paddle1, 0, 0},                {B::misc6, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(Sample{{c.button}}, east).state.buttons, c.east) << static_cast<int>(c.button);
        EXPECT_EQ(read(Sample{{c.button}}, south).state.buttons, c.south) << static_cast<int>(c.button);
    }
}

TEST(GamepadMapping, TriggersPressOnlyAboveTheThreshold) {
    PadTuning tuning;
    tuning.trigger = 0.25f;
    // The comparison is strict: a trigger resting exactly on 0.25 stays released, and 0.2501
    // presses it.
    EXPECT_EQ(read(Sample{}.axis(A::lefttrigger, 0.25f), tuning).state.buttons, 0u);
    EXPECT_EQ(read(Sample{}.axis(A::lefttrigger, 0.2501f), tuning).state.buttons, kPadL);
    EXPECT_EQ(read(Sample{}.axis(A::righttrigger, 1.0f), tuning).state.buttons, kPadR);
    tuning.trigger_profile = 5;  // beyond the profile's rows: the standard mapping
    EXPECT_EQ(read(Sample{}.axis(A::righttrigger, 1.0f), tuning).state.buttons, kPadR);
}

TEST(GamepadMapping, SticksAndDeadZone) {
    struct Case {
        const char* what;
        float dead_zone;
        // 0 sends the right stick to the camera bytes, 1 turns it into d-pad bits, and 2 ignores
        // it.
        uint32_t right_stick;
        // Affects only the camera's x: full right becomes 128 - 127 = 1 instead of 255, while
        // camera down and the d-pad row keep their direction.
        bool invert_x;
        Sample sample;
        int stick_x, stick_y;
        uint8_t rx, ry;
        uint32_t buttons;
    };
    // The left stick's zone is a circle, and the range beyond it is stretched to 0..1, then
    // truncated to whole steps of 127. For 0.2 that is (0.2 - 0.15) / 0.85 * 127 = 7.47, so 7. For
    // (0.6, 0.6) the length 0.849 scales to 0.822, and each component gets 0.707 of it: 73.8, so
    // 73.
    const Case cases[] = {
        {"inside the zone", 0.15f, 0, false, Sample{}.axis(A::leftx, 0.1f).axis(A::lefty, 0.1f), 0, 0, 128, 128, 0},
        {"full right", 0.15f, 0, false, Sample{}.axis(A::leftx, 1), 127, 0, 128, 128, 0},
        {"full left", 0.15f, 0, false, Sample{}.axis(A::leftx, -1), -127, 0, 128, 128, 0},
        {"just outside", 0.15f, 0, false, Sample{}.axis(A::leftx, 0.2f), 7, 0, 128, 128, 0},
        {"diagonal keeps its direction", 0.15f, 0, false, Sample{}.axis(A::leftx, 0.6f).axis(A::lefty, 0.6f), 73,
         73, 128, 128, 0},
        {"rest with no zone", 0, 0, false, Sample{}, 0, 0, 128, 128, 0},
        {"camera right", 0.15f, 0, false, Sample{}.axis(A::rightx, 1), 0, 0, 255, 128, 0},
        {"camera right inverted", 0.15f, 0, true, Sample{}.axis(A::rightx, 1), 0, 0, 1, 128, 0},
        {"camera down", 0.15f, 0, true, Sample{}.axis(A::righty, 1), 0, 0, 128, 255, 0},
        {"dpad up", 0.15f, 1, false, Sample{}.axis(A::righty, -0.6f), 0, 0, 128, 128, kPadUp},
        {"dpad on the zone", 0.15f, 1, false, Sample{}.axis(A::rightx, 0.5f), 0, 0, 128, 128, 0},
        {"dpad right and down", 0.15f, 1, true, Sample{}.axis(A::rightx, 0.9f).axis(A::righty, 0.7f), 0, 0, 128,
         128, kPadRight | kPadDown},
        {"right stick off", 0.15f, 2, false, Sample{}.axis(A::rightx, 1).axis(A::righty, -1), 0, 0, 128, 128, 0},
    };
    for (const Case& c : cases) {
        PadTuning tuning;
        tuning.dead_zone = c.dead_zone;
        tuning.right_stick = c.right_stick;
        // Matters only to the d-pad rows: 0.5 is on the edge and does not press, 0.6 and 0.7 do.
        tuning.right_stick_zone = 0.5f;
        tuning.invert_camera_x = c.invert_x;
        const Reading r = read(c.sample, tuning);
        EXPECT_EQ(r.stick_x, c.stick_x) << c.what;
        EXPECT_EQ(r.stick_y, c.stick_y) << c.what;
        EXPECT_EQ(r.state.rx, c.rx) << c.what;
        EXPECT_EQ(r.state.ry, c.ry) << c.what;
        EXPECT_EQ(r.state.buttons, c.buttons) << c.what;
    }
}

TEST(GamepadMapping, AddsToTheCallersStickAndKeepsItsBytes) {
    PadTuning tuning;
    Reading r;
    r.state.rx = 10;
    r.stick_x = 100;
    // Full right adds 127 to the 100 already there, so the sum may leave the range of a single
    // stick.
    read_gamepad([](B) { return false; }, [](A a) { return a == A::leftx ? 1.0f : 0.0f; }, tuning, r.state,
                 r.stick_x, r.stick_y);
    EXPECT_EQ(r.stick_x, 227);  // the caller clamps
    EXPECT_EQ(r.state.rx, 10);  // the right stick at rest leaves it
    // nullptr converts to an empty std::function, which throws when it is called.
    EXPECT_THROW(read_gamepad(nullptr, [](A) { return 0.0f; }, tuning, r.state, r.stick_x, r.stick_y),
                 std::bad_function_call);
}

TEST(GamepadMapping, Names) {
    // Case is ignored, but the whole name must match: neither a prefix such as "dp" nor a leading
    // space is accepted.
    EXPECT_EQ(gamepad_button_from_name("DpUp"), B::dpup);
    EXPECT_EQ(gamepad_button_from_name("a"), B::a);
    EXPECT_EQ(gamepad_button_from_name("MISC6"), B::misc6);
    EXPECT_EQ(gamepad_button_from_name("paddle4"), B::paddle4);
    EXPECT_EQ(gamepad_button_from_name("dp"), std::nullopt);
    EXPECT_EQ(gamepad_button_from_name(""), std::nullopt);
    EXPECT_EQ(gamepad_button_from_name(" a"), std::nullopt);
    // One leading sign is dropped before the lookup; a second one makes the name unknown.
    EXPECT_EQ(gamepad_axis_from_name("-LeftX"), A::leftx);
    EXPECT_EQ(gamepad_axis_from_name("+righttrigger"), A::righttrigger);
    EXPECT_EQ(gamepad_axis_from_name("--leftx"), std::nullopt);
    EXPECT_EQ(gamepad_axis_from_name("left"), std::nullopt);
}

TEST(GamepadMapping, MouseTurn) {
    // Each axis is the movement times sensitivity times scale, negated by its own flag: 10 * 0.1 *
    // 1 inverted is -1, and below -4 * 0.5 * 2 inverted is 4.
    const input::MouseTurn turn = input::mouse_turn(10, -4, 0.1f, true, false, 1);
    EXPECT_FLOAT_EQ(turn.x, -1.0f);
    EXPECT_FLOAT_EQ(turn.y, -0.4f);
    const input::MouseTurn scaled = input::mouse_turn(10, -4, 0.5f, false, true, 2);
    EXPECT_FLOAT_EQ(scaled.x, 10.0f);
    EXPECT_FLOAT_EQ(scaled.y, 4.0f);
}

}  // namespace
}  // namespace kelvane::host
