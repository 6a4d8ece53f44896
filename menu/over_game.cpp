/*
 * Draws what lies over the running game on each guest frame and runs the in-game menu, either over
 * the moving game or as a blocking loop. The functions reach the display flip as a table filled by
 * install_menu. open_menu_over_game sets the shared state that draw_over_game then draws from,
 * until menu_frame answers false and close_over_game ends it. run_menu keeps a menu of its own and
 * shares only the time of opening, which both ways stamp before the closing line is logged. Both
 * take input away from the game while the menu is up and hand it back afterwards.
 */
#include "menu/over_game.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "adhoc/hosting.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "media/display.h"
#include "kernel/load_trace.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/menu_state.h"
#include "menu/menu_window.h"
#include "menu/network_texts.h"
#include "menu/touch_drawing.h"
#include "ui/save_list.h"
#include "ui/script.h"
#include "ui/text_entry.h"

namespace kelvane::ui {

namespace {

constexpr double kHintSeconds = 12.0;

struct OverGame {
    bool open = false;
    MenuState menu;
    bool quit_requested = false;
    int64_t opened_at = 0;
    // Unset until the first frame the hint is due. An optional is used because the clock may give
    // any number, 0 included.
    std::optional<int64_t> hint_started_at;
};

OverGame& over_game() {
    static OverGame state;
    return state;
}

int64_t now_ns() {
    return Layer::get().clock();
}

// The newline is joined on first, so the line goes out in one piece, and the flush makes it appear
// at once.
void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::cout << line << std::flush;
}

// Both ways of opening come through here. Opening the menu once retires the start hint for good,
// since the flag is saved with the settings.
void note_menu_opened(bool paused) {
    settings::Settings& s = settings::current();
    if (!s.menu_hint_seen) {
        s.menu_hint_seen = true;
        settings::save();
    }
    // A game without the ad hoc menu offers no switch there, so a setting still on is turned off,
    // saved and applied. Nothing is written when it is off already.
    if (!game().adhoc_menu && s.adhoc) {
        s.adhoc = false;
        settings::save();
        adhoc_apply_settings(false);
    }
    print_line(paused ? "[menu] opened; the game is paused" : "[menu] opened; the game keeps running");
    over_game().opened_at = now_ns();
}

// Needs opened_at from note_menu_opened. Opened at 1,000,000,000 ns and closed at 3,460,000,000 ns
// gives 2.46, logged as "2.5 s".
void log_menu_closed(bool quitting) {
    const double seconds = static_cast<double>(now_ns() - over_game().opened_at) / 1e9;
    char text[64];
    std::snprintf(text, sizeof text, "[menu] closed after %.1f s", seconds);
    print_line(std::string(text) + (quitting ? "; quitting" : ""));
}

void draw_start_hint(double left) {
    const float font = px();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (0.5, 1) anchors the panel by the middle of its bottom edge, one text height above
    // the bottom of the display.
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y - font), ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    // The style's opacity fades the panel and, through the kit, its hint; a
    // background opacity of its own would hold the panel opaque.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, static_cast<float>(std::min(left, 1.0)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.8f * font, 0.5f * font));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_AlwaysAutoResize;
    Layer& layer = Layer::get();
    const bool pad = layer.shell != nullptr && layer.shell->gamepad() != nullptr;
    constexpr Hint kPad[] = {{4, "or"}};
    constexpr Hint kKeys[] = {{4, "Settings and pause"}};
    // With a gamepad connected both ways in are named, whichever was used
    // last: two lines of hints set as one, in one type size on one baseline,
    // sized here since a window that fits its content learns its width a
    // frame late.
    const int used = layer.using_gamepad;
    const float full = layer.font_px;
    // Measures with the layer's current font_px and switches using_gamepad as it goes, so the
    // caller has to restore both. The u(8) must match the gap given to SameLine below.
    const auto width = [&] {
        layer.using_gamepad = 0;
        float w = hints_width(std::begin(kKeys), std::end(kKeys));
        if (pad) {
            layer.using_gamepad = 1;
            w += hints_width(std::begin(kPad), std::end(kPad)) + u(8);
        }
        return w;
    };
    // The display's width less the panel's padding and a margin of 3% of the shorter side, each
    // taken twice. At 1280x720 with 20 px text that is 1280 - 32 - 44 = 1204.
    const float room = display.x - 2 * 0.8f * font - 2 * std::round(0.03f * std::min(display.x, display.y));
    // Shrinks a pixel at a time until the hints fit, but stops at 60% of the full size: 20 px text
    // goes no lower than 12.
    while (layer.font_px > std::round(0.6f * full) && width() > room) {
        layer.font_px -= 1;
    }
    // A pixel to spare, so that rounding never makes the second line shrink.
    ImGui::SetNextWindowContentSize(ImVec2(width() + 1, 0));
    if (ImGui::Begin("##hint", nullptr, flags)) {
        if (pad) {
            layer.using_gamepad = 1;
            hints(std::begin(kPad), std::end(kPad));
            ImGui::SameLine(0, u(8));
        }
        layer.using_gamepad = 0;
        hints(std::begin(kKeys), std::end(kKeys));
    }
    // The layer is shared with whatever is drawn next in this frame, so both borrowed values go
    // back whether or not Begin answered true.
    layer.using_gamepad = used;
    layer.font_px = full;
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// Runs inside draw_over_game's frame once menu_frame has answered false. Leaving only raises
// quit_requested here; take_quit_request hands it on.
void close_over_game() {
    OverGame& state = over_game();
    Layer& layer = Layer::get();
    const bool quitting = state.menu.leaving || layer.quit;
    state.open = false;
    layer.set_interactive(false);
    if (layer.shell != nullptr) {
        layer.shell->set_game_input(true);
    }
    log_menu_closed(quitting);
    if (quitting) {
        state.quit_requested = true;
    }
}

}  // namespace

// Falls below zero once the time is over. At 11.5 s it gives 0.5, which draw_start_hint uses as
// the opacity; from 12 s on nothing is drawn.
double hint_time_left(int64_t elapsed_ns) {
    return kHintSeconds - static_cast<double>(elapsed_ns) / 1e9;
}

void draw_over_game() {
    Layer& layer = Layer::get();
    host::Shell* shell = layer.shell;
    // A shell without the interface (the headless one) draws nothing over
    // the game, and no menu opens on it.
    if (shell == nullptr || !layer.attached()) {
        return;
    }
    // Stands before the returns below, so the script also advances on frames that draw nothing.
    script::tick();
    OverGame& state = over_game();
    // With the menu closed, text entry has the frame to itself, and the save list below does the
    // same. Each return needs its own end_frame.
    if (text_input_open() && !state.open) {
        layer.begin_frame();
        text_input_frame();
        layer.end_frame();
        return;
    }
    if (save_list_open() && !state.open) {
        layer.begin_frame();
        save_list_frame();
        layer.end_frame();
        return;
    }
    // Anything not above zero means no hint, so -1 covers both an open menu and a hint already
    // seen.
    double left = -1;
    if (!state.open && !settings::current().menu_hint_seen) {
        const int64_t now = now_ns();
        if (!state.hint_started_at.has_value()) {
            state.hint_started_at = now;
        }
        left = hint_time_left(now - *state.hint_started_at);
    }
    const bool overlay = network_overlay_on();
    const bool touch = !state.open && shell->touch_controls_visible();
    bool (*status_visible)() = status_overlay_visible();
    const bool status = status_visible != nullptr && status_visible();
    // With nothing to show, no layer frame is begun at all.
    if (left <= 0 && !overlay && !touch && !state.open && !status) {
        return;
    }
    layer.begin_frame();
    if (touch) {
        draw_touch_controls(shell->touch_controls(), settings::current().touch_opacity);
    }
    if (left > 0) {
        draw_start_hint(left);
    }
    if (overlay) {
        draw_network_overlay();
    }
    if (status) {
        if (void (*draw)() = status_overlay_draw(); draw != nullptr) {
            draw();
        }
    }
    // Comes last so that the menu lies over the other drawings. Closing here still leaves
    // end_frame to run.
    if (state.open && !menu_frame(state.menu)) {
        close_over_game();
    }
    layer.end_frame();
}

bool menu_requested() {
    Layer& layer = Layer::get();
    if (layer.shell == nullptr || !layer.attached() || text_input_open() || save_list_open()) {
        return false;
    }
    // Both are asked before either is tested; a short-circuiting "or" would leave the toggle
    // untaken whenever the touch button was pressed.
    const bool touch = layer.shell->take_touch_menu();
    const bool toggle = layer.take_menu_toggle();
    return touch || toggle;
}

// An ad hoc session has a pause setting of its own, since the other players' games go on
// meanwhile.
bool menu_pauses() {
    const settings::Settings& s = settings::current();
    return adhoc_session_active() ? s.menu_pause_multiplayer : s.menu_pause;
}

// A second call while the menu is open changes nothing, so the page in view and the opening time
// are kept.
void open_menu_over_game() {
    OverGame& state = over_game();
    if (state.open) {
        return;
    }
    note_menu_opened(false);
    Layer& layer = Layer::get();
    if (layer.shell != nullptr) {
        layer.shell->set_game_input(false);
    }
    layer.set_interactive(true);
    state.menu = fresh_menu_state(false);
    state.open = true;
}

// The menu state is local, so menu_over_game() does not report this menu as open.
bool run_menu() {
    note_menu_opened(true);
    Layer& layer = Layer::get();
    if (layer.shell != nullptr) {
        layer.shell->set_game_input(false);
    }
    layer.set_interactive(true);
    MenuState menu = fresh_menu_state(true);
    const bool result = layer.run([&] { return menu_frame(menu); }, true);
    layer.set_interactive(false);
    if (layer.shell != nullptr) {
        layer.shell->set_game_input(true);
    }
    log_menu_closed(menu.leaving);
    return result && !menu.leaving;
}

bool menu_over_game() {
    return over_game().open;
}

bool take_quit_request() {
    // Reading clears the request, so one quit is answered true once.
    return std::exchange(over_game().quit_requested, false);
}

void install_menu() {
    gpu::media::MenuSteps steps;
    steps.draw_over_game = draw_over_game;
    steps.take_quit_request = take_quit_request;
    steps.menu_over_game = menu_over_game;
    steps.menu_requested = menu_requested;
    steps.menu_pauses = menu_pauses;
    steps.open_menu_over_game = open_menu_over_game;
    steps.run_menu = run_menu;
    gpu::media::set_menu_steps(steps);
    fast_loading::set_menu_query(menu_over_game);
}

void reset_over_game_for_tests() {
    over_game() = OverGame{};
}

}  // namespace kelvane::ui
