/*
 * Turns finger events into PSP button bits, a stick position, a camera drag and a menu tap. A
 * finger gets its role once, in finger_down, from where it lands; finger_move and finger_up find
 * it again by id and act on that role. Buttons, D-pad and stick are worked out from the stored
 * fingers when asked for, while the camera drag and the menu tap collect until a take call empties
 * them. A layout from make_layout has to be in place before touches can hit a control.
 */
#include "host/touch.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace kelvane::input::touch {

namespace {

// A touch a little outside a button still counts: fingers are wide.
constexpr float kHitSlack = 1.2f;
// A shoulder or menu-row button held by a finger that wanders off presses
// again when the finger comes back within this many radii.
constexpr float kKeepPressed = 1.6f;
// Tested only as a finger lands: 15% beyond the rim still takes the D-pad, and afterwards the
// finger may wander anywhere.
constexpr float kDpadReach = 1.15f;
constexpr float kStickInner = 0.12f;

Point minus(Point a, Point b) {
    return {a.x - b.x, a.y - b.y};
}

float length(Point p) {
    return std::sqrt(p.x * p.x + p.y * p.y);
}

// Relies on the enum's order, with the four face buttons at 0 to 3. The count of 4 in control_at
// rests on the same order.
bool is_face(Control control) {
    return control <= Control::square;
}

}  // namespace

// Compares squares, which spares the root. A circle of radius 0 would still contain its own
// centre.
bool Circle::contains(Point point, float scale) const {
    const Point d = minus(point, centre);
    const float reach = scale * radius;
    return d.x * d.x + d.y * d.y <= reach * reach;
}

// The table follows the order of Control: cross is 2 and gives 0x4000. menu is 8, one past the
// end, so the bounds test turns it into 0.
uint16_t psp_button(Control control) {
    static constexpr uint16_t kButtons[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0x0008, 0x0001};
    const auto index = static_cast<size_t>(control);
    return index < std::size(kButtons) ? kButtons[index] : 0;
}

Layout make_layout(float width, float height, Insets insets, float scale, bool dpad) {
    const float left = insets.left;
    const float top = insets.top;
    const float right = insets.right;
    const float bottom = insets.bottom;
    // Every size grows from this unit. Taking the smaller of the two keeps a tall, narrow window
    // from getting oversized buttons: 1920x1080 at scale 1 gives 1080 and a face radius of 81,
    // while 1080x1920 gives 607.5.
    const float unit = std::clamp(scale, 0.5f, 2.0f) * std::min(width * 9.0f / 16.0f, height);
    const float face = 0.075f * unit;
    // Neighbouring face buttons sit about 2.05 radii apart, so their circles just clear each
    // other. Their touch slack does overlap, which is why control_at looks for the nearest.
    const float spread = 1.45f * face;
    const float shoulder = 1.05f * face;
    const float small = 0.55f * face;
    const float middle = (left + width - right) / 2.0f;

    Layout layout;
    auto place = [&layout](Control control, float x, float y, float radius) {
        layout.circles[static_cast<size_t>(control)] = Circle{{x, y}, radius};
    };
    // The outermost face button ends 0.6 of a radius inside the right inset, and the lowest half a
    // radius above the bottom one.
    const float fx = width - right - spread - 1.6f * face;
    const float fy = height - bottom - spread - 1.5f * face;
    place(Control::triangle, fx, fy - spread, face);
    place(Control::circle, fx + spread, fy, face);
    place(Control::cross, fx, fy + spread, face);
    place(Control::square, fx - spread, fy, face);
    place(Control::l, left + 1.6f * shoulder, top + 1.4f * shoulder, shoulder);
    place(Control::r, width - right - 1.6f * shoulder, top + 1.4f * shoulder, shoulder);
    place(Control::start, middle + 3.0f * small, top + 1.6f * small, small);
    place(Control::select, middle - 3.0f * small, top + 1.6f * small, small);
    place(Control::menu, middle, top + 1.6f * small, small);
    layout.dpad = dpad;
    // Normally 47% down the usable height. In a short window the first term wins and keeps the
    // pad's top 0.4 of a face radius below the left shoulder button.
    layout.pad_centre = {left + 2.8f * face,
                         std::max(top + 2.4f * shoulder + 2.7f * face, top + 0.47f * (height - top - bottom))};
    layout.pad_radius = 2.3f * face;
    layout.stick_radius = 0.13f * unit;
    layout.stick_area_right = left + 0.45f * (width - left - right);
    layout.width = width;
    layout.height = height;
    return layout;
}

// There is no outer limit, so a thumb that slides past the rim keeps its direction.
uint16_t dpad_buttons(Point offset, float radius) {
    if (radius <= 0 || length(offset) < 0.2f * radius) {
        return 0;
    }
    // Counter-clockwise from the right. Each diagonal is its two neighbours combined, as 0x30 is
    // 0x20 with 0x10.
    static constexpr uint16_t kSectors[] = {0x20, 0x30, 0x10, 0x90, 0x80, 0xC0, 0x40, 0x60};
    constexpr float kPi = std::numbers::pi_v<float>;
    // y is negated because window y grows downwards, while the angles count upwards from the
    // right.
    float angle = std::atan2(-offset.y, offset.x);
    if (angle < 0) {
        angle += 2.0f * kPi;
    }
    // Adding half a sector centres each one on its direction. At 350° this gives 7.78 + 0.5,
    // floored to 8, and the remainder brings it back to sector 0.
    const auto sector = static_cast<int>(std::floor(angle / (kPi / 4.0f) + 0.5f)) % 8;
    return kSectors[sector];
}

Point stick_deflection(Point offset, float radius, float inner) {
    const float n = length(offset);
    // Also catches a length of 0 when there is no dead zone, before the division by n below.
    if (radius <= 0 || n <= radius * inner) {
        return {};
    }
    // Rescales so the output starts from 0 at the edge of the dead zone instead of jumping. With
    // radius 100 and inner 0.12, a push of 56 gives (0.56 - 0.12) / 0.88 = 0.5.
    const float k = std::min(1.0f, (n / radius - inner) / (1.0f - inner));
    return {offset.x / n * k, offset.y / n * k};
}

std::optional<Control> Controls::control_at(Point point, bool faces_only) const {
    const size_t count = faces_only ? 4 : kControlCount;
    std::optional<Control> best;
    float best_ratio = 0;
    for (size_t i = 0; i < count; ++i) {
        const Circle& circle = layout.circles[i];
        // A layout not yet made has circles of no size, which nothing hits.
        if (circle.radius <= 0 || !circle.contains(point, kHitSlack)) {
            continue;
        }
        // Measured in radii, so a small button competes fairly with a large one beside it. On a
        // tie the lower index stays.
        const float ratio = length(minus(point, circle.centre)) / circle.radius;
        if (!best || ratio < best_ratio) {
            best = static_cast<Control>(i);
            best_ratio = ratio;
        }
    }
    return best;
}

const Controls::Finger* Controls::find(uint64_t id) const {
    for (const Finger& finger : fingers) {
        // A free slot has id 0, which could also be a real finger's id, so the active flag must be
        // checked too.
        if (finger.active && finger.id == id) {
            return &finger;
        }
    }
    return nullptr;
}

Controls::Finger* Controls::find_active(uint64_t id) {
    return const_cast<Finger*>(std::as_const(*this).find(id));
}

void Controls::finger_down(uint64_t id, Point point) {
    // A second down for a held id lifts the old finger first. Otherwise two slots would share the
    // id and finger_up would free only one, leaving the other pressed.
    if (find(id) != nullptr) {
        finger_up(id);
    }
    auto free = std::find_if(fingers.begin(), fingers.end(), [](const Finger& f) { return !f.active; });
    // With all ten slots taken the new finger is dropped, and its later moves and lift find
    // nothing to act on.
    if (free == fingers.end()) {
        return;
    }
    Finger& finger = *free;
    finger = Finger{id, true, Role::none, std::nullopt, point};
    if (const std::optional<Control> hit = control_at(point, false)) {
        finger.role = Role::button;
        finger.control = hit;
        if (*hit == Control::menu) {
            menu_tapped = true;
        }
    } else if (layout.dpad && Circle{layout.pad_centre, layout.pad_radius}.contains(point, kDpadReach)) {
        finger.role = Role::dpad;
    } else if (point.x < layout.stick_area_right && !stick_active) {
        // One finger at a time owns the stick; a second one landing in this area keeps Role::none.
        // The origin is where the finger lands, so the stick starts centred.
        finger.role = Role::stick;
        stick_active = true;
        stick_origin = point;
        stick_point = point;
    } else if (point.x >= layout.stick_area_right) {
        finger.role = Role::camera;
    }
}

void Controls::finger_move(uint64_t id, Point point) {
    Finger* finger = find_active(id);
    if (finger == nullptr) {
        return;
    }
    switch (finger->role) {
    case Role::camera:
        // Adds up steps between events, so several moves, or several camera fingers, sum into one
        // drag.
        camera_drag.x += point.x - finger->point.x;
        camera_drag.y += point.y - finger->point.y;
        break;
    case Role::button:
        // A thumb slides from one face button to the next; other buttons
        // keep their finger and only stop pressing while it is off them.
        if (!finger->control || is_face(*finger->control)) {
            // Off every face button this becomes empty but the role stays, so sliding back on
            // presses again.
            finger->control = control_at(point, true);
        }
        break;
    case Role::stick: {
        stick_point = point;
        const Point d = minus(point, stick_origin);
        const float n = length(d);
        if (n > layout.stick_radius) {
            // Drags the origin along so the finger is never more than one radius away. At distance
            // 150 with radius 100, follow is 1/3 and the origin moves 50, so turning back takes
            // effect at once.
            const float follow = (n - layout.stick_radius) / n;
            stick_origin.x += d.x * follow;
            stick_origin.y += d.y * follow;
        }
        break;
    }
    case Role::none:
    case Role::dpad:
        break;
    }
    // Stored last, since the camera case needs the previous position.
    finger->point = point;
}

void Controls::finger_up(uint64_t id) {
    Finger* finger = find_active(id);
    if (finger == nullptr) {
        return;
    }
    if (finger->role == Role::stick) {
        stick_active = false;
        stick_origin = {};
        stick_point = {};
    }
    *finger = Finger{};
}

// Also throws away a drag or menu tap not yet taken, which finger_up leaves alone. Fingers still
// on the glass are ignored until they land again.
void Controls::release_all() {
    fingers.fill(Finger{});
    stick_active = false;
    stick_origin = {};
    stick_point = {};
    camera_drag = {};
    menu_tapped = false;
}

bool Controls::pressing(const Finger& finger) const {
    if (!finger.control || is_face(*finger.control)) {
        return finger.control.has_value();
    }
    // A control with radius 50 stays pressed up to 80 pixels from its centre.
    return layout.circles[static_cast<size_t>(*finger.control)].contains(finger.point, kKeepPressed);
}

// Bits are combined over the fingers, so a button under two fingers stays down until both have
// left it.
uint16_t Controls::buttons() const {
    uint16_t mask = 0;
    for (const Finger& finger : fingers) {
        if (!finger.active) {
            continue;
        }
        if (finger.role == Role::button && finger.control && *finger.control < Control::menu && pressing(finger)) {
            mask |= psp_button(*finger.control);
        } else if (finger.role == Role::dpad) {
            mask |= dpad_held_by(finger);
        }
    }
    return mask;
}

uint16_t Controls::dpad_held() const {
    uint16_t mask = 0;
    for (const Finger& finger : fingers) {
        if (finger.active && finger.role == Role::dpad) {
            mask |= dpad_held_by(finger);
        }
    }
    return mask;
}

uint16_t Controls::dpad_held_by(const Finger& finger) const {
    return dpad_buttons(minus(finger.point, layout.pad_centre), layout.pad_radius);
}

// Looser than buttons(): a finger that has wandered off its shoulder button still counts here.
bool Controls::held(Control control) const {
    return std::any_of(fingers.begin(), fingers.end(), [control](const Finger& f) {
        return f.active && f.role == Role::button && f.control == control;
    });
}

bool Controls::any_finger() const {
    return std::any_of(fingers.begin(), fingers.end(), [](const Finger& f) { return f.active; });
}

Point Controls::stick() const {
    if (!stick_active) {
        return {};
    }
    return stick_deflection(minus(stick_point, stick_origin), layout.stick_radius, kStickInner);
}

// Reading empties it, so each bit of drag is handed out once.
Point Controls::take_camera_drag() {
    const Point drag = camera_drag;
    camera_drag = {};
    return drag;
}

bool Controls::take_menu() {
    const bool tapped = menu_tapped;
    menu_tapped = false;
    return tapped;
}

}  // namespace kelvane::input::touch
