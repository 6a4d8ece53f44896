/*
 * Checks the on-screen touch controls from geometry up to gestures. make_layout places the
 * controls for a window; dpad_buttons and stick_deflection turn an offset from a centre into
 * button bits or a deflection. In Controls, finger_down gives a finger its role from the layout,
 * finger_move follows it and finger_up ends it, while the queries read the resulting state. The
 * layout therefore has to be set before the first touch, as controls_for_1280x720 does.
 */
#include "host/touch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kelvane::input::touch {
namespace {

constexpr float kNear = 0.01f;

// The reference points into the layout passed in, so with a temporary it may be used only within
// the same expression.
const Circle& circle(const Layout& layout, Control control) {
    return layout.circles[static_cast<size_t>(control)];
}

Controls controls_for_1280x720(bool dpad = true) {
    Controls controls;
    controls.layout = make_layout(1280, 720, Insets{}, 1, dpad);
    return controls;
}

Point at(const Circle& c, float dx = 0, float dy = 0) {
    return {c.centre.x + dx, c.centre.y + dy};
}

TEST(TouchLayout, A1280x720Window) {
    const Layout layout = make_layout(1280, 720, Insets{}, 1, true);
    struct Case {
        Control control;
        float x, y, radius;
    };
    // Distance from the middle of the diamond at (1115.3, 560.7) to each face button. y grows
    // downwards, so triangle, at 560.7 - 78.3 = 482.4, is the top one.
    const float g = 78.3f;
    const Case cases[] = {
        {Control::triangle, 1115.3f, 560.7f - g, 54},
        {Control::circle, 1115.3f + g, 560.7f, 54},
        {Control::cross, 1115.3f, 560.7f + g, 54},
        {Control::square, 1115.3f - g, 560.7f, 54},
        {Control::l, 90.72f, 79.38f, 56.7f},
        {Control::r, 1280 - 90.72f, 79.38f, 56.7f},
        {Control::menu, 640, 47.52f, 29.7f},
        {Control::start, 640 + 89.1f, 47.52f, 29.7f},
        {Control::select, 640 - 89.1f, 47.52f, 29.7f},
    };
    for (const Case& c : cases) {
        const Circle& got = circle(layout, c.control);
        EXPECT_NEAR(got.centre.x, c.x, kNear) << static_cast<int>(c.control);
        EXPECT_NEAR(got.centre.y, c.y, kNear) << static_cast<int>(c.control);
        EXPECT_NEAR(got.radius, c.radius, kNear) << static_cast<int>(c.control);
    }
    EXPECT_NEAR(layout.pad_centre.x, 151.2f, kNear);
    EXPECT_NEAR(layout.pad_centre.y, 338.4f, kNear);
    EXPECT_NEAR(layout.pad_radius, 124.2f, kNear);
    EXPECT_NEAR(layout.stick_radius, 93.6f, kNear);
    EXPECT_NEAR(layout.stick_area_right, 576, kNear);
    EXPECT_TRUE(layout.dpad);
    EXPECT_EQ(layout.width, 1280);
}

TEST(TouchLayout, ScaleIsClampedAndPortraitUsesTheWidth) {
    // The radius is 54 at scale 1, so 108 and 27 show the scale held between 0.5 and 2.
    EXPECT_NEAR(circle(make_layout(1280, 720, {}, 5, false), Control::cross).radius, 108, kNear);
    EXPECT_NEAR(circle(make_layout(1280, 720, {}, 0.1f, false), Control::cross).radius, 27, kNear);
    // U = 1000 * 9 / 16 = 562.5
    EXPECT_NEAR(make_layout(1000, 2000, {}, 1, false).stick_radius, 0.13f * 562.5f, kNear);
    // Insets move the controls in from the edges.
    const Layout inset = make_layout(1280, 720, Insets{10, 20, 30, 40}, 1, false);
    // The left inset is 10 and the right one 30, leaving 1240 usable pixels; their middle is 10 +
    // 620 = 630.
    EXPECT_NEAR(circle(inset, Control::l).centre.x, 10 + 90.72f, kNear);
    EXPECT_NEAR(circle(inset, Control::menu).centre.x, 630, kNear);
    EXPECT_NEAR(inset.stick_area_right, 10 + 0.45f * 1240, kNear);
}

TEST(TouchShapes, DpadSectorsAndStickDeflection) {
    const float r = 100;
    auto polar = [](float degrees, float length) {
        const float a = degrees * std::numbers::pi_v<float> / 180;
        // The sine is negated because y grows downwards on screen, so 90 degrees means up.
        return Point{length * std::cos(a), -length * std::sin(a)};
    };
    struct Case {
        float degrees;
        float length;
        uint16_t buttons;
    };
    // Up is 0x10, right 0x20, down 0x40 and left 0x80, and a diagonal sets two: 225 degrees gives
    // 0x80 + 0x40 = 0xC0. The row of length 19 lies in the dead middle of a pad of radius 100 and
    // presses nothing.
    const Case cases[] = {{90, 50, 0x10}, {30, 50, 0x30}, {10, 50, 0x20}, {0, 19, 0}, {180, 50, 0x80},
                          {225, 50, 0xC0}, {270, 50, 0x40}, {350, 50, 0x20}, {300, 50, 0x60}};
    for (const Case& c : cases) {
        EXPECT_EQ(dpad_buttons(polar(c.degrees, c.length), r), c.buttons) << c.degrees;
    }
    EXPECT_EQ(dpad_buttons({50, 0}, 0), 0);

    EXPECT_EQ(stick_deflection({10, 0}, 100, 0.12f).x, 0);
    // Past the dead zone the rest of the radius is stretched to the full range: (56 - 12) / (100 -
    // 12) = 0.5. Beyond the radius the length is capped at 1.
    EXPECT_NEAR(stick_deflection({56, 0}, 100, 0.12f).x, 0.5f, 1e-5f);
    EXPECT_NEAR(stick_deflection({0, -300}, 100, 0.12f).y, -1, 1e-6f);
    EXPECT_EQ(stick_deflection({5, 5}, 0, 0.12f).x, 0);
}

TEST(TouchControls, ButtonsAndTheMenu) {
    Controls controls = controls_for_1280x720();
    const Layout& layout = controls.layout;
    controls.finger_down(1, at(circle(layout, Control::cross)));
    EXPECT_EQ(controls.buttons(), 0x4000);
    EXPECT_TRUE(controls.held(Control::cross));
    controls.finger_down(2, at(circle(layout, Control::menu), 5, 0));
    EXPECT_EQ(controls.buttons(), 0x4000);  // the menu is not a PSP button
    // Taking the menu press clears it, so one touch is reported once.
    EXPECT_TRUE(controls.take_menu());
    EXPECT_FALSE(controls.take_menu());
    controls.finger_up(99);  // no such finger
    controls.finger_up(1);
    EXPECT_EQ(controls.buttons(), 0);
    EXPECT_TRUE(controls.any_finger());
    controls.release_all();
    EXPECT_FALSE(controls.any_finger());
}

TEST(TouchControls, NearestFaceButtonWinsAndTiesGoToTheLowerControl) {
    Controls controls;
    controls.layout.circles[static_cast<size_t>(Control::triangle)] = Circle{{100, 100}, 10};
    controls.layout.circles[static_cast<size_t>(Control::circle)] = Circle{{120, 100}, 10};
    controls.layout.circles[static_cast<size_t>(Control::cross)] = Circle{{150, 100}, 20};
    // Distance is divided by the radius. At 110 triangle and circle both give 10 / 10 = 1, a tie;
    // at 111 they give 1.1 and 0.9; at 131 circle gives 1.1 and cross 19 / 20 = 0.95.
    EXPECT_EQ(controls.control_at({110, 100}, true), Control::triangle);
    EXPECT_EQ(controls.control_at({111, 100}, true), Control::circle);
    // Nearer in pixels to the circle button, but nearer to the big cross
    // relative to its size.
    EXPECT_EQ(controls.control_at({131, 100}, true), Control::cross);
    controls.finger_down(1, {111, 100});
    EXPECT_EQ(controls.buttons(), 0x2000);

    controls = controls_for_1280x720();
    EXPECT_EQ(controls.control_at({640, 360}, false), std::nullopt);
    // Within 1.2 radii still hits, beyond does not.
    EXPECT_EQ(controls.control_at(at(circle(controls.layout, Control::l), 56.7f * 1.19f), false), Control::l);
    EXPECT_EQ(controls.control_at(at(circle(controls.layout, Control::l), 56.7f * 1.21f), false), std::nullopt);
}

TEST(TouchControls, FingerRoles) {
    Controls controls = controls_for_1280x720();
    const Layout& layout = controls.layout;
    controls.finger_down(1, {layout.pad_centre.x, layout.pad_centre.y - 100});  // above the centre
    EXPECT_EQ(controls.find(1)->role, Controls::Role::dpad);
    EXPECT_EQ(controls.buttons(), 0x10);
    EXPECT_EQ(controls.dpad_held(), 0x10);
    controls.finger_down(2, {400, 600});
    EXPECT_EQ(controls.find(2)->role, Controls::Role::stick);
    controls.finger_down(3, {450, 650});  // a second touch left of the line while the stick is held
    EXPECT_EQ(controls.find(3)->role, Controls::Role::none);
    controls.finger_down(4, {800, 300});
    EXPECT_EQ(controls.find(4)->role, Controls::Role::camera);
    // Drags add up until taken: (10, -5) and (20, 10) make (30, 5).
    controls.finger_move(4, {810, 295});
    controls.finger_move(4, {830, 305});
    const Point drag = controls.take_camera_drag();
    EXPECT_FLOAT_EQ(drag.x, 30);
    EXPECT_FLOAT_EQ(drag.y, 5);
    EXPECT_FLOAT_EQ(controls.take_camera_drag().x, 0);

    // A repeated down of one id starts that finger afresh.
    controls.finger_down(2, {900, 300});
    // Finger 2 held the stick until now; starting it again right of the line at 576 frees the
    // stick and makes it a camera finger.
    EXPECT_FALSE(controls.stick_active);
    EXPECT_EQ(controls.find(2)->role, Controls::Role::camera);

    // Ten fingers at most.
    controls.release_all();
    // The eleventh touch, id 110, is dropped and does not push out an earlier finger.
    for (uint64_t id = 0; id < 11; ++id) {
        controls.finger_down(100 + id, {900, 100 + static_cast<float>(id)});
    }
    EXPECT_NE(controls.find(109), nullptr);
    EXPECT_EQ(controls.find(110), nullptr);

    // Without the D-pad a touch there starts the stick.
    Controls no_dpad = controls_for_1280x720(false);
    no_dpad.finger_down(1, no_dpad.layout.pad_centre);
    EXPECT_EQ(no_dpad.find(1)->role, Controls::Role::stick);

    // Before the shell lays the controls out no touch presses a button.
    Controls unlaid;
    unlaid.finger_down(1, {0, 0});
    EXPECT_NE(unlaid.find(1)->role, Controls::Role::button);
    EXPECT_EQ(unlaid.buttons(), 0);
}

TEST(TouchControls, TheStickOriginFollowsAFarFinger) {
    Controls controls = controls_for_1280x720();
    const float r = controls.layout.stick_radius;
    controls.finger_down(1, {300, 600});
    EXPECT_EQ(controls.stick().x, 0);
    // The origin is dragged along to stay one radius behind: with r = 93.6 the finger is at 580.8
    // and the origin at 487.2. The finger is now past the stick area's edge at 576 but keeps the
    // stick, since its role was settled on touching down.
    controls.finger_move(1, {300 + 3 * r, 600});
    EXPECT_NEAR(controls.stick_origin.x, 300 + 2 * r, 1e-3f);
    EXPECT_NEAR(controls.stick().x, 1, 1e-6f);
    EXPECT_NEAR(controls.stick().y, 0, 1e-6f);
    controls.finger_up(1);
    EXPECT_FALSE(controls.stick_active);
    EXPECT_EQ(controls.stick_origin.x, 0);
    EXPECT_EQ(controls.stick().x, 0);
}

TEST(TouchControls, SlidingOverButtons) {
    Controls controls = controls_for_1280x720();
    const Layout& layout = controls.layout;
    controls.finger_down(1, at(circle(layout, Control::square)));
    // A finger that starts on a face button can slide to another, which releases the first.
    controls.finger_move(1, at(circle(layout, Control::cross)));
    EXPECT_EQ(controls.buttons(), 0x4000);
    controls.finger_move(1, {700, 360});  // off every face button
    EXPECT_EQ(controls.buttons(), 0);
    EXPECT_FALSE(controls.find(1)->control.has_value());

    const Circle& l = circle(layout, Control::l);
    controls.finger_down(2, at(l));
    EXPECT_EQ(controls.buttons(), 0x0100);
    // A shoulder finger keeps its control even when too far away to press it, so coming back
    // presses it again. The reach while held ends between 1.5 and 1.7 radii, wider than the 1.2
    // for a new touch.
    controls.finger_move(2, at(l, 1.7f * l.radius));
    EXPECT_EQ(controls.buttons(), 0);
    EXPECT_EQ(controls.find(2)->control, Control::l);
    controls.finger_move(2, at(l, 1.5f * l.radius));
    EXPECT_EQ(controls.buttons(), 0x0100);
}

}  // namespace
}  // namespace kelvane::input::touch
