#include "ui/save_list.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <iostream>
#include <string>
#include <utility>

#include "ui/kit.h"
#include "ui/layer.h"

namespace kelvane::ui {

namespace {

enum class Stage : uint8_t { list, question, outcome };

constexpr int kPlacingFrames = 2;

struct Dialog {
    bool open = false;
    SaveListRequest request;
    SaveListClosed closed;
    Stage stage = Stage::list;
    // The row the cursor is on, and the one asked about or picked.
    size_t row = 0;
    size_t chosen = 0;
    // The cursor is put on `row` in the next frame.
    bool place_focus = true;
    int placing_frames = 0;
    SaveListOutcome outcome;
    bool was_interactive = false;
};

Dialog& dialog() {
    static Dialog state;
    return state;
}

host::Shell* showing_shell() {
    Layer& layer = Layer::get();
    return layer.attached() && layer.shell != nullptr && layer.shell->has_window() ? layer.shell : nullptr;
}

void close_dialog(std::optional<size_t> row) {
    Dialog& d = dialog();
    if (!d.open) {
        return;
    }
    d.open = false;
    if (host::Shell* shell = Layer::get().shell) {
        Layer::get().set_interactive(d.was_interactive);
        shell->set_game_input(true);
        shell->hold_frame(false);
    }
    // The callback may open the next list, so the dialog lets go of it first.
    SaveListClosed closed = std::move(d.closed);
    d.closed = nullptr;
    d.request = {};
    if (closed) {
        closed(row);
    }
}

bool pad_pressed(ImGuiNavInput input) {
    return Layer::get().nav_armed && ImGui::GetIO().NavInputsDownDuration[input] == 0.0f;
}

bool confirm_pressed() {
    return ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false) || ImGui::IsKeyPressed(SDL_SCANCODE_KP_ENTER, false) ||
           pad_pressed(ImGuiNavInput_Activate);
}

bool back_pressed() { return Layer::get().take_back() || pad_pressed(ImGuiNavInput_Cancel); }

std::string row_text(const SaveListEntry& entry) {
    if (!entry.exists) {
        return "New data";
    }
    if (!entry.savedata_title.empty()) {
        return entry.savedata_title;
    }
    return entry.title.empty() ? entry.name : entry.title;
}

std::string row_detail(const SaveListEntry& entry) {
    if (!entry.exists) {
        return entry.name;
    }
    return entry.date + "   " + std::to_string(entry.size_kb) + " KB";
}

void run_pick() {
    Dialog& d = dialog();
    d.outcome = d.request.pick ? d.request.pick(d.chosen) : SaveListOutcome{};
    if (d.outcome.entry.has_value() && d.chosen < d.request.entries.size()) {
        d.request.entries[d.chosen] = std::move(*d.outcome.entry);
        d.outcome.entry.reset();
    }
    d.stage = Stage::outcome;
}

void draw_list() {
    Dialog& d = dialog();
    bool picked = false;
    // The frame that places the cursor keeps it where it was asked to go,
    // whatever the window's first focus says.
    const bool placing = d.place_focus;
    for (size_t i = 0; i < d.request.entries.size(); ++i) {
        const SaveListEntry& entry = d.request.entries[i];
        if (placing && i == d.row) {
            focus_next_row();
        }
        const std::string id = "##save" + std::to_string(i);
        const bool clicked =
            list_row(id.c_str(), row_text(entry), row_detail(entry), entry.exists ? ListIcon::file : ListIcon::none,
                     i == d.row);
        if (!placing && ImGui::IsItemFocused()) {
            d.row = i;
            Layer::get().footer_text = entry.exists ? entry.title + "\n" + entry.detail : std::string();
        }
        if (clicked) {
            d.row = i;
            picked = true;
        }
    }
    // A new window gives its first item the focus at the end of its first
    // frame, so the cursor is placed once more in the frame after.
    if (placing && ++d.placing_frames >= kPlacingFrames) {
        d.place_focus = false;
    }
    if (placing && d.place_focus) {
        return;
    }
    if (!picked && !confirm_pressed()) {
        return;
    }
    d.chosen = d.row;
    if (d.chosen >= d.request.entries.size()) {
        return;
    }
    if (d.request.entries[d.chosen].exists && d.request.mode != SaveListMode::Load) {
        d.stage = Stage::question;
        return;
    }
    run_pick();
}

void draw_question() {
    Dialog& d = dialog();
    const SaveListEntry& entry = d.request.entries[d.chosen];
    heading(d.request.mode == SaveListMode::Delete ? "Delete this save data?" : "Overwrite this save data?");
    paragraph(row_text(entry) + "\n" + row_detail(entry), colour::muted);
    const float width = 8 * px();
    if (d.place_focus) {
        focus_next_row();
        d.place_focus = false;
    }
    const bool yes = big_button("Yes##save-question", width, true, false);
    const bool yes_focused = ImGui::IsItemFocused();
    ImGui::SameLine();
    const bool no = big_button("No##save-question", width, false, false);
    const bool confirmed = confirm_pressed();
    if (yes || (confirmed && yes_focused)) {
        run_pick();
    } else if (no || confirmed) {
        d.stage = Stage::list;
        d.place_focus = true;
        d.placing_frames = 0;
    }
}

void draw_outcome() {
    Dialog& d = dialog();
    heading(d.outcome.message);
    if (d.place_focus) {
        focus_next_row();
        d.place_focus = false;
    }
    if (big_button("OK##save-outcome", 8 * px(), true, false) || confirm_pressed()) {
        close_dialog(d.chosen);
    }
}

}  // namespace

bool open_game_save_list(SaveListRequest request, SaveListClosed closed) {
    host::Shell* shell = showing_shell();
    if (shell == nullptr || request.entries.empty()) {
        return false;
    }
    // A list still open gives the shell back before this one holds it.
    close_dialog(std::nullopt);
    Dialog& d = dialog();
    const size_t focus = std::min(request.focus, request.entries.size() - 1);
    std::cout << (std::string("[ui] save list open: ") + save_list_mode_label(request.mode) + ", " +
                  std::to_string(request.entries.size()) + " rows, on \"" + request.entries[focus].name + "\"\n")
              << std::flush;
    d = Dialog{};
    d.open = true;
    d.request = std::move(request);
    d.closed = std::move(closed);
    d.row = focus;
    d.was_interactive = Layer::get().interactive;
    // Like the game's keyboard, the list owns the screen while it is open.
    shell->hold_frame(true);
    shell->set_game_input(false);
    Layer::get().set_interactive(true);
    return true;
}

void cancel_save_list() { close_dialog(std::nullopt); }

bool save_list_open() { return dialog().open; }

void save_list_frame() {
    Dialog& d = dialog();
    if (!d.open || ImGui::GetCurrentContext() == nullptr || !GImGui->WithinFrameScope || px() <= 0) {
        return;
    }
    if (back_pressed()) {
        if (d.stage == Stage::question) {
            d.stage = Stage::list;
            d.place_focus = true;
            d.placing_frames = 0;
        } else {
            close_dialog(d.stage == Stage::outcome ? std::optional<size_t>(d.chosen) : std::nullopt);
            return;
        }
    }
    const Stage stage = d.stage;
    begin_panel("##save-list", save_list_mode_label(d.request.mode),
                std::to_string(d.request.entries.size()) + (d.request.entries.size() == 1 ? " save" : " saves"), true);
    begin_content();
    switch (stage) {
        case Stage::list:
            draw_list();
            break;
        case Stage::question:
            draw_question();
            break;
        case Stage::outcome:
            draw_outcome();
            break;
    }
    if (d.open && d.stage != stage) {
        d.place_focus = true;
        d.placing_frames = 0;
    }
    begin_footer();
    hints({{0, "Select"}, {1, "Back"}});
    end_panel();
}

}  // namespace kelvane::ui
