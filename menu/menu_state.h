// The state record of one opening of the in-game menu and the row kit its
// pages share: the row options of a settings key (disabled with a note
// naming the environment variable that sets it), the Audio rows' options,
// the game-option rows of a page, the one-line text field, the list the
// menu dump collects a page's rows into, and the file URL of a folder.
// Main thread only, between Layer::begin_frame and end_frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/file_browser.h"
#include "ui/kit.h"

namespace kelvane::ui {

struct MenuState {
    bool paused = false;
    int32_t tab = 0;
    int32_t dump_tab = -1;
    bool tab_changed = true;
    bool close_requested = false;
    bool leaving = false;
    bool item_was_active = false;
    bool back_requested = false;
    int32_t confirm = 0;  // 0 none, 1 quit the game, 2 set up game data again
    bool confirm_open = false;
    uint8_t capture_action = 0;
    bool capturing_binding = false;
    // What the last binding left without a key, said in the footer under
    // the binding rows' help until the next capture.
    std::string binding_note;
};

// Tab ids, which are also the menu pages of the game options.
inline constexpr uint32_t kVideoTab = 0;
inline constexpr uint32_t kAudioTab = 1;
inline constexpr uint32_t kControlsTab = 2;
inline constexpr uint32_t kNetworkTab = 3;
inline constexpr uint32_t kSystemTab = 4;

// A record for a new opening: the menu dump armed when VESK_MENU_DUMP is
// present, even empty.
MenuState fresh_menu_state(bool paused);

// The row colours of the menu.
inline constexpr uint32_t kLabelColour = 0xFFAEDCF6;
inline constexpr uint32_t kDimLabelColour = 0xFF566778;
inline constexpr uint32_t kFocusColour = 0x404BA6D9;
inline constexpr uint32_t kMutedColour = 0xFF7C9AB3;
inline constexpr uint32_t kWarningColour = 0xFF4C66D6;
inline constexpr uint32_t kHighlightColour = 0xFFA6E6FB;

// Null except while one page is dumped.
extern std::vector<std::string>* menu_dump_rows;
// Adds a row's label, up to any "##", to the dump list when one is set.
void dump_row(const char* label);
// Appends " (" + text + ")" to the dump list's last entry.
void dump_note(const std::string& text);

// The rows of the menu's screens (saves, texture packs), each in the menu
// dump: buttons and information rows by label (a disabled button with
// " (disabled)", an information row with its value), headings and
// paragraphs by their text.
bool screen_button(const char* label, std::string help, uint32_t colour = kLabelColour, bool disabled = false);
void screen_info(const char* label, const std::string& value);
// An information row of a path, cut in its middle to one line when it is
// too long; the dump has it whole.
void screen_path(const char* label, const std::string& path, const std::string& before = {});
void screen_heading(const std::string& text);
void screen_paragraph(const std::string& text, uint32_t colour, bool indented);
void screen_gap(float twentieths = 12);
// A file browser's frame under its intro, which in the compact layout goes
// to the help line instead: there it would leave the list no room, and a
// list row has no help of its own. In the menu dump either way.
FileBrowser::Result browser_frame(FileBrowser& browser, const std::string& intro, bool back);

// The labels of a row's offered choices, joined with " / ", as its note.
template <class Choice>
void dump_choices(const std::vector<Choice>& choices) {
    std::string names;
    for (const Choice& choice : choices) {
        names += (names.empty() ? "" : " / ") + std::string(choice.label);
    }
    dump_note(names);
}

RowOptions settings_row_options(std::string_view key, std::string help);
RowOptions audio_row_options(bool device_open, std::string_view key, std::string help);

// Index `index` moved by `step` among `count` choices, wrapping at both ends.
int wrap_index(int index, int step, int count);

// The choice rows of the game options of one menu page, under "Game".
void game_option_rows(uint32_t page);
// Their defaults, except for options an environment variable sets; does
// not save.
void reset_game_options(uint32_t page);

struct TextRowState {
    char buffer[132] = {};
    bool focused = false;
    std::optional<std::string> pending;
    bool refocus = false;
};

// A one-line text field; true in the frame in which a new value was written
// into `value`. `max_length` is at most 131; `filter` must be set.
bool text_row(const char* id, const char* label, std::string& value, size_t max_length, bool empty_allowed,
              const std::function<bool(char32_t)>& filter, const RowOptions& options);
// The field's state, or null before its first drawing.
const TextRowState* find_text_row_state(std::string_view id);
// For tests: forgets every field's state.
void reset_text_rows_for_tests();

// "file://" and the folder with "\" as "/", one more "/" unless it begins
// with "/" or "\", and every byte but letters, digits and "-./:_~" escaped.
std::string file_url(std::string_view folder);

}  // namespace kelvane::ui
