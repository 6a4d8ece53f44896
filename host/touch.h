// On-screen PSP controls for touch screens: their layout for a window and
// the tracker that turns finger events into buttons, a floating stick, a
// D-pad, a camera drag and the menu tap. Positions are window pixels, y
// downwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kelvane::input::touch {

struct Point {
    float x = 0;
    float y = 0;
};

struct Circle {
    Point centre;
    float radius = 0;
    // Within `scale` radii of the centre, the rim included.
    bool contains(Point point, float scale) const;
};

// Pixels kept free at the window edges.
struct Insets {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

enum class Control : uint8_t { triangle = 0, circle, cross, square, l, r, start, select, menu };
inline constexpr size_t kControlCount = 9;

// The PSP button of a control; 0 for `menu`, which opens our own menu.
uint16_t psp_button(Control control);

struct Layout {
    std::array<Circle, kControlCount> circles{};  // indexed by Control
    bool dpad = false;
    Point pad_centre;
    float pad_radius = 0;
    float stick_radius = 0;  // how far the floating stick's knob travels
    float stick_area_right = 0;  // a touch left of this starts the stick
    float width = 0;
    float height = 0;
};

Layout make_layout(float width, float height, Insets insets, float scale, bool dpad);

// The D-pad bits for a point relative to the D-pad centre: eight 45° sectors
// centred on the axes and diagonals, nothing near the centre.
uint16_t dpad_buttons(Point offset, float radius);
// Each component -1 to 1; `inner` is the dead fraction of the radius.
Point stick_deflection(Point offset, float radius, float inner);

class Controls {
public:
    enum class Role : uint8_t { none = 0, stick = 1, button = 2, camera = 3, dpad = 4 };

    struct Finger {
        uint64_t id = 0;
        bool active = false;
        Role role = Role::none;
        std::optional<Control> control;  // what a button finger presses
        Point point;
    };
    static constexpr size_t kFingers = 10;

    std::optional<Control> control_at(Point point, bool faces_only) const;
    const Finger* find(uint64_t id) const;

    void finger_down(uint64_t id, Point point);
    void finger_move(uint64_t id, Point point);
    void finger_up(uint64_t id);
    void release_all();

    uint16_t buttons() const;
    uint16_t dpad_held() const;
    uint16_t dpad_held_by(const Finger& finger) const;
    bool held(Control control) const;
    bool any_finger() const;
    Point stick() const;

    Point take_camera_drag();
    bool take_menu();

    // Replaced by the shell whenever the window or the touch settings
    // change; fingers keep their roles across a new layout.
    Layout layout;
    std::array<Finger, kFingers> fingers{};
    bool stick_active = false;
    Point stick_origin;
    Point stick_point;
    Point camera_drag;
    bool menu_tapped = false;

private:
    Finger* find_active(uint64_t id);
    // Whether a button finger presses its control now.
    bool pressing(const Finger& finger) const;
};

}  // namespace kelvane::input::touch
