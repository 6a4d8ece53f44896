#include "menu/menu_window.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <iostream>

#include "config/game_profile.h"
#include "io/install/installer_flow.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/audio_page.h"
#include "menu/controls_page.h"
#include "menu/font_rows.h"
#include "menu/network_page.h"
#include "menu/system_page.h"
#include "menu/video_page.h"
#include "menu/saves_screen.h"
#include "menu/texture_pack_screen.h"
#include "ui/text_entry.h"

namespace kelvane::ui {

namespace {

void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::cout << line << std::flush;
}

constexpr uint32_t kParagraphColour = 0xFF7C9AB3;

// The gamepad's Start button as the layer counts its presses: held down it
// asks once, and a press shorter than a frame asks too.
bool start_pressed() {
    return Layer::get().pad_pressed(SDL_CONTROLLER_BUTTON_START);
}

// The cancel face button in this frame, without the key repeat. The layer
// feeds that button to Dear ImGui as Cancel, whichever face confirms.
bool cancel_pressed() {
    return ImGui::GetIO().NavInputsDownDuration[ImGuiNavInput_Cancel] == 0.0f;
}

void draw_page(MenuState& state, uint32_t id) {
    switch (id) {
        case kVideoTab: video_page(state); break;
        case kAudioTab: audio_page(state); break;
        case kControlsTab: controls_page(state); break;
        case kNetworkTab: network_page(); break;
        case kSystemTab: system_page(state); break;
        default: break;
    }
}

// The confirmation's popup; true in the frame its primary button was pressed.
bool confirmation(MenuState& state) {
    if (state.confirm != 0 && !ImGui::IsPopupOpen("##confirm")) {
        ImGui::OpenPopup("##confirm");
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float font = px();
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(std::min(26 * font, 0.9f * display.x), 0), ImGuiCond_Always);
    state.confirm_open = false;
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::BeginPopupModal("##confirm", nullptr, flags)) {
        return false;
    }
    if (state.confirm == 0) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    state.confirm_open = true;
    const bool quit = state.confirm == 1;
    const std::string long_title = game().long_title;
    heading(quit ? "Quit the game?" : "Set up game data again?");
    paragraph(quit ? "Progress since your last save is lost."
                   : long_title +
                         " closes the game and opens the setup, where you choose the disc image again. Progress "
                         "since your last save is lost.",
              kParagraphColour);
    ImGui::Dummy(ImVec2(0, 0.6f * font));
    const float width = (ImGui::GetContentRegionAvail().x - 0.6f * font) / 2;
    const bool primary = big_button(quit ? "Quit" : "Close and set up", width, true, false);
    ImGui::SameLine(0, 0.6f * font);
    if (big_button("Cancel", width, false, false)) {
        state.confirm = 0;
    }
    ImGui::SetItemDefaultFocus();
    ImGui::Dummy(ImVec2(0, 0.2f * font));
    hints({{0, "Select"}, {1, "Cancel"}});
    if (primary) {
        if (state.confirm == 2) {
            install::request_setup_on_exit();
        }
        state.leaving = true;
    }
    if (state.confirm == 0 || primary) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return primary;
}

}  // namespace

// One meaning per key, and only what the keys do here: on the pages Back
// and the menu button both resume, so the footer names the menu button
// alone; inside a sub-screen Back goes back (up a folder in a file browser)
// and only the pages have values to change. A text field being edited has
// the keys to itself: Enter keeps the text and Esc cancels it.
std::vector<Hint> menu_footer_hints(uint32_t tab, bool editing) {
    if (editing) {
        return {{5, "OK"}, {1, "Cancel"}, {7, "Delete"}, {11, "Cursor"}};
    }
    const bool pad = Layer::get().using_gamepad != 0;
    const bool sub_screen = (tab == kSystemTab && save_screen_open()) ||
                            (tab == kVideoTab && (font_list_open() || texture_pack_screen_open()));
    const bool browsing =
        (tab == kSystemTab && save_screen_browsing()) || (tab == kVideoTab && texture_pack_screen_browsing());
    std::vector<Hint> list{{0, "Select"}};
    if (tab != kSystemTab && !sub_screen) {
        list.push_back({3, "Change"});
    }
    if (sub_screen) {
        list.push_back({1, browsing ? "Up a folder" : "Back"});
    }
    list.push_back({2, "Section"});
    if (pad || !sub_screen) {
        list.push_back({4, "Resume"});
    }
    return list;
}

namespace {

std::vector<Hint>& drawn_footer() {
    static std::vector<Hint> hints;
    return hints;
}

}  // namespace

const std::vector<Hint>& drawn_menu_footer_hints() {
    return drawn_footer();
}

std::vector<MenuTab> menu_tabs(bool adhoc_menu) {
    std::vector<MenuTab> tabs = {{kVideoTab, "Video"}, {kAudioTab, "Audio"}, {kControlsTab, "Controls"}};
    if (adhoc_menu) {
        tabs.push_back({kNetworkTab, "Network"});
    }
    tabs.push_back({kSystemTab, "System"});
    return tabs;
}

std::string dump_line(const std::string& head, const std::vector<std::string>& entries) {
    std::string line = head;
    for (size_t i = 0; i < entries.size(); ++i) {
        line += (i == 0 ? " " : ", ") + entries[i];
    }
    return line;
}

bool menu_frame(MenuState& state) {
    Layer& layer = Layer::get();
    const std::vector<MenuTab> tabs = menu_tabs(game().adhoc_menu);
    const int count = static_cast<int>(tabs.size());
    const bool dumping = state.dump_tab >= 0 && state.dump_tab < count;
    if (dumping) {
        state.tab = state.dump_tab;
    }
    state.tab = std::clamp(state.tab, 0, count - 1);

    if (text_input_open()) {
        text_input_frame();
        return true;
    }
    texture_pack_import_tick();
    if (layer.take_menu_toggle() && !texture_pack_import_busy()) {
        return false;
    }

    bool back = layer.take_back() || cancel_pressed();
    // Back while a field is edited (or a row held) ends that and nothing
    // more: the field keeps its value and the menu stays.
    if (back && ImGui::IsAnyItemActive()) {
        ImGui::ClearActiveID();
        back = false;
    }
    const bool start = start_pressed();
    const uint32_t open_id = tabs[static_cast<size_t>(state.tab)].id;
    const bool sub_screen = (open_id == kSystemTab && save_screen_open()) ||
                            (open_id == kVideoTab && (font_list_open() || texture_pack_screen_open()));
    state.back_requested = back;

    begin_panel("##menu", game().long_title, state.paused ? "Paused" : "Running", true);
    if (dumping && state.dump_tab == 0) {
        std::vector<std::string> names;
        for (const MenuTab& tab : tabs) {
            names.emplace_back(tab.name);
        }
        print_line(dump_line("[menu] tabs:", names));
    }
    std::vector<const char*> labels;
    for (const MenuTab& tab : tabs) {
        labels.push_back(tab.name);
    }
    int current = state.tab;
    const bool changed = tab_bar(labels.data(), count, current);
    state.tab = current;
    const bool was_changed = state.tab_changed;
    state.tab_changed = false;
    begin_content();
    if (changed || was_changed) {
        focus_next_row();
        ImGui::SetScrollY(0);
    }
    std::vector<std::string> rows;
    if (dumping) {
        menu_dump_rows = &rows;
    }
    const MenuTab& shown = tabs[static_cast<size_t>(state.tab)];
    draw_page(state, shown.id);
    if (dumping) {
        menu_dump_rows = nullptr;
        print_line(dump_line(std::string("[menu] ") + shown.name + ":", rows));
        if (++state.dump_tab >= count) {
            state.tab = 0;
            state.dump_tab = -1;
            state.tab_changed = true;
        }
    }
    begin_footer();
    const ImGuiContext& context = *ImGui::GetCurrentContext();
    const bool editing = context.ActiveId != 0 && context.ActiveId == context.InputTextState.ID;
    std::vector<Hint>& footer = drawn_footer();
    footer = menu_footer_hints(shown.id, editing);
    if (state.capturing_binding) {
        // The next key or button is the binding; Esc alone is not, it
        // cancels the capture.
        footer = {{1, "Cancel"}};
    } else if (!focused_row_takes_arrows()) {
        std::erase_if(footer, [](const Hint& hint) { return hint.kind == 3; });
    }
    hints(footer.data(), footer.data() + footer.size());
    end_panel();

    if (state.confirm != 0) {
        if (back && state.confirm_open) {
            state.confirm = 0;
        }
    } else if (!sub_screen) {
        if (back && (start || !state.item_was_active)) {
            state.close_requested = true;
        } else if (start) {
            state.close_requested = true;
        }
    }
    if (state.close_requested && !state.leaving && texture_pack_import_busy()) {
        state.close_requested = false;
    }
    if (confirmation(state)) {
        return false;
    }
    state.item_was_active = ImGui::IsAnyItemActive();
    return !state.close_requested;
}

}  // namespace kelvane::ui
