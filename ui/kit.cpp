#include "ui/kit.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ui/layer.h"

namespace kelvane::ui {

namespace {

bool focus_next = false;
ImGuiID focus_id = 0;
// The row that took the focus, kept in view for a few frames more: the
// frame after a window first shows, a scroll bar appearing rewraps its
// texts and moves the row.
ImGuiID settling_id = 0;
int settling_frames = 0;
// The content region ended early for the buttons under it, where they
// began, and what they took in the last frame of each panel that had them:
// a page inside a panel's region asks for them only once it is drawn, so
// the next frame's region leaves them that room.
bool actions_begun = false;
float actions_top = 0;
struct ActionsRoom {
    ImGuiID panel = 0;
    int frame = -1;
    float height = 0;
};
ActionsRoom actions_room;
// Hints being measured rather than drawn.
bool measuring_hints = false;
ImGuiID dragged_slider = 0;
// The first and the last row of the content region drawn so far.
ImGuiID first_content_row = 0;
ImGuiID last_content_row = 0;
// The frame in which the focused row was one that Left and Right change.
int arrows_frame = -1;
// A row of the content region drawn so far can take the focus.
bool focusable_row = false;
ShownFrame* shown = nullptr;

// Repeats after the first press, as keys do.
constexpr float kRepeatDelay = 0.275f;
constexpr float kRepeatRate = 0.05f;

float rounded(float v) {
    return std::round(v);
}

const char* label_end(const char* label) {
    const char* hashes = std::strstr(label, "##");
    return hashes != nullptr ? hashes : label + std::strlen(label);
}

ImFont* font() {
    return ImGui::GetFont();
}

bool key_repeat(int scancode) {
    return ImGui::IsKeyPressed(scancode, true);
}

bool pressed_left() {
    return key_repeat(SDL_SCANCODE_LEFT) || nav_repeat(ImGuiNavInput_DpadLeft) ||
           nav_repeat(ImGuiNavInput_LStickLeft);
}

bool pressed_right() {
    return key_repeat(SDL_SCANCODE_RIGHT) || nav_repeat(ImGuiNavInput_DpadRight) ||
           nav_repeat(ImGuiNavInput_LStickRight);
}

// Notes a box drawn in the current window's list, cut to its clip.
void note_shown(const char* begin, const char* end, ImVec2 min, ImVec2 max, bool focus, float size = 0) {
    if (shown == nullptr) {
        return;
    }
    if (shown->frame != ImGui::GetFrameCount()) {
        shown->frame = ImGui::GetFrameCount();
        shown->texts.clear();
        shown->focused.reset();
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = list->GetClipRectMin();
    const ImVec2 clip_max = list->GetClipRectMax();
    Shown item;
    item.size = size;
    item.text.assign(begin, end != nullptr ? end : begin + std::strlen(begin));
    item.box = {std::max(min.x, clip_min.x), std::max(min.y, clip_min.y), std::min(max.x, clip_max.x),
                std::min(max.y, clip_max.y)};
    constexpr float kSlack = 0.5f;
    item.whole = min.x >= clip_min.x - kSlack && min.y >= clip_min.y - kSlack && max.x <= clip_max.x + kSlack &&
                 max.y <= clip_max.y + kSlack;
    if (focus) {
        shown->focused = std::move(item);
    } else if (item.box.x0 < item.box.x1 && item.box.y0 < item.box.y1) {
        shown->texts.push_back(std::move(item));
    }
}

struct Row {
    ImVec2 min;
    ImVec2 max;
    bool activated = false;
    bool focused = false;
    bool hovered = false;
    // The one highlight of the screen: the focus while the keyboard or the
    // gamepad leads, the row under the pointer while the mouse does.
    bool lit_focus = false;
    bool lit_hover = false;
    // Where the drawn label ends; the row's left edge without one.
    float label_right = 0;
    float mid() const { return (min.y + max.y) * 0.5f; }
};

void set_footer(const Row& row, const RowOptions& options) {
    Layer& layer = Layer::get();
    if (row.focused || (row.hovered && layer.footer_text.empty())) {
        layer.footer_text = options.help;
        if (!options.note.empty()) {
            layer.footer_text += "\n" + options.note;
        }
    }
}

// Scrolls the current window only as far as shows the box whole (its top,
// when it is taller than the view): a screen whose focused row is in view
// at its top opens there, and what stands above a row stays in view as
// long as the row allows.
void keep_in_view(ImVec2 min, ImVec2 max) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Measured from the scroll asked for this frame, when one was (a page
    // that opens at its top), not from the one the frame was laid out at:
    // the scroll of the page before must not carry over.
    const float scroll = window->ScrollTarget.y < FLT_MAX ? window->ScrollTarget.y : window->Scroll.y;
    const float shift = scroll - window->Scroll.y;
    const float above = min.y - shift - window->InnerRect.Min.y;
    const float below = max.y - shift - window->InnerRect.Max.y;
    float by = 0;
    if (below > 0) {
        by = std::min(below, above);
    } else if (above < 0) {
        by = above;
    }
    if (by != 0) {
        ImGui::SetScrollY(scroll + by);
    }
}

// The invisible item a row or button stands on, taking the focus when the
// focus-next flag asks for it.
// A disabled one takes no focus: the arrows pass it by, and the flag passes
// on to the next row that acts, as past a read-only row.
Row item(const char* id, ImVec2 size, bool disabled = false) {
    Row row;
    row.min = ImGui::GetCursorScreenPos();
    row.max = ImVec2(row.min.x + size.x, row.min.y + size.y);
    if (disabled) {
        ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    }
    row.activated = ImGui::InvisibleButton(id, size);
    if (disabled) {
        ImGui::PopItemFlag();
    }
    row.activated = row.activated || enter_activates_item();
    // The rows under the region, after begin_actions, are not its rows.
    if (!actions_begun && !disabled) {
        focusable_row = true;
    }
    if (!actions_begun) {
        if (first_content_row == 0) {
            first_content_row = ImGui::GetItemID();
        }
        last_content_row = ImGui::GetItemID();
    }
    if (!disabled && (focus_next || (focus_id != 0 && ImGui::GetItemID() == focus_id))) {
        focus_next = false;
        focus_id = 0;
        ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
        ImGuiContext& g = *ImGui::GetCurrentContext();
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
        // A window on its first frame would otherwise hand the focus to its
        // first item when the frame ends.
        g.NavInitRequest = false;
        g.NavInitRequestFromMove = false;
        g.NavInitResultId = 0;
        settling_id = ImGui::GetItemID();
        settling_frames = 3;
    }
    if (settling_frames > 0 && ImGui::GetItemID() == settling_id) {
        --settling_frames;
        keep_in_view(row.min, row.max);
    }
    row.focused = ImGui::IsItemFocused();
    row.hovered = ImGui::IsItemHovered();
    if (row.focused) {
        note_shown(id, label_end(id), row.min, row.max, true);
    }
    // Dear ImGui hands the lead to the mouse when it moves and back to the
    // keyboard or gamepad when they navigate.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool mouse_leads = !g.NavDisableMouseHover;
    const ImGuiID pointed = g.HoveredIdPreviousFrame;
    row.lit_focus = row.focused && !(mouse_leads && pointed != 0 && pointed != ImGui::GetItemID());
    row.lit_hover = row.hovered && !row.focused && mouse_leads;
    return row;
}

Row row_frame(const char* label, const RowOptions& options, uint32_t label_colour, bool draw_label = true,
              float height = row_height()) {
    Row row = item(label, ImVec2(ImGui::GetContentRegionAvail().x, height), options.disabled);
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (row.lit_focus) {
        list->AddRectFilled(row.min, row.max, colour::focus_fill, u(6));
        list->AddRectFilled(row.min, ImVec2(row.min.x + u(4), row.max.y), colour::gold, u(6),
                            ImDrawFlags_RoundCornersLeft);
    } else if (row.lit_hover) {
        list->AddRectFilled(row.min, row.max, colour::hover_fill, u(6));
    }
    row.label_right = row.min.x;
    if (draw_label) {
        text_at(list, px(), ImVec2(row.min.x + u(16), row.min.y + (height - px()) / 2),
                options.disabled ? colour::disabled : label_colour, label, label_end(label));
        row.label_right = row.min.x + u(16) + text_size(px(), label, label_end(label)).x;
    }
    set_footer(row, options);
    return row;
}

// The value at the row's right edge less `margin`, with a disabled row's
// note beside it; returns the value's left edge.
float row_value(const Row& row, const std::string& value, float margin, uint32_t colour_of_value,
                const RowOptions& options) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 size = text_size(px(), value.c_str());
    const float x = row.max.x - margin - size.x;
    const float y = row.mid() - px() / 2;
    text_at(list, px(), ImVec2(x, y), options.disabled ? colour::disabled : colour_of_value, value.c_str());
    if (options.disabled && !options.note.empty()) {
        // Between the label and the value, smaller or cut short with an
        // ellipsis where the row is too narrow for it: the footer gives the
        // note whole while the row is focused.
        const float room = x - u(18) - (row.label_right + u(18));
        float note_px = 0.78f * px();
        const float least = std::round(0.62f * px());
        while (note_px > least && text_size(note_px, options.note.c_str()).x > room) {
            note_px -= 1;
        }
        std::string note = options.note;
        if (text_size(note_px, note.c_str()).x > room) {
            const std::string ellipsis = "\xE2\x80\xA6";
            while (!note.empty() && text_size(note_px, (note + ellipsis).c_str()).x > room) {
                // A whole code point at a time.
                while (!note.empty() && (static_cast<unsigned char>(note.back()) & 0xC0) == 0x80) {
                    note.pop_back();
                }
                if (!note.empty()) {
                    note.pop_back();
                }
            }
            note = note.empty() ? std::string() : note + ellipsis;
        }
        if (!note.empty()) {
            const ImVec2 size = text_size(note_px, note.c_str());
            // On the line of the full-size note, however much smaller.
            const float top = y + 0.15f * px() + (0.78f * px() - note_px) * 0.8f;
            text_at(list, note_px, ImVec2(x - u(18) - size.x, top), colour::muted, note.c_str());
        }
    }
    return x;
}

void chevron(const Row& row, uint32_t colour) {
    const float g = row.max.x - u(16) - 0.3f * px();
    const float k = 0.28f * px();
    const float mid = row.mid();
    const ImVec2 points[] = {{g - k, mid - 1.6f * k}, {g + 0.6f * k, mid}, {g - k, mid + 1.6f * k}};
    ImGui::GetWindowDrawList()->AddPolyline(points, 3, colour, ImDrawFlags_None, u(2));
}

uint32_t highlight(const Row& row, uint32_t on, uint32_t off) {
    return row.lit_focus || row.lit_hover ? on : off;
}

// A key cap on a line of height px at `at`; returns its width.
float key_cap(ImVec2 at, const char* label, float least_width = 0) {
    const float k = 1.15f * px();
    const ImVec2 size = text_size(px(), label);
    const float width = std::max({size.x + 0.7f * px(), k, least_width});
    const ImVec2 min(at.x, at.y + (px() - k) / 2);
    if (measuring_hints) {
        return width;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRect(min, ImVec2(min.x + width, min.y + k), colour::muted, 0.3f * k, ImDrawFlags_None, u(1.5f));
    text_at(list, px(), ImVec2(min.x + (width - size.x) / 2, at.y), colour::text, label);
    return width;
}

struct TabNames {
    const char* previous;
    const char* next;
};

TabNames tab_names() {
    const Layer& layer = Layer::get();
    SDL_GameController* pad = layer.shell != nullptr ? layer.shell->gamepad() : nullptr;
    if (layer.using_gamepad == 0) {
        return {"Q", "W"};
    }
    if (pad == nullptr) {
        return {"LB", "RB"};
    }
    switch (SDL_GameControllerGetType(pad)) {
        case SDL_CONTROLLER_TYPE_PS3:
        case SDL_CONTROLLER_TYPE_PS4:
        case SDL_CONTROLLER_TYPE_PS5:
            return {"L1", "R1"};
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
            return {"L", "R"};
        default: {
            const char* name = SDL_GameControllerName(pad);
            if (name != nullptr && std::strstr(name, "Steam Deck") != nullptr) {
                return {"L1", "R1"};
            }
            return {"LB", "RB"};
        }
    }
}

}  // namespace

ImVec2 text_size(float size, const char* begin, const char* end, float wrap) {
    return font()->CalcTextSizeA(size, FLT_MAX, wrap, begin, end);
}

void text_at(ImDrawList* list, float size, ImVec2 at, uint32_t colour, const char* begin, const char* end,
             float wrap) {
    Layer::get().note_text(begin, end);
    if (shown != nullptr && list == ImGui::GetWindowDrawList()) {
        const ImVec2 extent = text_size(size, begin, end, wrap);
        note_shown(begin, end, at, ImVec2(at.x + extent.x, at.y + extent.y), false, size);
    }
    list->AddText(font(), size, at, colour, begin, end, wrap);
}

// Our own repeat over how long SDL's controller state (fed to Dear ImGui as
// navigation inputs by the layer) has held a direction.
bool enter_activates_item() {
    // This Dear ImGui activates a focused item with Space only; Enter is
    // the key every screen names for it.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return ImGui::IsItemFocused() && !g.NavDisableHighlight && !ImGui::GetIO().WantTextInput &&
           (ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false) || ImGui::IsKeyPressed(SDL_SCANCODE_KP_ENTER, false));
}

bool nav_repeat(int input) {
    const ImGuiIO& io = ImGui::GetIO();
    const float t = io.NavInputsDownDuration[input];
    if (t < 0) {
        return false;
    }
    if (t == 0) {
        return true;
    }
    const float before = t - io.DeltaTime;
    if (t < kRepeatDelay) {
        return false;
    }
    const auto count = [](float d) { return d < kRepeatDelay ? -1.0f : std::floor((d - kRepeatDelay) / kRepeatRate); };
    return count(t) > count(before);
}

bool focused_row_takes_arrows() {
    return arrows_frame == ImGui::GetFrameCount();
}

float u(float n) {
    return std::round(Layer::get().font_px * n / 20.0f);
}

float px() {
    return Layer::get().font_px;
}

void reset_kit_for_tests() {
    focus_next = false;
    focus_id = 0;
    dragged_slider = 0;
    first_content_row = 0;
    last_content_row = 0;
    settling_id = 0;
    settling_frames = 0;
    arrows_frame = -1;
    actions_begun = false;
    actions_room = ActionsRoom{};
}

void scroll_into_view(float top, float bottom) {
    keep_in_view(ImVec2(0, top), ImVec2(0, bottom));
}

void record_shown_for_tests(ShownFrame* record) {
    shown = record;
}

// The font stops shrinking at its least size; a display lower than twenty
// of those lines is too low for the full layout.
bool compact_layout() {
    return ImGui::GetIO().DisplaySize.y < 20 * kLeastFontPx;
}

float row_height() {
    return rounded((compact_layout() ? 1.6f : 1.9f) * px());
}

void begin_panel(const char* id, const char* title, const std::string& subtitle, bool dim) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (dim) {
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, 0xAA05080C);
    }
    const bool compact = compact_layout();
    const float m = compact ? 0 : rounded(std::min(display.x, display.y) * 0.03f);
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(std::min(46 * px(), display.x - 2 * m), std::min(31 * px(), display.y - 2 * m)),
                             ImGuiCond_Always);
    if (compact) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(rounded(0.5f * px()), rounded(0.35f * px())));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    }
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    if (compact) {
        ImGui::PopStyleVar(2);
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float title_px = (compact ? 1.1f : 1.45f) * px();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 title_size = text_size(title_px, title, label_end(title));
    text_at(list, title_px, at, colour::title, title, label_end(title));
    if (!subtitle.empty()) {
        const ImVec2 size = text_size(px(), subtitle.c_str());
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x;
        text_at(list, px(), ImVec2(right - size.x, at.y + title_size.y - 1.15f * px()), colour::muted,
                subtitle.c_str());
    }
    ImGui::Dummy(ImVec2(0, title_size.y));
    const ImVec2 rule = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    list->AddRectFilledMultiColor(rule, ImVec2(rule.x + width, rule.y + u(2)), colour::gold, 0x00245D8F, 0x00245D8F,
                                  colour::gold);
    ImGui::Dummy(ImVec2(width, u(2)));
    ImGui::Dummy(ImVec2(0, compact ? u(2) : u(10)));
}

namespace {

// The footer's help text: its largest size, its least, and the height kept
// for it.
struct FooterText {
    float size;
    float least;
    float height;
};

FooterText footer_text_layout() {
    if (compact_layout()) {
        return {0.75f * px(), 0.62f * px(), 1.75f * px()};
    }
    return {0.88f * px(), 0.66f * px(), 2.4f * px()};
}

}  // namespace

// The room a line of big buttons takes under the content region.
float actions_height() {
    return rounded(2.2f * px()) + 2 * u(4) + ImGui::GetStyle().ItemSpacing.y;
}

void begin_content(bool actions) {
    float f = compact_layout() ? rounded(1.7f * px() + footer_text_layout().height) : rounded(4.3f * px());
    const bool had =
        actions_room.panel == ImGui::GetCurrentWindow()->ID && actions_room.frame == ImGui::GetFrameCount() - 1;
    f += had ? actions_room.height : actions ? actions_height() : 0;
    const float height = std::max(ImGui::GetContentRegionAvail().y - f, 3 * px());
    actions_begun = false;
    ImGui::BeginChild("content", ImVec2(0, height), false, ImGuiWindowFlags_NavFlattened);
    first_content_row = 0;
    last_content_row = 0;
    focusable_row = false;
}

namespace {

bool nav_pressed(ImGuiNavInput key, ImGuiNavInput pad, ImGuiNavInput stick) {
    return ImGui::IsNavInputTest(key, ImGuiInputReadMode_Repeat) ||
           ImGui::IsNavInputTest(pad, ImGuiInputReadMode_Repeat) ||
           ImGui::IsNavInputTest(stick, ImGuiInputReadMode_Repeat);
}

// Read-only rows take no focus, so the arrows that find no row beyond the
// first or the last one that acts scroll what lies past it into view; below
// the last one Down finds the rows under the region, when it has them.
void scroll_past_the_end_rows(bool rows_below) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* content = ImGui::GetCurrentWindow();
    // A region none of whose rows takes the focus (all greyed or read-only,
    // the page's action under it) has no focus to move through it: the
    // arrows scroll it.
    if (!focusable_row && g.ActiveId == 0 &&
        (g.NavWindow == content || g.NavWindow == content->ParentWindow)) {
        float step = 0;
        if (nav_pressed(ImGuiNavInput_KeyDown_, ImGuiNavInput_DpadDown, ImGuiNavInput_LStickDown)) {
            step = row_height();
        } else if (nav_pressed(ImGuiNavInput_KeyUp_, ImGuiNavInput_DpadUp, ImGuiNavInput_LStickUp)) {
            step = -row_height();
        }
        if (step != 0) {
            ImGui::SetScrollY(std::clamp(content->Scroll.y + step, 0.0f, content->ScrollMax.y));
        }
        return;
    }
    if (g.NavWindow != content || g.NavId == 0 || g.NavDisableHighlight || g.ActiveId != 0) {
        return;
    }
    float step = 0;
    if (!rows_below && g.NavId == last_content_row &&
        nav_pressed(ImGuiNavInput_KeyDown_, ImGuiNavInput_DpadDown, ImGuiNavInput_LStickDown)) {
        step = row_height();
    }
    if (g.NavId == first_content_row &&
        nav_pressed(ImGuiNavInput_KeyUp_, ImGuiNavInput_DpadUp, ImGuiNavInput_LStickUp)) {
        step = -row_height();
    }
    if (step != 0) {
        ImGui::SetScrollY(std::clamp(content->Scroll.y + step, 0.0f, content->ScrollMax.y));
    }
}

}  // namespace

void begin_actions() {
    if (actions_begun) {
        return;
    }
    scroll_past_the_end_rows(true);
    touch_scroll();
    const ImGuiID content = ImGui::GetCurrentWindow()->ID;
    ImGui::EndChild();
    actions_begun = true;
    actions_top = ImGui::GetCursorScreenPos().y;
    ImGui::Dummy(ImVec2(0, u(4)));
    // The rows keep the ids they have in the region, which the focus a
    // screen hands back on closing names.
    ImGui::PushOverrideID(content);
}

void touch_scroll() {
    if (!Layer::get().touch_pointer()) {
        return;
    }
    const ImGuiHoveredFlags flags = ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem;
    if (ImGui::IsWindowHovered(flags) && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.4f * px())) {
        ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
        ImGui::ClearActiveID();
    }
}

void begin_footer() {
    if (actions_begun) {
        actions_begun = false;
        ImGui::PopID();
        ImGui::Dummy(ImVec2(0, u(4)));
        actions_room = {ImGui::GetCurrentWindow()->ID, ImGui::GetFrameCount(),
                        ImGui::GetCursorScreenPos().y - actions_top};
    } else {
        scroll_past_the_end_rows(false);
        touch_scroll();
        ImGui::EndChild();
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float y = at.y + u(4);
    list->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y), 0x5A245D8F, u(1));
    const bool compact = compact_layout();
    ImGui::Dummy(ImVec2(width, u(4)));
    if (!compact) {
        ImGui::Dummy(ImVec2(0, u(10)));
    }
    const ImVec2 text_at_pos = ImGui::GetCursorScreenPos();
    const std::string& help = Layer::get().footer_text;
    const FooterText layout = footer_text_layout();
    float size = layout.size;
    while (size > layout.least && text_size(size, help.c_str(), nullptr, width).y > layout.height) {
        size -= 1;
    }
    list->PushClipRect(text_at_pos, ImVec2(text_at_pos.x + width, text_at_pos.y + layout.height), true);
    text_at(list, size, text_at_pos, colour::muted, help.c_str(), nullptr, width);
    list->PopClipRect();
    ImGui::SetCursorScreenPos(ImVec2(text_at_pos.x, text_at_pos.y + layout.height));
}

void end_panel() {
    ImGui::End();
}

void focus_next_row() {
    focus_next = true;
    focus_id = 0;
}

void focus_row(uint32_t id) {
    focus_id = id;
    focus_next = false;
}

uint32_t last_row_id() {
    return ImGui::GetItemID();
}

int choice_row(const char* label, const std::string& value, const RowOptions& options) {
    const Row row = row_frame(label, options, colour::text);
    const float value_margin = 1.1f * px() + u(16);
    const float value_x = row_value(row, value, value_margin, highlight(row, colour::title, colour::text), options);
    if (options.disabled) {
        return 0;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const uint32_t arrow = highlight(row, colour::gold, colour::muted);
    const float h = 0.275f * px();
    const float w = 0.22f * px();
    const float mid = row.mid();
    const float right = row.max.x - u(16) - 0.45f * px();
    const float left = row.max.x - u(16) - 1.1f * px() - (row.max.x - value_margin - value_x) - 0.65f * px();
    list->AddTriangleFilled(ImVec2(right - w, mid - h), ImVec2(right + w, mid), ImVec2(right - w, mid + h), arrow);
    list->AddTriangleFilled(ImVec2(left + w, mid - h), ImVec2(left - w, mid), ImVec2(left + w, mid + h), arrow);
    int result = 0;
    if (row.focused) {
        arrows_frame = ImGui::GetFrameCount();
        if (pressed_right()) {
            result = 1;
        } else if (pressed_left()) {
            result = -1;
        }
    }
    if (row.activated) {
        const float x = ImGui::GetIO().MousePos.x;
        const bool mouse = ImGui::IsItemDeactivated() && ImGui::GetIO().MouseReleased[0];
        result = mouse && x >= left - px() && x <= left + 0.6f * px() ? -1 : 1;
    }
    return result;
}

bool toggle_row(const char* label, bool value, const RowOptions& options) {
    const Row row = row_frame(label, options, colour::text);
    bool flip = false;
    if (!options.disabled) {
        if (row.focused) {
            arrows_frame = ImGui::GetFrameCount();
        }
        if (row.focused && ((!value && pressed_right()) || (value && pressed_left()))) {
            flip = true;
        }
        flip = flip || row.activated;
    }
    const bool shown = value != flip;
    const float c = 0.95f * px();
    const float x1 = row.max.x - u(16);
    const ImVec2 min(x1 - 1.9f * c, row.mid() - c / 2);
    const ImVec2 max(x1, row.mid() + c / 2);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, shown && !options.disabled ? colour::gold : colour::track, c / 2);
    const float knob_x = shown ? max.x - 0.5f * c : min.x + 0.5f * c;
    list->AddCircleFilled(ImVec2(knob_x, row.mid()), c / 2 - u(3), options.disabled ? colour::disabled : colour::text);
    RowOptions value_options = options;
    row_value(row, shown ? "On" : "Off", 1.9f * c + u(16) + u(12), shown ? colour::title : colour::muted,
              value_options);
    return flip;
}

bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options) {
    const int entry = value;
    const Row row = row_frame(label, options, colour::text);
    const ImGuiID id = ImGui::GetItemID();
    const float w = std::min(0.38f * (row.max.x - row.min.x), 10 * px());
    const float track_end = row.max.x - u(16);
    const float track_start = track_end - w;
    if (!options.disabled) {
        if (row.focused) {
            arrows_frame = ImGui::GetFrameCount();
        }
        if (row.focused && pressed_left()) {
            value -= step;
        } else if (row.focused && pressed_right()) {
            value += step;
        }
        const ImGuiIO& io = ImGui::GetIO();
        if (ImGui::IsItemActivated() && io.MouseClicked[0] && io.MousePos.x >= track_start - px() &&
            io.MousePos.x <= track_end + px()) {
            dragged_slider = id;
        }
        if (dragged_slider == id) {
            if (io.MouseDown[0] && step > 0) {
                const float f = std::clamp((io.MousePos.x - track_start) / w, 0.0f, 1.0f);
                value = min + step * static_cast<int>(std::lround(static_cast<float>(max - min) * f / step));
            } else if (!io.MouseDown[0]) {
                dragged_slider = 0;
            }
        }
        value = std::clamp(value, min, std::max(min, max));
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float mid = row.mid();
    const float half = u(3);
    list->AddRectFilled(ImVec2(track_start, mid - half), ImVec2(track_end, mid + half), colour::track, u(3));
    const float share = static_cast<float>(value - min) / static_cast<float>(std::max(max - min, 1));
    const float fill_end = track_start + std::clamp(share, 0.0f, 1.0f) * w;
    if (fill_end > track_start) {
        list->AddRectFilled(ImVec2(track_start, mid - half), ImVec2(fill_end, mid + half),
                            options.disabled ? colour::disabled : colour::gold, u(3));
    }
    const bool lit = (row.lit_focus || row.lit_hover) && !options.disabled;
    list->AddCircleFilled(ImVec2(fill_end, mid), (lit ? 0.42f : 0.34f) * px(),
                          options.disabled ? colour::disabled : lit ? colour::title : colour::text);
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    row_value(row, text, w + u(16) + px(), colour::text, options);
    return value != entry;
}

bool button_row(const char* label, const RowOptions& options, uint32_t label_colour) {
    const Row row = row_frame(label, options, label_colour);
    if (options.disabled && !options.note.empty()) {
        row_value(row, "", 1.2f * px() + u(16), colour::muted, options);
    }
    chevron(row, options.disabled ? colour::disabled : highlight(row, colour::gold, colour::muted));
    return row.activated && !options.disabled;
}

bool value_row(const char* label, const std::string& value, const RowOptions& options) {
    const Row row = row_frame(label, options, colour::text);
    row_value(row, value, 1.1f * px() + u(16), highlight(row, colour::title, colour::text), options);
    chevron(row, options.disabled ? colour::disabled : highlight(row, colour::gold, colour::muted));
    return row.activated && !options.disabled;
}

bool list_row(const char* id, const std::string& text, const std::string& detail, ListIcon icon, bool selected) {
    // A list's rows hold one line and no value, so the compact layout sets
    // them closer than settings rows: a browser on the game's own 480x272
    // keeps three of them in view under its place chips and path.
    const Row row = row_frame(id, RowOptions{}, 0, false, compact_layout() ? rounded(1.35f * px()) : row_height());
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float e = 0.5f * px();
    const float a = row.min.x + u(18);
    const float mid = row.mid();
    const uint32_t ink = selected ? colour::gold : colour::muted;
    const float r = u(2);
    const auto filled = [&](float x0, float y0, float x1, float y1, uint32_t c) {
        list->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), c, r);
    };
    switch (icon) {
        case ListIcon::folder:
        case ListIcon::parent:
            filled(a, mid - e, a + 0.9f * e, mid - 0.5f * e, ink);
            filled(a, mid - 0.7f * e, a + 2 * e, mid + 0.8f * e, ink);
            if (icon == ListIcon::parent) {
                list->AddTriangleFilled(ImVec2(a + e, mid - 0.45f * e), ImVec2(a + 0.55f * e, mid + 0.2f * e),
                                        ImVec2(a + 1.45f * e, mid + 0.2f * e), colour::ink);
            }
            break;
        case ListIcon::file:
            list->AddRect(ImVec2(a + 0.3f * e, mid - 0.8f * e), ImVec2(a + 1.7f * e, mid + 0.8f * e), ink, r,
                          ImDrawFlags_None, u(1.5f));
            break;
        case ListIcon::disc_image:
            list->AddCircle(ImVec2(a + e, mid), 0.85f * e, ink, 0, u(2));
            list->AddCircleFilled(ImVec2(a + e, mid), 0.25f * e, ink);
            break;
        case ListIcon::bar:
            list->AddRect(ImVec2(a, mid - 0.55f * e), ImVec2(a + 2 * e, mid + 0.55f * e), ink, r, ImDrawFlags_None,
                          u(2));
            list->AddCircleFilled(ImVec2(a + 1.55f * e, mid), 0.15f * e, ink);
            break;
        default:
            break;
    }
    const float text_x = icon == ListIcon::none ? row.min.x + u(16) : a + 2 * e + u(14);
    const ImVec2 detail_size = text_size(px(), detail.c_str());
    const float detail_x = row.max.x - u(16) - detail_size.x;
    text_at(list, px(), ImVec2(detail_x, mid - 0.5f * px()), colour::muted, detail.c_str());
    list->PushClipRect(ImVec2(text_x, row.min.y), ImVec2(std::max(text_x, detail_x - u(12)), row.max.y), true);
    text_at(list, px(), ImVec2(text_x, mid - 0.5f * px()), selected ? colour::title : colour::text, text.c_str());
    list->PopClipRect();
    return row.activated;
}

void info_row(const char* label, const std::string& text) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float wrap = width - u(32);
    const float height = rounded(1.5f * px() + text_size(px(), text.c_str(), nullptr, wrap).y);
    // Read-only: Enter would do nothing here, so the focus (and the
    // focus-next flag) passes it by to the next row that acts.
    Row row;
    row.min = ImGui::GetCursorScreenPos();
    row.max = ImVec2(row.min.x + width, row.min.y + height);
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* list = ImGui::GetWindowDrawList();
    text_at(list, 0.8f * px(), ImVec2(row.min.x + u(16), row.min.y + u(5)), colour::muted, label, label_end(label));
    text_at(list, px(), ImVec2(row.min.x + u(16), row.min.y + 0.95f * px()), colour::text, text.c_str(), nullptr,
            wrap);
}

namespace {

// The start of the code point before `at`.
size_t code_point_before(const std::string& text, size_t at) {
    while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) {
        --at;
    }
    return at > 0 ? at - 1 : 0;
}

}  // namespace

std::string cut_in_middle(const std::string& text, float size, float width) {
    if (text_size(size, text.c_str()).x <= width) {
        return text;
    }
    static constexpr const char* kEllipsis = "\xE2\x80\xA6";
    const float room = width - text_size(size, kEllipsis).x;
    // A third of the room for the head, where the path's root shows; the
    // rest, and what the head leaves, for the tail, which tells the place.
    size_t head = text.size();
    while (head > 0 && text_size(size, text.c_str(), text.c_str() + head).x > room / 3) {
        head = code_point_before(text, head);
    }
    const float left = room - text_size(size, text.c_str(), text.c_str() + head).x;
    size_t tail = head;
    while (tail < text.size() && text_size(size, text.c_str() + tail, text.c_str() + text.size()).x > left) {
        ++tail;
        while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) {
            ++tail;
        }
    }
    return text.substr(0, head) + kEllipsis + text.substr(tail);
}

void path_row(const char* label, const std::string& path, const std::string& before) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float room = width - u(32) - text_size(px(), before.c_str()).x;
    const std::string line = before + cut_in_middle(path, px(), room);
    const float height = rounded(1.5f * px() + text_size(px(), line.c_str()).y);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* list = ImGui::GetWindowDrawList();
    text_at(list, 0.8f * px(), ImVec2(min.x + u(16), min.y + u(5)), colour::muted, label, label_end(label));
    text_at(list, px(), ImVec2(min.x + u(16), min.y + 0.95f * px()), colour::text, line.c_str());
}

void section(const char* title) {
    ImGui::Dummy(ImVec2(0, u(8)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float size = 0.8f * px();
    text_at(ImGui::GetWindowDrawList(), size, ImVec2(at.x + u(16), at.y), colour::gold, title, label_end(title));
    ImGui::Dummy(ImVec2(0, text_size(size, title, label_end(title)).y));
    ImGui::Dummy(ImVec2(0, u(2)));
}

void heading(const std::string& text) {
    const float size = 1.15f * px();
    text_at(ImGui::GetWindowDrawList(), size, ImGui::GetCursorScreenPos(), colour::title, text.c_str());
    ImGui::Dummy(ImVec2(0, text_size(size, text.c_str()).y));
    ImGui::Dummy(ImVec2(0, u(4)));
}

void paragraph(const std::string& text, uint32_t colour) {
    // Smaller in the compact layout, as its help line is, so that a page's
    // explanation shows whole beside its rows on the game's own 480x272.
    const bool compact = compact_layout();
    if (compact) {
        ImGui::SetWindowFontScale(0.85f);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(0);
    Layer::get().note_text(text.c_str());
    ImGui::TextUnformatted(text.c_str());
    note_shown(text.c_str(), nullptr, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false, ImGui::GetFontSize());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (compact) {
        ImGui::SetWindowFontScale(1.0f);
    }
}

void notice_box(const std::string& text) {
    const float font = px();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, font), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(std::max(display.x - 2 * font, font), display.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.8f * font, 0.5f * font));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##notice", nullptr, flags)) {
        ImGui::PushTextWrapPos(std::max(display.x - 4 * font, font));
        Layer::get().note_text(text.c_str());
        ImGui::TextUnformatted(text.c_str());
        note_shown(text.c_str(), nullptr, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false, ImGui::GetFontSize());
        ImGui::PopTextWrapPos();
    }
    ImGui::End();
    ImGui::PopStyleVar();
}

void progress_bar(float fraction, const std::string& text) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float h = rounded(1.6f * px());
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + h);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, colour::track, h / 2);
    const float fill = std::max(std::clamp(fraction, 0.0f, 1.0f) * width, h);
    if (std::clamp(fraction, 0.0f, 1.0f) * width > 1) {
        list->AddRectFilled(min, ImVec2(min.x + fill, max.y), colour::gold, h / 2);
    }
    const ImVec2 size = text_size(px(), text.c_str());
    text_at(list, px(), ImVec2(min.x + (width - size.x) / 2, min.y + (h - size.y) / 2), colour::text, text.c_str());
    ImGui::Dummy(ImVec2(width, h));
}

bool big_button(const char* label, float width, bool primary, bool disabled) {
    const Row row = item(label, ImVec2(width, rounded(2.2f * px())), disabled);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float rounding = u(8);
    uint32_t label_colour = colour::text;
    // The gold fill marks the focused button only, whichever it is; gold
    // marks nothing else, so the primary one is told by a bright outline and
    // label.
    if (disabled) {
        list->AddRect(row.min, row.max, colour::disabled, rounding, ImDrawFlags_None, u(1.5f));
        label_colour = colour::disabled;
    } else if (row.lit_focus) {
        list->AddRectFilled(row.min, row.max, colour::gold, rounding);
        label_colour = colour::ink;
    } else {
        list->AddRectFilled(row.min, row.max, row.lit_hover ? colour::hover_fill : 0x0AD2F0FF, rounding);
        list->AddRect(row.min, row.max, primary || row.lit_hover ? colour::title : colour::border, rounding,
                      ImDrawFlags_None, u(1.5f));
        label_colour = primary ? colour::title : colour::text;
    }
    if (row.lit_focus && !disabled) {
        const float out = u(3);
        list->AddRect(ImVec2(row.min.x - out, row.min.y - out), ImVec2(row.max.x + out, row.max.y + out),
                      colour::title, rounding + out, ImDrawFlags_None, u(2));
    }
    const ImVec2 size = text_size(px(), label, label_end(label));
    text_at(list, px(),
            ImVec2((row.min.x + row.max.x - size.x) / 2, (row.min.y + row.max.y - size.y) / 2), label_colour, label,
            label_end(label));
    return row.activated && !disabled;
}

bool tab_bar(const char* const* labels, int count, int& current) {
    if (count < 1) {
        return false;
    }
    const int entry = current;
    const ImGuiIO& io = ImGui::GetIO();
    int step = 0;
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusPrev, ImGuiInputReadMode_Pressed) ||
        (!io.WantTextInput && ImGui::IsKeyPressed(SDL_SCANCODE_Q, false))) {
        step -= 1;
    }
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusNext, ImGuiInputReadMode_Pressed) ||
        (!io.WantTextInput && ImGui::IsKeyPressed(SDL_SCANCODE_W, false))) {
        step += 1;
    }
    current = ((current + step) % count + count) % count;

    const TabNames names = tab_names();
    const bool compact = compact_layout();
    const float height = (compact ? 1.5f : 1.9f) * px();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float line = top.y + (height - px()) / 2;
    const float left_cap = key_cap(ImVec2(top.x, line), names.previous);
    const float right_width = std::max(text_size(px(), names.next).x + 0.7f * px(), 1.15f * px());
    key_cap(ImVec2(top.x + width - right_width, line), names.next, 1.15f * px());
    const float cell = (width - left_cap - right_width - u(28)) / static_cast<float>(count);
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int i = 0; i < count; ++i) {
        const ImVec2 min(top.x + left_cap + u(14) + cell * static_cast<float>(i), top.y);
        const ImVec2 max(min.x + cell, top.y + height);
        ImGui::SetCursorScreenPos(min);
        ImGui::PushID(i);
        ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
        if (ImGui::InvisibleButton("tab", ImVec2(std::max(cell, 1.0f), height))) {
            current = i;
        }
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopItemFlag();
        ImGui::PopID();
        if (hovered && i != current) {
            list->AddRectFilled(min, max, colour::hover_fill, u(6));
        }
        const char* label = labels[i];
        const ImVec2 size = text_size(px(), label, label_end(label));
        text_at(list, px(), ImVec2(min.x + (cell - size.x) / 2, line), i == current ? colour::title : colour::muted,
                label, label_end(label));
        if (i == current) {
            // Gold marks the focus alone; the current tab is a choice.
            list->AddRectFilled(ImVec2(min.x + 0.18f * cell, max.y - u(3)), ImVec2(max.x - 0.18f * cell, max.y),
                                colour::current, u(2));
        }
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + height + (compact ? u(2) : u(8))));
    ImGui::Dummy(ImVec2(0, 0));
    return current != entry;
}

namespace {

enum class Face { south, east, west, north };

SDL_GameControllerType pad_type() {
    const Layer& layer = Layer::get();
    SDL_GameController* pad = layer.shell != nullptr ? layer.shell->gamepad() : nullptr;
    return pad != nullptr ? SDL_GameControllerGetType(pad) : SDL_CONTROLLER_TYPE_UNKNOWN;
}

bool playstation(SDL_GameControllerType type) {
    return type == SDL_CONTROLLER_TYPE_PS3 || type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
}

bool nintendo(SDL_GameControllerType type) {
    return type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO || type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR;
}

const char* back_button_name(SDL_GameControllerType type) {
    switch (type) {
        case SDL_CONTROLLER_TYPE_PS3: return "Select";
        case SDL_CONTROLLER_TYPE_PS4: return "Share";
        case SDL_CONTROLLER_TYPE_PS5: return "Create";
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return "\xE2\x88\x92";
        default: return "View";
    }
}

// A gold disc with the face button's symbol; returns its width.
float face_glyph(ImVec2 at, Face face) {
    const float r = 0.62f * px();
    if (measuring_hints) {
        return 2 * r;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 c(at.x + r, at.y + 0.5f * px());
    list->AddCircleFilled(c, r, colour::gold);
    const SDL_GameControllerType type = pad_type();
    if (playstation(type)) {
        const float d = 0.45f * r;
        const float t = std::max(0.16f * r, 1.5f);
        switch (face) {
            case Face::south:
                list->AddLine(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour::ink, t);
                list->AddLine(ImVec2(c.x - d, c.y + d), ImVec2(c.x + d, c.y - d), colour::ink, t);
                break;
            case Face::east: list->AddCircle(c, 1.1f * d, colour::ink, 0, t); break;
            case Face::west:
                list->AddRect(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour::ink, 0, ImDrawFlags_None, t);
                break;
            case Face::north:
                list->AddTriangle(ImVec2(c.x, c.y - 1.1f * d), ImVec2(c.x + 1.1f * d, c.y + 0.8f * d),
                                  ImVec2(c.x - 1.1f * d, c.y + 0.8f * d), colour::ink, t);
                break;
        }
        return 2 * r;
    }
    static constexpr const char* kByPosition[] = {"A", "B", "X", "Y"};
    static constexpr const char* kNintendo[] = {"B", "A", "Y", "X"};
    const char* letter = (nintendo(type) ? kNintendo : kByPosition)[static_cast<int>(face)];
    const ImVec2 size = text_size(px(), letter);
    text_at(list, px(), ImVec2(c.x - size.x / 2, at.y), colour::ink, letter);
    return 2 * r;
}

// A key cap holding a left or right triangle instead of a label.
float arrow_cap(ImVec2 at, bool left) {
    const float width = key_cap(at, "");
    if (measuring_hints) {
        return width;
    }
    const float h = 0.22f * px();
    const ImVec2 c(at.x + width / 2, at.y + 0.5f * px());
    const float s = left ? -1.0f : 1.0f;
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(c.x + s * h, c.y), ImVec2(c.x - s * h, c.y - h),
                                                  ImVec2(c.x - s * h, c.y + h), colour::text);
    return width;
}

}  // namespace

void hints(std::initializer_list<Hint> list) {
    hints(list.begin(), list.end());
}

namespace {

// One line of hints from the cursor; its width. Draws nothing while
// measuring.
float hint_line(const Hint* begin, const Hint* end) {
    const Layer& layer = Layer::get();
    const bool pad = layer.using_gamepad != 0;
    const bool south = Layer::confirm_south();
    const Face confirm = south ? Face::south : Face::east;
    const Face other = south ? Face::east : Face::south;
    const TabNames tabs = tab_names();
    // Measuring touches no window: a line is measured before the window
    // that shows it begins.
    const ImVec2 start = measuring_hints ? ImVec2(0, 0) : ImGui::GetCursorScreenPos();
    ImDrawList* draw = measuring_hints ? nullptr : ImGui::GetWindowDrawList();
    const int first_vertex = draw != nullptr ? draw->VtxBuffer.Size : 0;
    float x = start.x;
    for (const Hint* at = begin; at != end; ++at) {
        const Hint& hint = *at;
        const uint32_t kind = hint.kind;
        if ((kind == 6 || kind == 8 || kind == 9 || kind == 10) && !pad) {
            continue;
        }
        float end = x;
        const auto glyph = [&](Face face) { end += face_glyph(ImVec2(end, start.y), face) + u(6); };
        const auto cap = [&](const char* label) { end += key_cap(ImVec2(end, start.y), label) + u(6); };
        const auto arrows = [&] {
            end += arrow_cap(ImVec2(end, start.y), true) + u(6);
            end += arrow_cap(ImVec2(end, start.y), false) + u(6);
        };
        switch (kind) {
            case 0: pad ? glyph(confirm) : cap("Enter"); break;
            case 1: pad ? glyph(other) : cap("Esc"); break;
            case 7: pad ? glyph(other) : cap("Backspace"); break;
            case 2:
                cap(pad ? tabs.previous : "Q");
                cap(pad ? tabs.next : "W");
                break;
            case 3: arrows(); break;
            case 4:
                if (pad) {
                    cap("L3");
                    cap("R3");
                } else {
                    cap("Esc");
                }
                break;
            case 5: cap(pad ? "Start" : "Enter"); break;
            case 6: case 9: glyph(Face::north); break;
            case 8: glyph(Face::west); break;
            case 10: cap(back_button_name(pad_type())); break;
            case 11:
                if (pad) {
                    cap(tabs.previous);
                    cap(tabs.next);
                } else {
                    arrows();
                }
                break;
            default: break;
        }
        if (!measuring_hints) {
            text_at(draw, px(), ImVec2(end + u(2), start.y), colour::muted, hint.label);
        }
        x = end + text_size(px(), hint.label).x + u(26);
    }
    const float width = std::max(0.0f, x - start.x - u(24));
    if (measuring_hints) {
        return width;
    }
    // The caps and glyphs are drawn in the palette's own colours: the
    // style's opacity (a fading hint) is laid on them here.
    const float alpha = ImGui::GetStyle().Alpha;
    if (alpha < 1.0f) {
        for (int i = first_vertex; i < draw->VtxBuffer.Size; ++i) {
            ImU32& c = draw->VtxBuffer[i].col;
            const float a = static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF) * alpha;
            c = (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a + 0.5f) << IM_COL32_A_SHIFT);
        }
    }
    ImGui::Dummy(ImVec2(width, px()));
    return width;
}

}  // namespace

float hints_width(const Hint* begin, const Hint* end) {
    measuring_hints = true;
    const float width = hint_line(begin, end);
    measuring_hints = false;
    return width;
}

void hints(const Hint* begin, const Hint* end) {
    // A line wider than the room is drawn smaller, whole: the kit's sizes
    // all follow the layer's font size, which is lowered for that line only.
    const float room = ImGui::GetContentRegionAvail().x;
    Layer& layer = Layer::get();
    const float full = layer.font_px;
    const float least = std::round(0.6f * full);
    measuring_hints = true;
    while (layer.font_px > least && hint_line(begin, end) > room) {
        layer.font_px -= 1;
    }
    measuring_hints = false;
    hint_line(begin, end);
    layer.font_px = full;
}

}  // namespace kelvane::ui
