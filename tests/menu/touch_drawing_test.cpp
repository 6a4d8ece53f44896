// The touch pad's drawing read back from the background draw list of a real
// UI frame: a layout with a held button, two D-pad arms pressed and a stick
// pushed, at opacities 0, 0.1 and 2.
#include "menu/touch_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/menu/menu_fixture.h"

namespace ui_test {
namespace {

using kelvane::input::touch::Control;
using kelvane::input::touch::Controls;
using kelvane::input::touch::Point;

// Position and colour copied out of an ImDrawVert, so that they can still be read once the frame's
// draw list is gone.
struct Vertex {
    float x;
    float y;
    ImU32 col;
};

// Truncates, as the expected colours are compared for equality: 0.3 * 255 = 76.5 gives 76. Above 1
// the result stays at 255 instead of overflowing the byte.
uint8_t alpha(float f) {
    return f > 1 ? 255 : static_cast<uint8_t>(f * 255);
}

// f is a part's own strength and o the opacity after clamping; the two are multiplied before the
// cut to a byte.
ImU32 black(float f, float o) {
    return IM_COL32(0, 0, 0, alpha(f * o));
}
ImU32 white(float f, float o) {
    return IM_COL32(255, 255, 255, alpha(f * o));
}

// Looks at vertices and not at covered area, edges included: a shape that spans the box with its
// corners outside it is not found.
bool any_in(const std::vector<Vertex>& vertices, ImU32 col, float x0, float y0, float x1, float y1) {
    for (const Vertex& v : vertices) {
        if (v.col == col && v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1) {
            return true;
        }
    }
    return false;
}

class TouchDrawing : public MenuPage {
protected:
    // The layout of a 960x544 window, the cross held, up and right on the
    // D-pad, the stick pushed right.
    Controls held_pad(bool dpad) {
        // Three fingers with ids of their own: 1 on the cross, 2 on the D-pad, 3 on the stick.
        // Tests lift the stick again by its id.
        Controls c;
        c.layout = kelvane::input::touch::make_layout(960, 544, {}, 1.0f, dpad);
        const auto& cross = c.layout.circles[static_cast<size_t>(Control::cross)];
        c.finger_down(1, cross.centre);
        if (dpad) {
            // 0.6 of the radius along the diagonal is about 0.42 of it on each axis, enough to
            // press two arms. Up is minus y.
            const float k = 0.6f * c.layout.pad_radius;
            c.finger_down(2, Point{c.layout.pad_centre.x + k * 0.7071f, c.layout.pad_centre.y - k * 0.7071f});
        }
        // The first free point of the stick's area, away from the D-pad.
        for (float y = 40; y < 544 && !c.stick_active; y += 8) {
            // Tries points on an 8 pixel grid until one starts the stick; both loops test
            // stick_active, so the first hit ends the search.
            for (float x = 10; x < c.layout.stick_area_right && !c.stick_active; x += 8) {
                const float dx = x - c.layout.pad_centre.x;
                const float dy = y - c.layout.pad_centre.y;
                if (std::sqrt(dx * dx + dy * dy) > 2.5f * c.layout.pad_radius) {
                    // Set before each try, so after the search it holds the point that started the
                    // stick.
                    stick_at_ = Point{x, y};
                    c.finger_down(3, stick_at_);
                }
            }
        }
        c.finger_move(3, Point{stick_at_.x + 0.5f * c.layout.stick_radius, stick_at_.y});
        return c;
    }

    // Draws the controls in one UI frame and returns just the vertices that this call added.
    std::vector<Vertex> drawn(const Controls& controls, float opacity) {
        std::vector<Vertex> vertices;
        EXPECT_TRUE(run_frames(1, [&] {
            ImDrawList* list = ImGui::GetBackgroundDrawList();
            // The background list may already hold vertices in this frame; those before this index
            // are not the pad's.
            const int before = list->VtxBuffer.Size;
            kelvane::ui::draw_touch_controls(controls, opacity);
            for (int i = before; i < list->VtxBuffer.Size; ++i) {
                const ImDrawVert& v = list->VtxBuffer[i];
                vertices.push_back({v.pos.x, v.pos.y, v.col});
            }
        }));
        return vertices;
    }

    Point stick_at_;
};

TEST_F(TouchDrawing, OpacityIsClampedAndEveryPartHasItsColour) {
    START_RENDERER_OR_SKIP();
    const Controls controls = held_pad(true);
    ASSERT_TRUE(controls.held(Control::cross));
    ASSERT_FALSE(controls.held(Control::circle));
    // Compares the whole mask, so a third arm pressed by the same finger would fail here.
    ASSERT_EQ(controls.dpad_held(), 0x30);
    ASSERT_TRUE(controls.stick_active);
    struct Case {
        float opacity;
        float o;
        uint8_t unheld_fill;
    };
    // Opacity 0 is raised to 0.1 and 2 is cut to 1. The unheld fill is then 0.3 * 0.1 * 255 =
    // 7.65, so 7, or 76.5, so 76.
    const Case cases[] = {{0.0f, 0.1f, 7}, {0.1f, 0.1f, 7}, {2.0f, 1.0f, 76}};
    const auto& circles = controls.layout.circles;
    for (const Case& c : cases) {
        const std::vector<Vertex> v = drawn(controls, c.opacity);
        // Checks the helper against numbers worked out by hand, so that the colours expected below
        // don't rest on the helper alone.
        EXPECT_EQ(black(0.3f, c.o) >> 24, c.unheld_fill);
        // True if a vertex of exactly this colour lies within scale times the button's radius of
        // its centre.
        const auto near = [&](Control control, ImU32 col, float scale) {
            const auto& circle = circles[static_cast<size_t>(control)];
            const float r = scale * circle.radius;
            for (const Vertex& x : v) {
                const float dx = x.x - circle.centre.x;
                const float dy = x.y - circle.centre.y;
                if (x.col == col && dx * dx + dy * dy <= r * r) {
                    return true;
                }
            }
            return false;
        };
        // The exact alpha tells the black parts apart even at opacity 0.1: 7 for this fill, 14 for
        // the held fill and 15 for the outer ring.
        EXPECT_TRUE(near(Control::circle, black(0.3f, c.o), 1.01f)) << c.opacity;
        EXPECT_FALSE(near(Control::circle, black(0.55f, c.o), 1.01f)) << c.opacity;
        EXPECT_TRUE(near(Control::cross, black(0.55f, c.o), 1.01f)) << "a held button's darker fill";
        EXPECT_TRUE(near(Control::cross, white(0.35f, c.o), 0.93f)) << "its light disc";
        EXPECT_TRUE(near(Control::cross, white(1.0f, c.o), 1.2f)) << "its brighter outline";
        EXPECT_TRUE(near(Control::circle, white(0.8f, c.o), 1.2f));
        EXPECT_TRUE(near(Control::cross, black(0.6f, c.o), 1.3f)) << "the outer ring";
        // Glyphs are drawn at full strength times the opacity: alpha 25 at 0.1 and 255 at 1.
        const ImU32 o = alpha(c.o);
        EXPECT_TRUE(near(Control::triangle, IM_COL32(0x40, 0xE0, 0xB0, o), 0.5f));
        EXPECT_TRUE(near(Control::circle, IM_COL32(0xF0, 0x60, 0x70, o), 0.5f));
        EXPECT_TRUE(near(Control::cross, IM_COL32(0x80, 0xA0, 0xFF, o), 0.5f)) << "a held glyph keeps its colour";
        EXPECT_TRUE(near(Control::square, IM_COL32(0xE8, 0x90, 0xD0, o), 0.5f));
        EXPECT_TRUE(near(Control::menu, white(1.0f, c.o), 0.5f));
        EXPECT_TRUE(near(Control::start, white(1.0f, c.o), 0.6f)) << "the START label";

        // The D-pad: up and right pressed, down and left not.
        const Point d = controls.layout.pad_centre;
        const float e = controls.layout.pad_radius;
        const float h = 0.31f * e;
        // Box around one arm, from the centre square's edge h out to the tip e, with half a pixel
        // to spare. With e = 100, h is 31 and the up arm's box runs from 30.5 to 100.5 above the
        // centre and 31.5 to each side.
        const auto arm = [&](float ux, float uy, ImU32 col) {
            const float ax = d.x + ux * (h + e) / 2;
            const float ay = d.y + uy * (h + e) / 2;
            const float half_along = (e - h) / 2 + 0.5f;
            const float half_across = h + 0.5f;
            const float hx = ux != 0 ? half_along : half_across;
            const float hy = uy != 0 ? half_along : half_across;
            return any_in(v, col, ax - hx, ay - hy, ax + hx, ay + hy);
        };
        EXPECT_TRUE(arm(0, -1, black(0.55f, c.o))) << "up";
        EXPECT_TRUE(arm(1, 0, black(0.55f, c.o))) << "right";
        EXPECT_FALSE(arm(0, 1, black(0.55f, c.o))) << "down";
        EXPECT_FALSE(arm(-1, 0, black(0.55f, c.o))) << "left";
        EXPECT_TRUE(arm(0, 1, black(0.3f, c.o)));
        EXPECT_TRUE(arm(0, -1, white(1.0f, c.o))) << "a pressed arm's outline and arrow";

        // The stick: its knob half a radius to the right of the origin.
        float sx = 0;
        // The mean of the vertices in the knob's colour stands for its centre, since a circle's
        // rim points lie evenly around it.
        float sy = 0;
        int n = 0;
        for (const Vertex& x : v) {
            if (x.col == white(0.6f, c.o)) {
                sx += x.x;
                sy += x.y;
                ++n;
            }
        }
        // Stops the test before the divisions below if no knob was drawn.
        ASSERT_GT(n, 0);
        const float r = controls.layout.stick_radius;
        EXPECT_NEAR(sx / n, controls.stick_origin.x + r * controls.stick().x, 0.05f * r);
        EXPECT_NEAR(sy / n, controls.stick_origin.y, 0.05f * r);
        EXPECT_TRUE(any_in(v, white(0.7f, c.o), stick_at_.x - 1.1f * r, stick_at_.y - 1.1f * r,
                           stick_at_.x + 1.1f * r, stick_at_.y + 1.1f * r));
    }
}

TEST_F(TouchDrawing, NoDpadAndNoStickDrawNothingOfThem) {
    START_RENDERER_OR_SKIP();
    Controls with = held_pad(true);
    const std::vector<Vertex> all = drawn(with, 0.5f);
    Controls without = held_pad(false);
    without.finger_up(3);
    ASSERT_FALSE(without.stick_active);
    const std::vector<Vertex> bare = drawn(without, 0.5f);
    const Point d = with.layout.pad_centre;
    // Four pixels more than the radius, so that an outline just outside the pad counts too.
    const float e = with.layout.pad_radius + 4;
    const auto in_pad = [&](const std::vector<Vertex>& v) {
        for (const Vertex& x : v) {
            // Fully transparent vertices are passed over, as ImGui's anti-aliasing adds them
            // around shapes.
            if ((x.col >> 24) != 0 && std::fabs(x.x - d.x) <= e && std::fabs(x.y - d.y) <= e) {
                return true;
            }
        }
        return false;
    };
    // Shows that the box does catch a drawn D-pad; without this the next check could pass on a
    // misplaced box.
    EXPECT_TRUE(in_pad(all));
    EXPECT_FALSE(in_pad(bare));
    for (const Vertex& x : bare) {
        // At opacity 0.5 the knob's alpha would be 76 and the ring's 89, so each has a colour of
        // its own to look for.
        EXPECT_NE(x.col, white(0.6f, 0.5f)) << "no knob";
        EXPECT_NE(x.col, white(0.7f, 0.5f)) << "no stick ring";
    }
}

}  // namespace
}  // namespace ui_test
