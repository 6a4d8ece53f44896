/*
 * Runs a modal save list over the game as a three-phase state machine held in one static record.
 * Opening stores the request and callback, asks the shell to hold the frame and takes input from
 * the game. Each frame then reads input, moves between browsing, question and outcome, and draws
 * the current phase in 480 x 272 units scaled to the window. Confirming a row runs the request's
 * action, whose message is shown before the dialog closes. Closing gives input back first and
 * calls the callback last.
 */
#include "ui/save_list.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/save_icons.h"

namespace kelvane::ui {

namespace {

// save_list_view reports these numbers, so they must keep matching the phases described for
// SaveListView.
enum class Phase : uint8_t { Browse = 0, Confirm = 1, Message = 2 };

constexpr float kWidth = 480;
constexpr float kHeight = 272;
// 480 / 272, the ratio the picture keeps when it is fitted into the window.
constexpr float kAspect = 1.7647059f;
// Colours are packed as ImGui takes them, with alpha in the top byte: kShadow is black at 0x96,
// about 59 % opacity.
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kGrey = 0xFFC0C0C0;
constexpr uint32_t kShadow = 0x96000000;

// The dialog's whole state, replaced by a fresh record on each open. Closing empties the request
// and the callback, while the other fields, such as phase and focus, keep their last values until
// the next open.
struct SaveListState {
    bool open = false;
    SaveListRequest request;
    SaveListClosed callback;
    Phase phase = Phase::Browse;
    uint64_t focus = 0;
    bool answer_yes = false;
    std::string message;
    std::optional<SaveListEntry> updated;
    // Empty until the action has run, then the row that the callback gets when the outcome is
    // dismissed.
    std::optional<uint64_t> result;
    std::vector<SaveListTile> tiles;
};

SaveListState& state() {
    static SaveListState record;
    return record;
}

// Null unless the layer is attached and its shell has a window, which is the condition for opening
// a dialog.
host::Shell* showing_shell() {
    Layer& layer = Layer::get();
    return layer.attached() && layer.shell != nullptr && layer.shell->has_window() ? layer.shell : nullptr;
}

void print_line(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// The single way out of the dialog, for backing out, cancelling and finishing alike. A repeated
// call returns at once because `open` is already false, which holds the callback to one call.
void close_save_list(std::optional<uint64_t> row) {
    SaveListState& d = state();
    if (!d.open) {
        return;
    }
    // Cleared before the callback runs, so that a callback which opens or cancels a list finds
    // this one closed.
    d.open = false;
    if (host::Shell* shell = Layer::get().shell) {
        Layer::get().set_interactive(false);
        shell->set_game_input(true);
        shell->hold_frame(false);
    }
    // Moved to a local because the callback may open a list, and opening overwrites the record:
    // the function object must not be destroyed while it runs.
    SaveListClosed callback = std::move(d.callback);
    d.callback = nullptr;
    d.request = SaveListRequest{};
    // Last: the callback may open the next list.
    if (callback) {
        callback(row);
    }
}

// Runs the request's action on the focused row and moves to the outcome phase whatever the action
// reports. Without an action the message stays empty.
void perform_entry() {
    SaveListState& d = state();
    SaveListOutcome outcome;
    if (d.request.act) {
        outcome = d.request.act(d.focus);
    }
    d.message = std::move(outcome.message);
    d.updated = std::move(outcome.updated);
    // A rebuilt entry replaces the row in place, so the outcome panel shows the new save's icon
    // and texts instead of the old ones.
    if (d.updated && d.focus < d.request.entries.size()) {
        d.request.entries[d.focus] = std::move(*d.updated);
        d.updated.reset();
    }
    d.result = d.focus;
    d.phase = Phase::Message;
}

// Decides whether the row needs the question first. Deleting asks each time, saving just when the
// row holds a save; loading, or saving into a free slot, acts at once.
void choose_entry() {
    SaveListState& d = state();
    const bool exists = d.focus < d.request.entries.size() && d.request.entries[d.focus].exists;
    if (d.request.mode == SaveListMode::Delete || (d.request.mode == SaveListMode::Save && exists)) {
        // The question starts on No, so pressing confirm twice in a row leads back to the list
        // without overwriting or deleting.
        d.answer_yes = false;
        d.phase = Phase::Confirm;
        return;
    }
    perform_entry();
}

struct Input {
    bool up = false;
    bool down = false;
    bool left = false;
    bool right = false;
    bool confirm = false;
    bool back = false;
};

Input read_input() {
    Layer& layer = Layer::get();
    // The return value is dropped, so the list itself does not react to a menu toggle.
    layer.take_menu_toggle();
    Input in;
    // Directions repeat while held, but confirm does not: one long press must not both choose a
    // row and answer the question that follows.
    in.up = ImGui::IsKeyPressed(SDL_SCANCODE_UP, true);
    in.down = ImGui::IsKeyPressed(SDL_SCANCODE_DOWN, true);
    in.left = ImGui::IsKeyPressed(SDL_SCANCODE_LEFT, true);
    in.right = ImGui::IsKeyPressed(SDL_SCANCODE_RIGHT, true);
    in.confirm = ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false) || ImGui::IsKeyPressed(SDL_SCANCODE_KP_ENTER, false);
    in.back = layer.take_back();
    if (layer.nav_armed) {
        int confirm = Layer::confirm_south() ? SDL_CONTROLLER_BUTTON_A : SDL_CONTROLLER_BUTTON_B;
        // Back takes whichever of A and B confirm did not, so the two never share a button.
        int back = confirm == SDL_CONTROLLER_BUTTON_A ? SDL_CONTROLLER_BUTTON_B : SDL_CONTROLLER_BUTTON_A;
        if (state().request.cross_confirms) {
            std::swap(confirm, back);
        }
        // The d-pad's and stick's navigation inputs come from the pad alone.
        in.up = in.up || nav_repeat(ImGuiNavInput_DpadUp) || nav_repeat(ImGuiNavInput_LStickUp);
        in.down = in.down || nav_repeat(ImGuiNavInput_DpadDown) || nav_repeat(ImGuiNavInput_LStickDown);
        in.left = in.left || nav_repeat(ImGuiNavInput_DpadLeft) || nav_repeat(ImGuiNavInput_LStickLeft);
        in.right = in.right || nav_repeat(ImGuiNavInput_DpadRight) || nav_repeat(ImGuiNavInput_LStickRight);
        in.confirm = in.confirm || layer.pad_pressed(confirm);
        // Y goes back as well, however A and B are assigned.
        in.back = in.back || layer.pad_pressed(back) || layer.pad_pressed(SDL_CONTROLLER_BUTTON_Y);
    }
    return in;
}

// The virtual screen in the window.
struct Screen {
    // Top-left corner of the picture in window pixels. `s` is pixels per virtual unit, and `at`
    // turns virtual coordinates into window ones.
    ImVec2 origin;
    float s = 1;
    ImDrawList* list = nullptr;
    ImVec2 at(float x, float y) const { return ImVec2(origin.x + x * s, origin.y + y * s); }
};

// The result is in window pixels, not virtual units, so callers divide by `s` where they lay out
// in units. A wrap of 0 means no wrapping.
ImVec2 measure(const Screen& screen, float size, const std::string& text, float wrap = 0) {
    return ImGui::GetFont()->CalcTextSizeA(size * screen.s, FLT_MAX, wrap * screen.s, text.c_str(),
                                           text.c_str() + text.size());
}

// Text as text: the font draws the bytes, nothing formats them.
void text(const Screen& screen, float size, ImVec2 at, uint32_t colour, const std::string& value, float wrap = 0,
          const ImVec4* clip = nullptr) {
    Layer::get().note_text(value.c_str(), value.c_str() + value.size());
    // 0.6 units, but at least one pixel, so the shadow does not vanish in a small window.
    const float shadow = std::max(0.6f * screen.s, 1.0f);
    const char* begin = value.c_str();
    const char* end = begin + value.size();
    ImFont* font = ImGui::GetFont();
    // The shadow goes first because later draw calls land on top.
    screen.list->AddText(font, size * screen.s, ImVec2(at.x + shadow, at.y + shadow), kShadow, begin, end,
                         wrap * screen.s, clip);
    screen.list->AddText(font, size * screen.s, at, colour, begin, end, wrap * screen.s, clip);
}

// The centre comes in virtual units and the extent in pixels, so the centre is converted before
// half the extent is taken off.
void centred_text(const Screen& screen, float size, float cx, float cy, uint32_t colour, const std::string& value) {
    const ImVec2 extent = measure(screen, size, value);
    const ImVec2 centre = screen.at(cx, cy);
    text(screen, size, ImVec2(centre.x - extent.x / 2, centre.y - extent.y / 2), colour, value);
}

// Draws one row's picture into a tile given in virtual units. With a texture, the height fills the
// tile and the width follows the picture's own proportions; without one, a box carries the row's
// name or NEW DATA. The focus frame goes around whichever rectangle was drawn.
void save_icon_texture(const Screen& screen, const SaveListEntry& row, float x, float y, float w, float h,
                       bool focused) {
    const IconTexture* icon = row.icon_png.empty() ? nullptr : save_icon(row.icon_png);
    ImVec2 min = screen.at(x, y);
    ImVec2 max = screen.at(x + w, y + h);
    if (icon != nullptr && icon->texture != nullptr && icon->height > 0) {
        // A 144 x 80 icon in the 81 x 45 tile gives dw = floor(144 * 45 / 80) = 81 and no offset;
        // a square icon gives 45 and an offset of 18.
        const float dw = std::floor(static_cast<float>(icon->width) * h / static_cast<float>(icon->height));
        const float xo = std::floor((w - dw) * 0.5f);
        min = screen.at(x + xo, y);
        max = screen.at(x + xo + dw, y + h);
        screen.list->AddImage(icon->texture, min, max, ImVec2(0, 0), ImVec2(1, 1),
                              row.exists ? kWhite : 0xFF777777);
    } else {
        screen.list->AddRectFilled(min, max, 0x88666666);
        centred_text(screen, focused ? 12 : 9, x + w / 2, y + h / 2, row.exists ? kWhite : kGrey,
                     row.exists ? row.name : "NEW DATA");
    }
    if (focused) {
        // Half the thickness is added on each side, so the stroke lies around the picture rather
        // than over it.
        const float t = std::max(1.2f * screen.s, 1.0f);
        screen.list->AddRect(ImVec2(min.x - t / 2, min.y - t / 2), ImVec2(max.x + t / 2, max.y + t / 2), 0xD0FFFFFF,
                             0, ImDrawFlags_None, t);
    }
}

// Callers pass a rectangle one unit high, so the line thickens along with the window.
void rule(const Screen& screen, float x0, float y0, float x1, float y1) {
    screen.list->AddRectFilled(screen.at(x0, y0), screen.at(x1, y1), kWhite);
}

// The header strip's foot, and the room between two small tiles.
constexpr float kHeaderBottom = 23;
constexpr float kTileGap = 8;

// Draws the rows; true when the focused row was clicked.
bool draw_rows(const Screen& screen) {
    SaveListState& d = state();
    // Fixed for the whole pass: a click below may change d.focus, but the remaining rows keep the
    // layout this pass began with.
    const uint64_t f = d.focus;
    bool activated = false;
    d.tiles.clear();
    for (uint64_t i = 0; i < d.request.entries.size(); ++i) {
        float x = 58.5f;
        float y = 0;
        float w = 81;
        float h = 45;
        // The tiles next to the focused one keep 13 from it; the others
        // step by their height and a gap, so no two touch.
        const float pitch = h + kTileGap;
        if (i == f) {
            x = 27;
            y = 97;
            w = 144;
            h = 80;
        } else if (i < f) {
            // With the focus on row 3, row 2 lands at 84 - 45 = 39 and row 1 at 39 - 53 = -14,
            // which the check below skips. The i < f test also keeps the unsigned difference from
            // wrapping.
            y = 84 - 45.0f - pitch * static_cast<float>(f - i - 1);
        } else {
            // The first row below spans 190 to 235; the second would span 243 to 288, past the
            // foot at 272, so at most one small tile shows on each side.
            y = 190 + pitch * static_cast<float>(i - f - 1);
        }
        // Only whole tiles: above the focused row under the header strip,
        // below it inside the screen's foot.
        if (y + h > kHeight || (i < f && y < kHeaderBottom + 2)) {
            continue;
        }
        d.tiles.push_back({i, x, y, w, h});
        save_icon_texture(screen, d.request.entries[i], x, y, w, h, i == f);
        // The buttons share one label, so the row index is what keeps their ids apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::SetCursorScreenPos(screen.at(x, y));
        // ImGui does not accept a button of zero size, hence the floor of one pixel.
        if (ImGui::InvisibleButton("##entry", ImVec2(std::max(w * screen.s, 1.0f), std::max(h * screen.s, 1.0f)))) {
            // A click on a small tile just moves the focus there; it takes a click on the enlarged
            // one to choose it.
            if (i == f) {
                activated = true;
            } else {
                d.focus = i;
            }
        }
        ImGui::PopID();
    }
    return activated;
}

// Draws the texts beside the enlarged icon. The row is indexed without a check, relying on opening
// to clamp the focus and on browsing to keep it within the entries.
void draw_focused_texts(const Screen& screen) {
    const SaveListState& d = state();
    const SaveListEntry& row = d.request.entries[d.focus];
    if (!row.exists) {
        text(screen, 14, screen.at(180, 129), kWhite, "NEW DATA");
        return;
    }
    rule(screen, 180, 136, 480, 137);
    const ImVec2 title_size = measure(screen, 13, row.title);
    // Placed by its lower edge: the title ends at y = 135, one unit above the rule, whatever
    // height it measures.
    text(screen, 13, ImVec2(screen.at(180, 0).x, screen.at(0, 135).y - title_size.y), kGrey, row.title);
    text(screen, 11.5f, screen.at(180, 139), kWhite, row.date + "  " + std::to_string(row.size_kb) + " KB");
    text(screen, 12.5f, screen.at(175, 159), kWhite, row.save_title);
    const ImVec2 clip_min = screen.at(175, 181);
    const ImVec2 clip_max = screen.at(480, 250);
    const ImVec4 clip(clip_min.x, clip_min.y, clip_max.x, clip_max.y);
    // Wrapped at 299 units and cut at the clip rectangle, so a long text stops at y = 250, where
    // the footer begins, instead of running into it.
    text(screen, 11.5f, clip_min, kWhite, row.detail, 299, &clip);
}

// Serves both the question and the outcome: icon and save details on the left, message on the
// right between two rules, with Yes and No below it when `answers` is set.
void draw_save_panel(const Screen& screen, const std::string& message, bool answers) {
    SaveListState& d = state();
    const SaveListEntry& row = d.request.entries[d.focus];
    save_icon_texture(screen, row, 27, 97, 144, 80, false);
    if (row.exists) {
        text(screen, 11, screen.at(8, 200), kWhite,
             row.save_title + "\n" + row.date + "\n" + std::to_string(row.size_kb) + " KB");
    }
    std::vector<std::string> lines;
    size_t begin = 0;
    // Split by hand so that each line can be centred by itself. An empty message still gives one
    // empty line.
    for (;;) {
        const size_t end = message.find('\n', begin);
        lines.push_back(message.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    // Back in virtual units, so the layout below does not depend on the window's size.
    const float h = measure(screen, 13, "Ag").y / screen.s;
    const float half = static_cast<float>(lines.size()) * h * 0.5f;
    // The block is centred on 136, half of 272. Two lines of 13 units span 123 to 149; with
    // answers the text starts at 113 and the foot drops to 159, leaving room for Yes and No at
    // 150.
    float top = 136 - half;
    float bottom = 136 + half;
    if (answers) {
        top -= 10;
        bottom += 10;
    }
    for (size_t k = 0; k < lines.size(); ++k) {
        const ImVec2 extent = measure(screen, 13, lines[k]);
        const ImVec2 at = screen.at(334, top + static_cast<float>(k) * h);
        text(screen, 13, ImVec2(at.x - extent.x / 2, at.y), kWhite, lines[k]);
    }
    if (answers) {
        const float y = 136 + half + 1;
        for (const auto& [x, label] : {std::pair<float, const char*>{302, "Yes"}, {366, "No"}}) {
            // The answers are told apart by position: Yes stands at 302 and No at 366, with 330
            // between them.
            const bool highlighted = (x < 330) == d.answer_yes;
            if (highlighted) {
                screen.list->AddRectFilled(screen.at(x - 18, y - 2), screen.at(x + 18, y + 14), 0x40C0C0C0);
            }
            const ImVec2 extent = measure(screen, 13, label);
            const ImVec2 at = screen.at(x, y);
            text(screen, 13, ImVec2(at.x - extent.x / 2, at.y), kWhite, label);
            ImGui::PushID(label);
            ImGui::SetCursorScreenPos(screen.at(x - 18, y - 2));
            if (ImGui::InvisibleButton("##answer", ImVec2(36 * screen.s, 16 * screen.s))) {
                // A click moves the highlight and no more; the confirm input is what commits the
                // answer.
                d.answer_yes = x < 330;
            }
            ImGui::PopID();
        }
    }
    // Both rules sit 14 units outside the block, so they move apart as the message grows.
    rule(screen, 202, top - 14, 466, top - 13);
    rule(screen, 202, bottom + 14, 466, bottom + 15);
}

// The strip ends at 23, the value of kHeaderBottom, which draw_rows uses to keep small tiles out
// from under it. The two must change together.
void draw_save_header(const Screen& screen) {
    screen.list->AddRectFilled(screen.at(0, 0), screen.at(480, 23), 0x65636358);
    screen.list->AddNgonFilled(screen.at(16, 12), 6 * screen.s, 0xDCFFFFFF, 6);
    text(screen, 13, screen.at(30, 5.5f), kWhite, save_list_mode_label(state().request.mode));
}

}  // namespace

const char* save_list_hint_label(bool confirm, bool gamepad) {
    if (!confirm) {
        return "Back";
    }
    return gamepad ? "Enter" : "Select";
}

namespace {

// Returns where the next hint starts; `label` replaces the hint's own.
float draw_hint(const Screen& screen, float x, bool confirm, const char* label = nullptr) {
    const Layer& layer = Layer::get();
    const bool cross_confirms = state().request.cross_confirms;
    // The keyboard hint is a key cap as wide as its text; the gamepad hint is a cross or circle
    // drawn from shapes, so the font needs no glyph for it.
    if (layer.using_gamepad == 0) {
        const char* key = confirm ? "Enter" : "Esc";
        const float tw = measure(screen, 10, key).x / screen.s;
        screen.list->AddRect(screen.at(x, 250), screen.at(x + tw + 5, 261.5f), kGrey, 2 * screen.s, ImDrawFlags_None,
                             1);
        const float cap_h = measure(screen, 10, key).y / screen.s;
        text(screen, 10, screen.at(x + 2.5f, 250 + (11.5f - cap_h) / 2), kWhite, key);
        x += tw + 5 + 4;
    } else {
        const float r = 5.75f;
        const float thickness = std::max(1.4f * screen.s, 1.0f);
        const float shadow = std::max(0.6f * screen.s, 1.0f);
        // With cross_confirms set, confirm shows the cross and back the circle; otherwise the
        // other way round.
        const bool cross = confirm == cross_confirms;
        // Draws the shape twice, first as an offset shadow and then in white over it.
        for (const auto& [offset, colour] : {std::pair<float, uint32_t>{shadow, kShadow}, {0.0f, kWhite}}) {
            ImVec2 c = screen.at(x + r, 250 + r);
            c.x += offset;
            c.y += offset;
            const float e = 0.75f * r * screen.s;
            if (cross) {
                screen.list->AddLine(ImVec2(c.x - e, c.y - e), ImVec2(c.x + e, c.y + e), colour, thickness);
                screen.list->AddLine(ImVec2(c.x - e, c.y + e), ImVec2(c.x + e, c.y - e), colour, thickness);
            } else {
                screen.list->AddCircle(c, 0.8f * r * screen.s, colour, 0, thickness);
            }
        }
        x += 14.5f;
    }
    text(screen, 12, screen.at(x, 249.5f), kWhite,
         label != nullptr ? label : save_list_hint_label(confirm, layer.using_gamepad != 0));
    return x;
}

void draw_save_footer(const Screen& screen) {
    if (state().phase == Phase::Message) {
        // Either key closes the outcome, and both are named.
        draw_hint(screen, 183.5f, true, "OK");
        draw_hint(screen, 261.5f, false);
        return;
    }
    draw_hint(screen, 183.5f, true);
    draw_hint(screen, 261.5f, false);
}

}  // namespace

bool open_game_save_list(SaveListRequest request, SaveListClosed closed) {
    host::Shell* shell = showing_shell();
    if (shell == nullptr || request.entries.empty()) {
        return false;
    }
    // Must come before the record is overwritten, or the callback of a dialog still open would be
    // lost.
    close_save_list(std::nullopt);
    SaveListState& d = state();
    d = SaveListState{};
    d.open = true;
    // A focus past the end lands on the last row. The entries are known not to be empty, so the
    // subtraction cannot wrap, and this has to precede the move of `request`.
    d.focus = std::min<uint64_t>(request.focus, request.entries.size() - 1);
    d.request = std::move(request);
    d.callback = std::move(closed);
    // Like the game's keyboard, the list owns the screen while it is open.
    shell->hold_frame(true);
    // close_save_list reverses these three calls.
    shell->set_game_input(false);
    Layer::get().set_interactive(true);
    print_line(std::string("[ui] save list open: ") + save_list_mode_label(d.request.mode) + ", " +
               std::to_string(d.request.entries.size()) + " entries, on " + d.request.entries[d.focus].name);
    return true;
}

void cancel_save_list() { close_save_list(std::nullopt); }

bool save_list_open() { return state().open; }

std::vector<SaveListTile> save_list_tiles() { return state().tiles; }

// Also answers while no dialog is open, with the values the last one left behind.
SaveListView save_list_view() {
    const SaveListState& d = state();
    return SaveListView{static_cast<int>(d.phase), d.focus, d.answer_yes};
}

// One frame in a fixed order: input may change the phase, the resulting phase is drawn, and clicks
// that choose a row or dismiss the outcome take effect after the window has ended.
void save_list_frame() {
    SaveListState& d = state();
    // The order of the tests matters: GImGui is null without a context, so it is read after that
    // check.
    if (!d.open || ImGui::GetCurrentContext() == nullptr || !GImGui->WithinFrameScope) {
        return;
    }
    const Input in = read_input();
    switch (d.phase) {
        case Phase::Message:
            if (in.confirm || in.back) {
                print_line("[ui] save list: " + d.message);
                close_save_list(d.result);
                // Nothing below may run now: closing has emptied the request, and the callback may
                // have opened another list in the same record.
                return;
            }
            break;
        case Phase::Confirm:
            if (in.left || in.right) {
                // Left picks Yes and right picks No; if both arrive in one frame, No wins.
                d.answer_yes = !in.right;
            }
            // Back is tested before confirm and so wins over it. Both back and a No return to the
            // list with the focus kept and no action run.
            if (in.back) {
                d.phase = Phase::Browse;
            } else if (in.confirm) {
                if (d.answer_yes) {
                    perform_entry();
                } else {
                    d.phase = Phase::Browse;
                }
            }
            break;
        case Phase::Browse:
            if (in.back) {
                print_line("[ui] save list: backed out");
                close_save_list(std::nullopt);
                return;
            }
            // The focus stops at the first and last rows instead of wrapping round.
            if (in.up && d.focus > 0) {
                --d.focus;
            }
            if (in.down && d.focus + 1 < d.request.entries.size()) {
                ++d.focus;
            }
            if (in.confirm) {
                choose_entry();
            }
            break;
    }
    // Drawing indexes the request's rows, which a closed dialog no longer has.
    if (!d.open) {
        return;
    }

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Fits the largest 480:272 picture into the window and centres it. At 1920 x 1080 the window's
    // ratio of 1.778 is above 1.765, so the height is kept: the picture is about 1905.9 x 1080,
    // its origin (7, 0) and `s` about 3.97.
    const float picture_w = display.x / display.y > kAspect ? display.y * kAspect : display.x;
    const float picture_h = display.x / display.y > kAspect ? display.y : display.x / kAspect;
    Screen screen;
    screen.origin = ImVec2(std::round((display.x - picture_w) * 0.5f), std::round((display.y - picture_h) * 0.5f));
    screen.s = picture_h / kHeight;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    // Covers the entire display without a background, so what lies behind stays visible. ImGui's
    // own navigation is off because read_input already handles keys and gamepad.
    ImGui::Begin("##savelist", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNavInputs |
                     ImGuiWindowFlags_NoNavFocus);
    screen.list = ImGui::GetWindowDrawList();
    // What the after-window steps test: the phase this frame was drawn in,
    // so a click that commits a row does not also close the outcome it
    // leads to.
    const Phase drawn = d.phase;
    bool clicked_focused = false;
    // Needed besides the clear in draw_rows: the other phases draw no rows and must not leave old
    // tiles behind.
    d.tiles.clear();
    switch (drawn) {
        case Phase::Browse:
            clicked_focused = draw_rows(screen);
            draw_focused_texts(screen);
            break;
        case Phase::Confirm:
            // choose_entry enters this phase for Save and Delete alone, so a mode other than Save
            // means a deletion here.
            draw_save_panel(screen,
                            d.request.mode == SaveListMode::Save
                                ? "Do you want to overwrite the data?"
                                : "This save data will be deleted.\nAre you sure you want to continue?",
                            true);
            break;
        case Phase::Message:
            draw_save_panel(screen, d.message, false);
            break;
    }
    draw_save_header(screen);
    draw_save_footer(screen);
    ImGui::End();
    ImGui::PopStyleVar(2);

    // The choice waits until the window has ended, so the action runs with this frame's drawing
    // complete.
    if (drawn == Phase::Browse && clicked_focused && d.phase == Phase::Browse) {
        choose_entry();
    } else if (drawn == Phase::Message && d.phase == Phase::Message && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        // A left click at any position dismisses the outcome and passes the same row as the keys
        // do.
        close_save_list(d.result);
    }
}

}  // namespace kelvane::ui
