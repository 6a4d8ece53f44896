/*
 * Supplies the pieces that menu pages share: rows that draw through the UI kit and also record
 * their text, options that disable a row whose setting is overridden, the game's own option rows,
 * and an editable text row. Recording happens only while menu_dump_rows points at a list. The text
 * row keeps its state by id between frames, because an edit made in the drawn text entry arrives
 * through a callback after the row's call has returned. One frame asks for that entry, a later
 * drawing of the row opens it, and another takes in its result.
 */
#include "menu/menu_state.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "ui/layer.h"
#include "ui/text_entry.h"

namespace kelvane::ui {

// Null turns recording off. dump_row adds a line and dump_note extends the last one, so a row is
// recorded before its notes.
std::vector<std::string>* menu_dump_rows = nullptr;

namespace {

// The map keeps references to its elements valid while others are added, which text_row relies on.
// The transparent comparison lets find_text_row_state search by string_view without building a
// string.
std::map<std::string, TextRowState, std::less<>>& text_row_states() {
    static std::map<std::string, TextRowState, std::less<>> states;
    return states;
}

TextRowState& text_row_state(const std::string& id) {
    return text_row_states()[id];
}

// One slot shared by the text rows: a new request replaces one that has not been opened yet.
std::optional<std::pair<std::string, TextInputRequest>>& entry_due() {
    static std::optional<std::pair<std::string, TextInputRequest>> due;
    return due;
}

// Cuts the label where ImGui stops showing it: "Name##player" becomes "Name".
std::string label_text(const char* label) {
    const char* hashes = std::strstr(label, "##");
    return hashes != nullptr ? std::string(label, hashes) : std::string(label);
}

// Keeps at most 131 bytes, leaving room for the terminating zero.
void copy_into(char (&buffer)[132], const std::string& text) {
    const size_t n = std::min(text.size(), sizeof buffer - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// ImGui drops the typed character when this returns 1. The filter must hold a function, as calling
// an empty one throws.
int filter_character(ImGuiInputTextCallbackData* data) {
    const auto& filter = *static_cast<const std::function<bool(char32_t)>*>(data->UserData);
    return filter(static_cast<char32_t>(data->EventChar)) ? 0 : 1;
}

}  // namespace

MenuState fresh_menu_state(bool paused) {
    MenuState state;
    state.paused = paused;
    state.dump_tab = env_set("MENU_DUMP") ? 0 : -1;
    return state;
}

void dump_row(const char* label) {
    if (menu_dump_rows != nullptr) {
        menu_dump_rows->push_back(label_text(label));
    }
}

// Turns a last line "Sound" into "Sound (disabled)"; with nothing recorded yet it does nothing.
void dump_note(const std::string& text) {
    if (menu_dump_rows != nullptr && !menu_dump_rows->empty()) {
        menu_dump_rows->back() += " (" + text + ")";
    }
}

bool screen_button(const char* label, std::string help, uint32_t colour, bool disabled) {
    RowOptions options;
    options.disabled = disabled;
    options.help = std::move(help);
    dump_row(label);
    if (disabled) {
        dump_note("disabled");
    }
    return button_row(label, options, colour);
}

void screen_info(const char* label, const std::string& value) {
    dump_row(label);
    dump_note(value);
    info_row(label, value);
}

void screen_path(const char* label, const std::string& path, const std::string& before) {
    dump_row(label);
    dump_note(before + path);
    path_row(label, path, before);
}

void screen_heading(const std::string& text) {
    dump_row(text.c_str());
    section(text.c_str());
}

void screen_paragraph(const std::string& text, uint32_t colour, bool indented) {
    if (menu_dump_rows != nullptr) {
        // Recorded whole, not through dump_row, which would cut a text at "##".
        menu_dump_rows->push_back(text);
    }
    if (indented) {
        ImGui::Indent(u(16));
    }
    paragraph(text, colour);
    if (indented) {
        ImGui::Unindent(u(16));
    }
}

void screen_gap(float twentieths) { ImGui::Dummy(ImVec2(0, u(twentieths))); }

// In the compact layout the intro moves from the page to the footer, but it is recorded either
// way.
FileBrowser::Result browser_frame(FileBrowser& browser, const std::string& intro, bool back) {
    const bool compact = compact_layout();
    if (!compact) {
        screen_paragraph(intro, kMutedColour, true);
    } else if (menu_dump_rows != nullptr) {
        menu_dump_rows->push_back(intro);
    }
    const FileBrowser::Result result = browser.frame(back);
    // Looked at after the browser has drawn, so any help text it set for itself takes precedence
    // over the intro.
    std::string& help = Layer::get().footer_text;
    if (compact && help.empty()) {
        help = intro;
    }
    return result;
}

// An overridden setting stays visible but cannot be changed, and its note names what set it.
RowOptions settings_row_options(std::string_view key, std::string help) {
    RowOptions options;
    options.help = std::move(help);
    const std::string variable = settings::overridden_by(key);
    if (!variable.empty()) {
        options.disabled = true;
        options.note = "Set by " + variable;
    }
    return options;
}

RowOptions audio_row_options(bool device_open, std::string_view key, std::string help) {
    RowOptions options = settings_row_options(key, std::move(help));
    // Replaces an override note too: without a device, that is the reason the player sees.
    if (!device_open) {
        options.disabled = true;
        options.note = env_set("NO_AUDIO") ? "Off: " + env_name("NO_AUDIO") : "No audio device";
    }
    return options;
}

// C++ remainders keep the sign, hence the second addition: index 0, step -1, count 3 gives -1,
// then 2. count must be above zero.
int wrap_index(int index, int step, int count) {
    return ((index + step) % count + count) % count;
}

void game_option_rows(uint32_t page) {
    const auto options = game().game_options;
    bool headed = false;
    for (size_t i = 0; i < options.size(); ++i) {
        const GameOption& option = options[i];
        // Options without values must be skipped, as count - 1 below would wrap around to a huge
        // index.
        if (option.menu_page != page || option.values.empty()) {
            continue;
        }
        // The heading waits for the first row, so a page without game options shows none.
        if (!headed) {
            section("Game");
            headed = true;
        }
        const uint32_t count = static_cast<uint32_t>(option.values.size());
        // A stored index past the end shows the last value, and stepping continues from there.
        const uint32_t shown = std::min(settings::game_option(option.name), count - 1);
        const std::string key = std::string("game.") + option.name;
        dump_row(option.label);
        const int step = choice_row(option.label, option.values[shown],
                                    settings_row_options(key, option.description != nullptr ? option.description : ""));
        // Stored by the option's position in the game's list, so i has to count the skipped
        // options too. A position the settings have no slot for is shown but not changed.
        std::vector<uint32_t>& values = settings::current().game_options;
        if (step != 0 && i < values.size()) {
            values[i] = static_cast<uint32_t>(wrap_index(static_cast<int>(shown), step, static_cast<int>(count)));
            settings::save();
        }
    }
}

// Changes only the settings in memory and does not save them. Overridden options keep their stored
// value.
void reset_game_options(uint32_t page) {
    const auto options = game().game_options;
    std::vector<uint32_t>& values = settings::current().game_options;
    for (size_t i = 0; i < options.size() && i < values.size(); ++i) {
        if (options[i].menu_page == page && settings::overridden_by(std::string("game.") + options[i].name).empty()) {
            values[i] = options[i].default_value;
        }
    }
}

// Returns true in the frame value changes, either from the drawn entry's result or from an edit
// finished in the field. Saving is left to the caller.
bool text_row(const char* id, const char* label, std::string& value, size_t max_length, bool empty_allowed,
              const std::function<bool(char32_t)>& filter, const RowOptions& options) {
    dump_row(label);
    const std::string key = id;
    TextRowState& state = text_row_state(key);
    bool changed = false;
    // Taken in before the buffer is refilled, so the field shows the new text in this same frame.
    // An empty result is discarded where empty text is not allowed.
    if (state.pending) {
        if (empty_allowed || !state.pending->empty()) {
            value = std::move(*state.pending);
            changed = true;
        }
        state.pending.reset();
    }
    // Follows value except while this row may be in the middle of an edit, when refilling would
    // overwrite what is being typed. focused comes from the previous drawing.
    if (!ImGui::IsAnyItemActive() || !state.focused) {
        copy_into(state.buffer, value);
    }
    max_length = std::min<size_t>(max_length, sizeof state.buffer - 1);

    const float font = px();
    const float height = row_height();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 max(min.x + width, min.y + height);
    const float margin = std::round(font / 20 * 16);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The highlight has to lie beneath the text, before ImGui can report this frame's focus, so it
    // uses the last one.
    if (state.focused) {
        list->AddRectFilled(min, max, kFocusColour, std::round(font / 20 * 6));
    }
    const std::string shown_label = label_text(label);
    list->AddText(ImGui::GetFont(), font, ImVec2(min.x + margin, min.y + (height - font) / 2),
                  options.disabled ? kDimLabelColour : kLabelColour, shown_label.c_str());
    // At font size 20 in a row 400 wide this is the smaller of 240 and 180, so 180.
    const float field_width = std::min(12 * font, 0.45f * width);
    ImGui::SetCursorScreenPos(
        ImVec2(max.x - margin - field_width, min.y + (height - ImGui::GetFrameHeight()) / 2));
    ImGui::SetNextItemWidth(field_width);
    if (options.disabled) {
        ImGui::BeginDisabled();
    }
    // The size passed counts the terminating zero: a max_length of 16 needs 17. The cast only fits
    // ImGui's untyped pointer; filter_character reads the filter as const again.
    ImGui::InputText(("##" + key).c_str(), state.buffer, max_length + 1, ImGuiInputTextFlags_CallbackCharFilter,
                     filter_character, const_cast<std::function<bool(char32_t)>*>(&filter));
    // These queries describe the last item, so they must be read before another one is added.
    const bool activated = ImGui::IsItemActivated();
    const bool left_after_edit = ImGui::IsItemDeactivatedAfterEdit();
    const bool focused = ImGui::IsItemFocused();
    const bool hovered = ImGui::IsItemHovered();
    if (options.disabled) {
        ImGui::EndDisabled();
    }

    Layer& layer = Layer::get();
    // This Dear ImGui release starts a text edit only from the keyboard or
    // the gamepad's text-input button; the confirming button of a gamepad
    // opens the drawn entry as well.
    const bool pad_confirm = focused && !text_input_open() &&
                             ImGui::IsNavInputTest(ImGuiNavInput_Activate, ImGuiInputReadMode_Pressed);
    if ((activated || pad_confirm) && !options.disabled && layer.using_gamepad != 0) {
        // Ends ImGui's own edit, which would otherwise go on beneath the drawn entry.
        ImGui::ClearActiveID();
        TextInputRequest request;
        request.title = shown_label;
        request.detail = options.help;
        request.initial_text = value;
        request.max_length = max_length;
        request.filter = filter;
        // Opened with the next drawing of the row, so that the press that
        // asked for it is not also the entry's first key.
        entry_due() = {key, std::move(request)};
    } else if (entry_due() && entry_due()->first == key) {
        TextInputRequest request = std::move(entry_due()->second);
        entry_due().reset();
        // Captures the key and not the state, since it runs after this call has returned. Without
        // a text it only asks for the focus back; with one, the row takes it in at its next
        // drawing.
        open_text_input(std::move(request), [key](std::optional<std::string> text) {
            TextRowState& later = text_row_state(key);
            later.refocus = true;
            if (text) {
                later.pending = std::move(*text);
            }
        });
    }
    // Waits until the entry has closed. The input field is still the last item here, so its id
    // receives the focus, and the highlight is switched on again to show it.
    if (state.refocus && !text_input_open()) {
        state.refocus = false;
        ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
        ImGui::GetCurrentContext()->NavDisableHighlight = false;
    }
    state.focused = focused;
    if (focused || hovered) {
        layer.footer_text = options.help;
        if (!options.note.empty()) {
            layer.footer_text += "\n" + options.note;
        }
    }
    // A rejected empty edit leaves value alone, and the buffer is later refilled from it.
    if (left_after_edit && !options.disabled && (empty_allowed || state.buffer[0] != '\0')) {
        value = state.buffer;
        changed = true;
    }
    // The field was placed by hand, so the cursor is put back at the left edge below the row; the
    // empty item makes ImGui count that position into the window's content.
    ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
    ImGui::Dummy(ImVec2(0, 0));
    return changed;
}

// Returns null for a row not drawn yet, where text_row_state would create an entry.
const TextRowState* find_text_row_state(std::string_view id) {
    const auto found = text_row_states().find(id);
    return found != text_row_states().end() ? &found->second : nullptr;
}

// A callback still waiting finds its row by key, so it creates new state instead of writing to the
// cleared one.
void reset_text_rows_for_tests() {
    text_row_states().clear();
    entry_due().reset();
}

std::string file_url(std::string_view folder) {
    std::string url = "file://";
    if (folder.empty() || (folder.front() != '/' && folder.front() != '\\')) {
        url += '/';
    }
    for (char raw : folder) {
        // Unsigned, so that a byte above 127 formats as two hex digits and fits the four-character
        // buffer: the UTF-8 bytes of an accented e become "%C3%A9".
        const unsigned char c = raw == '\\' ? '/' : static_cast<unsigned char>(raw);
        // Zero is excluded by hand because strchr would match it against the string's own
        // terminator.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr("-./:_~", c) != nullptr)) {
            url += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            url += escape;
        }
    }
    return url;
}

}  // namespace kelvane::ui
