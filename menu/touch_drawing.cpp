/*
 * Turns the current touch state into Dear ImGui shapes and keeps nothing between calls. The entry
 * function builds one Ink from the clamped opacity, draws the round buttons with their symbols,
 * then the D-pad and the stick when the state has them. Sizes are fractions of a control's own
 * radius, with a floor on outline widths so that small controls keep a visible edge. Within a
 * control the dark shapes go down before the light ones, because later shapes in a draw list cover
 * earlier ones.
 */
#include "menu/touch_drawing.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace kelvane::ui {

namespace {

using input::touch::Control;

// Truncates rather than rounds: 0.3 gives 76. Values above 1 stop at 255, since a larger product
// would not fit the byte.
uint8_t alpha(float f) {
    return f > 1 ? 255 : static_cast<uint8_t>(f * 255);
}

// Scales alpha by the overall opacity `o`, so callers name the strength a shape has at full
// opacity. With o = 0.5, black(0.3) ends at alpha 38.
struct Ink {
    float o = 1;
    ImU32 black(float f) const { return IM_COL32(0, 0, 0, alpha(f * o)); }
    ImU32 white(float f) const { return IM_COL32(255, 255, 255, alpha(f * o)); }
    ImU32 glyph(uint32_t rgb) const {
        return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha(o));
    }
};

ImVec2 at(ImVec2 p, float dx, float dy) {
    return ImVec2(p.x + dx, p.y + dy);
}

// Text controls return early and the rest are line art around p. A control found in neither switch
// leaves its button blank.
void glyph(ImDrawList* list, Control control, ImVec2 p, float r, float ring, const Ink& ink) {
    const char* label = nullptr;
    switch (control) {
        case Control::l: label = "L"; break;
        case Control::r: label = "R"; break;
        case Control::start: label = "START"; break;
        case Control::select: label = "SELECT"; break;
        default: break;
    }
    if (label != nullptr) {
        // A one-letter label is recognised by the terminator in second place. It gets about twice
        // the size of a word, which has to fit across the same button.
        const float size = label[1] == '\0' ? 0.9f * r : 0.42f * r;
        const ImVec2 extent = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, label);
        list->AddText(ImGui::GetFont(), size, ImVec2(p.x - extent.x / 2, p.y - extent.y / 2), ink.white(1), label);
        return;
    }
    const float g = 0.42f * r;
    const float t = 1.3f * ring;
    switch (control) {
        case Control::triangle:
            // Screen y grows downwards, so -g is the top corner.
            list->AddTriangle(at(p, 0, -g), at(p, 0.95f * g, 0.65f * g), at(p, -0.95f * g, 0.65f * g),
                              ink.glyph(0x40E0B0), t);
            break;
        case Control::circle: list->AddCircle(p, 0.9f * g, ink.glyph(0xF06070), 0, t); break;
        case Control::cross: {
            const float k = 0.8f * g;
            const ImU32 c = ink.glyph(0x80A0FF);
            list->AddLine(at(p, -k, -k), at(p, k, k), c, t);
            list->AddLine(at(p, k, -k), at(p, -k, k), c, t);
            break;
        }
        case Control::square:
            list->AddRect(at(p, -0.75f * g, -0.75f * g), at(p, 0.75f * g, 0.75f * g), ink.glyph(0xE890D0), 0,
                          ImDrawFlags_None, t);
            break;
        case Control::menu:
            for (const float dy : {-0.6f * g, 0.0f, 0.6f * g}) {
                list->AddLine(at(p, -0.9f * g, dy), at(p, 0.9f * g, dy), ink.white(1), t);
            }
            break;
        default: break;
    }
}

void dpad(ImDrawList* list, const input::touch::Controls& controls, const Ink& ink) {
    const input::touch::Layout& layout = controls.layout;
    const ImVec2 d(layout.pad_centre.x, layout.pad_centre.y);
    const float e = layout.pad_radius;
    const float h = 0.31f * e;
    const float t = std::max(0.035f * e, 1.5f);
    const float q = 0.25f * h;
    const float w = 0.55f * h;
    const uint16_t held = controls.dpad_held();
    list->AddRectFilled(at(d, -h, -h), at(d, h, h), ink.black(0.3f));
    struct Arm {
        uint16_t bit;
        float ux;
        float uy;
    };
    // The bit to test in dpad_held() and the arm's unit direction on screen: up, right, down,
    // left.
    static constexpr Arm kArms[] = {{0x10, 0, -1}, {0x20, 1, 0}, {0x40, 0, 1}, {0x80, -1, 0}};
    for (const Arm& arm : kArms) {
        const bool pressed = (held & arm.bit) != 0;
        // Along u from h to e, across it from -h to h; the corners sorted.
        const ImVec2 a(d.x + arm.ux * h - arm.uy * h, d.y + arm.uy * h + arm.ux * h);
        const ImVec2 b(d.x + arm.ux * e + arm.uy * h, d.y + arm.uy * e - arm.ux * h);
        // For the up arm with e = 100 and h = 31, a is (31, -31) and b is (-31, -100) from the
        // centre, so lo becomes (-31, -100) and hi (31, -31).
        const ImVec2 lo(std::min(a.x, b.x), std::min(a.y, b.y));
        const ImVec2 hi(std::max(a.x, b.x), std::max(a.y, b.y));
        list->AddRectFilled(lo, hi, ink.black(pressed ? 0.55f : 0.3f), q);
        if (pressed) {
            list->AddRectFilled(lo, hi, ink.white(0.8f), q);
        }
        list->AddRect(at(lo, -t, -t), at(hi, t, t), ink.black(0.6f), q, ImDrawFlags_None, t);
        const ImU32 white = ink.white(pressed ? 1.0f : 0.8f);
        list->AddRect(lo, hi, white, q, ImDrawFlags_None, t);
        // With e = 100, w is 17.05: the tip lies 76.2 from the centre and the base 59.2, so the
        // arrow is w long and 2w wide.
        const float tip = 0.66f * e + 0.6f * w;
        const float base = 0.66f * e - 0.4f * w;
        const ImVec2 centre(d.x + base * arm.ux, d.y + base * arm.uy);
        // u turned a quarter turn: (-uy, ux).
        list->AddTriangleFilled(ImVec2(d.x + tip * arm.ux, d.y + tip * arm.uy),
                                ImVec2(centre.x - w * arm.uy, centre.y + w * arm.ux),
                                ImVec2(centre.x + w * arm.uy, centre.y - w * arm.ux), white);
    }
}

}  // namespace

void draw_touch_controls(const input::touch::Controls& controls, float opacity) {
    const Ink ink{std::clamp(opacity, 0.1f, 1.0f)};
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const input::touch::Layout& layout = controls.layout;
    // The index serves both as the Control value and as the place in layout.circles, so the two
    // must keep the same order.
    for (size_t i = 0; i < input::touch::kControlCount; ++i) {
        const auto control = static_cast<Control>(i);
        const input::touch::Circle& circle = layout.circles[i];
        const ImVec2 p(circle.centre.x, circle.centre.y);
        const float r = circle.radius;
        const bool held = controls.held(control);
        const float ring = std::max(0.08f * r, 1.5f);
        list->AddCircleFilled(p, r, ink.black(held ? 0.55f : 0.3f));
        // The rings touch without overlapping: for r = 50 and ring = 4 the white one covers 48 to
        // 52 and the dark one 52 to 56.
        list->AddCircle(p, r + ring, ink.black(0.6f), 0, ring);
        list->AddCircle(p, r, ink.white(held ? 1.0f : 0.8f), 0, ring);
        if (held) {
            list->AddCircleFilled(p, 0.92f * r, ink.white(0.35f));
        }
        glyph(list, control, p, r, ring, ink);
    }
    if (layout.dpad) {
        dpad(list, controls, ink);
    }
    if (controls.stick_active) {
        const ImVec2 s(controls.stick_origin.x, controls.stick_origin.y);
        const float big_r = layout.stick_radius;
        list->AddCircleFilled(s, big_r, ink.black(0.3f));
        list->AddCircle(s, big_r, ink.white(0.7f), 0, std::max(0.04f * big_r, 1.5f));
        const input::touch::Point deflection = controls.stick();
        // The deflection is a fraction of the stick's radius; length 1 puts the knob's centre on
        // the ring.
        list->AddCircleFilled(ImVec2(s.x + big_r * deflection.x, s.y + big_r * deflection.y), 0.45f * big_r,
                              ink.white(0.6f));
    }
}

}  // namespace kelvane::ui
