// The one process-wide text entry: a line of text asked of the player for
// the game's on-screen keyboard or for a field of the menu, edited with a
// drawn keyboard driven by gamepad, mouse or touch while a physical keyboard
// types at the same time. A completion callback gets the text when the
// player confirms, or nothing when the entry is cancelled or replaced.
//
// The entry is a state machine fed once per frame with what the interface
// read of the player's input (`EntryInput`); the UI layer supplies that
// input and draws the keyboard. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::ui {

struct TextInputRequest {
    std::string title;         // UTF-8 heading
    std::string detail;        // UTF-8 paragraph under the heading; empty = none
    std::string initial_text;  // UTF-8
    uint64_t max_length = 16;  // code points
    std::function<bool(char32_t)> filter;  // empty = printable_ascii
};

using TextInputDone = std::function<void(std::optional<std::string>)>;

// U+0020 to U+007E.
bool printable_ascii(char32_t c);
// Digits, ASCII letters and " !#$&'()+,-./:;=?@_~".
bool name_character(char32_t c);

// Lenient: a lead byte takes as many of the following bytes as it asks for
// and are there, without checking their form; any other byte stands alone.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The drawn keyboard: four rows of ten characters and the control row.
enum class KeyKind : int32_t {
    character = 0,
    shift = 1,
    symbols = 2,
    space = 3,
    del = 4,
    screen_keyboard = 5,
    cancel = 6,
    ok = 7,
};

struct Key {
    KeyKind kind = KeyKind::character;
    char32_t normal = 0;
    char32_t shifted = 0;
    float weight = 1.0f;  // relative width
};

using KeyRow = std::vector<Key>;

// The rows of the layout; the control row carries the screen-keyboard key
// only when `screen_keyboard_key` is set.
std::vector<KeyRow> keyboard_rows(bool symbols, bool screen_keyboard_key);

struct TextInputState {
    bool open = false;
    bool for_game = false;
    TextInputRequest request;
    TextInputDone on_done;
    std::u32string text;
    uint64_t cursor = 0;
    int32_t shift = 0;  // 0 off, 1 the next character only, 2 caps lock
    bool symbols = false;
    int32_t selected_row = 1;
    int32_t selected_column = 0;
    int64_t rejected_at = 0;  // steady clock, nanoseconds
    int64_t opened_at = 0;
    bool screen_keyboard = false;
    std::string saved_hint;
};

// What the interface read of the player this frame, for the entry.
enum class EntryKey {
    backspace,
    del,
    left,
    right,
    home,
    end,
    enter,
};

enum class EntryButton {
    left,
    right,
    up,
    down,
    shoulder_left,
    shoulder_right,
    face_down,
    face_right,
    face_left,
    face_up,
    back,
    start,
};

struct KeyPosition {
    int32_t row = 0;
    int32_t column = 0;
};

struct EntryInput {
    std::u16string typed;         // text events' units, in order
    std::vector<EntryKey> keys;   // presses and repeats of the physical keyboard
    bool back = false;            // the interface's back request (Esc)
    bool nav_armed = false;       // gamepad navigation is on
    bool confirm_south = true;    // the south face button confirms
    std::vector<EntryButton> buttons;  // gamepad presses and repeats
    std::optional<KeyPosition> clicked;  // a drawn key clicked or tapped
};

// Begins an entry not for the game.
void open_text_input(TextInputRequest request, TextInputDone done);
// False, dropping both without calling `done`, when no window shell can
// show the entry; otherwise holds the game's frame and input and begins it.
bool open_game_text_input(TextInputRequest request, TextInputDone done);
bool text_input_open();
void cancel_text_input();

// The interface's input of this frame; until one is installed nothing can
// show the entry, so the next frame confirms it with its text as it stands.
void set_text_input_source(std::function<EntryInput()> source);
// Once per UI frame; nothing when no entry is open.
void text_input_frame();
// One frame's input handling with the input given.
void text_input_frame(const EntryInput& input);

// The entry as it stands, for the drawing and for tests.
const TextInputState& text_input_state();
// Moves the keyboard selection by (dx, dy), wrapping around.
void move_text_input_selection(int32_t dx, int32_t dy);

}  // namespace kelvane::ui
