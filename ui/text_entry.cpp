/*
 * Runs one on-screen text entry at a time: it edits a string of code points from typed text, keys,
 * gamepad buttons and clicks, then hands the result to a callback. A single static state holds the
 * text, cursor, selection and modes, and both the input and drawing halves work on it. Opening
 * ends the previous entry, fills the state and starts SDL text input; each frame then applies
 * input first and draws only if the entry is still open. However an entry ends, it passes through
 * one closing function, which undoes the host changes before calling back with UTF-8 text, or with
 * nothing on cancel.
 */
#include "ui/text_entry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>

#include "host/sdl_adapter.h"
#include "host/shell.h"
#include "platform/line_writer.h"
#include "ui/kit.h"
#include "ui/layer.h"

namespace kelvane::ui {

namespace {

constexpr const char* kScreenKeyboardHint = "SDL_ENABLE_SCREEN_KEYBOARD";
// Both character tables must have this many rows; the control row is added below them and is not
// counted.
constexpr int32_t kCharacterRows = 4;
// Layout width of a full row in key units. Rows with another total weight are scaled to it, so
// they line up at both edges and the selection can move between them by position.
constexpr float kRowUnits = 10.0f;

// Steady time, so the caret blink and the refusal flash are not disturbed when the wall clock is
// changed.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The one entry's state lives in static storage and is overwritten in place, so a reference to it
// stays valid across callbacks that close or open an entry. Its contents may have changed after
// such a call.
TextInputState& state() {
    static TextInputState entry;
    return entry;
}

std::function<EntryInput()>& input_source() {
    static std::function<EntryInput()> source;
    return source;
}

// The two views must be equally long: the row builder walks the first and uses the same index in
// the second.
struct CharacterRow {
    std::u32string_view normal;
    std::u32string_view shifted;
};

// Characters without another case repeat in both views, so Shift leaves digits and punctuation as
// they are.
constexpr std::array<CharacterRow, kCharacterRows> kLetters = {{
    {U"1234567890", U"1234567890"},
    {U"qwertyuiop", U"QWERTYUIOP"},
    {U"asdfghjkl'", U"ASDFGHJKL'"},
    {U"zxcvbnm,.-", U"ZXCVBNM,.-"},
}};

// Symbols have one form only; the builder uses each string as both the normal and the shifted row.
constexpr std::array<std::u32string_view, kCharacterRows> kSymbols = {
    U"1234567890",
    U"!?&'\"()-_~",
    U"#$%@=+*/\\|",
    U":;^`<>[]{}",
};

// Turns one table into keys of weight 1, so ten characters fill a row exactly. Their code points
// are kept for both Shift states, and the choice between them falls when a key is pressed or
// drawn.
std::vector<KeyRow> build_character_rows(bool symbols) {
    std::vector<KeyRow> rows;
    for (int32_t r = 0; r < kCharacterRows; ++r) {
        const std::u32string_view normal = symbols ? kSymbols[r] : kLetters[r].normal;
        const std::u32string_view shifted = symbols ? kSymbols[r] : kLetters[r].shifted;
        KeyRow row;
        for (size_t i = 0; i < normal.size(); ++i) {
            row.push_back(Key{KeyKind::character, normal[i], shifted[i], 1.0f});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A request's filter replaces the printable ASCII rule rather than adding to it, so a filter may
// let in characters beyond ASCII. Initial text, inserted characters and the dimming of keys all go
// by this test.
bool accepts(const TextInputRequest& request, char32_t c) {
    return request.filter ? request.filter(c) : printable_ascii(c);
}

host::Shell* layer_shell() { return Layer::get().shell; }

// Only a shell with a window can show the entry over the game.
host::Shell* showing_shell() {
    host::Shell* shell = layer_shell();
    return shell != nullptr && shell->has_window() ? shell : nullptr;
}

// Restarts SDL text input with the screen keyboard switched on or off. SDL looks at the hint when
// text input starts, so a running input is stopped first and the hint set before the new start.
// Without a window nothing happens and the entry still works from its own keys.
void start_host_text_input(bool with_screen_keyboard) {
    host::Shell* shell = layer_shell();
    if (shell == nullptr || shell->window() == nullptr) {
        return;
    }
    if (host::sdl::text_input_active()) {
        host::sdl::stop_text_input();
    }
    host::sdl::set_hint(kScreenKeyboardHint, with_screen_keyboard ? "1" : "0");
    host::sdl::start_text_input();
    state().screen_keyboard = with_screen_keyboard;
}

// The one way out of an entry; calling it with none open does nothing. The order matters: the
// entry is marked closed, text input, hint and shell are given back, and only then is the callback
// run, so whatever it opens starts from a released host.
void end_entry(bool commit) {
    TextInputState& s = state();
    if (!s.open) {
        return;
    }
    s.open = false;
    host::Shell* shell = layer_shell();
    if (shell != nullptr && shell->window() != nullptr && host::sdl::text_input_active()) {
        host::sdl::stop_text_input();
    }
    // Puts back the hint value found on opening. With no saved value the hint is reset instead, so
    // the entry's own setting does not outlive it.
    if (!s.saved_hint.empty()) {
        host::sdl::set_hint(kScreenKeyboardHint, s.saved_hint.c_str());
    } else {
        host::sdl::reset_hint(kScreenKeyboardHint);
    }
    s.screen_keyboard = false;
    // Undoes the three steps taken when an entry was opened over the game. Other entries skip
    // this, since they never took the game's input or held the frame.
    if (s.for_game && shell != nullptr) {
        Layer::get().set_interactive(false);
        shell->set_game_input(true);
        shell->hold_frame(false);
    }
    // Stays empty on cancel, so the callback can tell a cancelled entry from one committed with
    // empty text, which arrives as an empty string.
    std::optional<std::string> answer;
    if (commit) {
        answer = encode_utf8(s.text);
    }
    // The callback may open the next entry, so the state lets go of it first.
    TextInputDone done = std::move(s.on_done);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly.
    s.on_done = nullptr;
    if (done) {
        done(std::move(answer));
    }
}

// Ends the entry still open as cancelled, so its callback hears of it, then starts from a fresh
// state so that no cursor, Shift mode or flash time carries over.
void begin_entry(TextInputRequest request, TextInputDone done, bool for_game) {
    end_entry(false);
    TextInputState& s = state();
    s = TextInputState{};
    s.open = true;
    s.for_game = for_game;
    s.request = std::move(request);
    s.on_done = std::move(done);
    // Initial text passes the same filter and length limit as typing, but characters that fail are
    // dropped silently, without the refusal flash. With a limit of 3 and the default filter,
    // "aébcd" becomes "abc": é is refused and d no longer fits.
    for (const char32_t c : decode_utf8(s.request.initial_text)) {
        if (s.text.size() < s.request.max_length && accepts(s.request, c)) {
            s.text.push_back(c);
        }
    }
    // The cursor is an index between code points, from 0 to the text size inclusive, and starts
    // behind the last one. Every edit below keeps it in that range.
    s.cursor = s.text.size();
    s.opened_at = now_ns();
    // Must come before text input starts, because that call overwrites the hint that closing has
    // to restore.
    if (std::optional<std::string> saved = host::sdl::hint(kScreenKeyboardHint)) {
        s.saved_hint = std::move(*saved);
    }
    start_host_text_input(false);
}

// Inserts at the cursor and steps past the new character. A refused or surplus character changes
// nothing but the time of refusal, which makes the counter flash. The length limit counts code
// points, not UTF-8 bytes.
void insert_character(char32_t c) {
    TextInputState& s = state();
    if (!accepts(s.request, c) || s.text.size() >= s.request.max_length) {
        s.rejected_at = now_ns();
        return;
    }
    s.text.insert(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor), c);
    ++s.cursor;
    // Shift value 1 holds for one accepted character, a space included; value 2 stays on until it
    // is switched.
    if (s.shift == 1) {
        s.shift = 0;
    }
}

// Steps back first, so the cursor then indexes the character to erase. With "abc" and the cursor
// at 2, it becomes 1 and "b" goes, leaving "ac".
void delete_before_cursor() {
    TextInputState& s = state();
    if (s.cursor > 0) {
        --s.cursor;
        s.text.erase(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor));
    }
}

// Erases the character behind the cursor without moving it; at the end of the text there is none
// to erase.
void delete_at_cursor() {
    TextInputState& s = state();
    if (s.cursor < s.text.size()) {
        s.text.erase(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor));
    }
}

// Only the sign of delta counts: the cursor moves by one code point and stops at either end,
// unlike the key selection, which wraps round.
void move_cursor(int delta) {
    TextInputState& s = state();
    if (delta < 0) {
        s.cursor = s.cursor > 0 ? s.cursor - 1 : 0;
    } else {
        s.cursor = std::min<uint64_t>(s.cursor + 1, s.text.size());
    }
}

// Built anew from the current mode and the host's screen keyboard support, so pressing, moving and
// drawing agree on which keys exist.
std::vector<KeyRow> current_rows() {
    return keyboard_rows(state().symbols, host::sdl::screen_keyboard_supported());
}

// The selection kept inside the rows; column -1 in an empty row.
void clamp_selection(const std::vector<KeyRow>& rows) {
    TextInputState& s = state();
    const auto last_row = static_cast<int32_t>(rows.size()) - 1;
    // The upper bound is kept at 0 or more because std::clamp needs its bounds in order; with no
    // rows the plain last index would be -1.
    s.selected_row = std::clamp(s.selected_row, 0, std::max(last_row, 0));
    const auto keys = static_cast<int32_t>(rows.empty() ? 0 : rows[s.selected_row].size());
    s.selected_column = keys == 0 ? -1 : std::clamp(s.selected_column, 0, keys - 1);
}

// Shared by gamepad presses and mouse clicks. Cancel and OK close the entry and run its callback,
// so a caller must look at the open flag again before it goes on with the entry.
void press_key(const Key& key) {
    TextInputState& s = state();
    switch (key.kind) {
    case KeyKind::character: insert_character(s.shift != 0 ? key.shifted : key.normal); break;
    // Cycles off, one character, caps lock and back to off: 0, 1, 2, 0.
    case KeyKind::shift: s.shift = (s.shift + 1) % 3; break;
    case KeyKind::symbols: s.symbols = !s.symbols; break;
    case KeyKind::space: insert_character(U' '); break;
    case KeyKind::del: delete_before_cursor(); break;
    case KeyKind::screen_keyboard: start_host_text_input(true); break;
    case KeyKind::cancel: end_entry(false); break;
    case KeyKind::ok: end_entry(true); break;
    }
}

// Clamps first, because the selection may have been left at a place the given rows lack. The state
// reference sees the clamped values.
void press_selected(const std::vector<KeyRow>& rows) {
    clamp_selection(rows);
    const TextInputState& s = state();
    if (rows.empty() || s.selected_column < 0) {
        return;
    }
    press_key(rows[s.selected_row][s.selected_column]);
}

// Maps one gamepad button to an action. The confirm button is south or east as the player's
// setting says, and the other of the two deletes. With confirm_south set, face_down presses the
// selected key and face_right deletes; without it they trade places.
void handle_button(EntryButton button, bool confirm_south, const std::vector<KeyRow>& rows) {
    const EntryButton confirm = confirm_south ? EntryButton::face_down : EntryButton::face_right;
    const EntryButton opposite = confirm_south ? EntryButton::face_right : EntryButton::face_down;
    if (button == opposite) {
        delete_before_cursor();
        return;
    }
    if (button == confirm) {
        press_selected(rows);
        return;
    }
    switch (button) {
    case EntryButton::left: move_text_input_selection(-1, 0); break;
    case EntryButton::right: move_text_input_selection(1, 0); break;
    case EntryButton::up: move_text_input_selection(0, -1); break;
    case EntryButton::down: move_text_input_selection(0, 1); break;
    case EntryButton::shoulder_left: move_cursor(-1); break;
    case EntryButton::shoulder_right: move_cursor(1); break;
    case EntryButton::face_left: state().shift = (state().shift + 1) % 3; break;
    case EntryButton::face_up: insert_character(U' '); break;
    // This button only switches between letters and symbols. Cancelling by input comes from the
    // separate back flag of the frame's input or from the Cancel key.
    case EntryButton::back: state().symbols = !state().symbols; break;
    case EntryButton::start: end_entry(true); break;
    default: break;
    }
}

// The drawing of the entry. Colours are packed as Dear ImGui packs them.
namespace paint {
constexpr ImU32 backdrop = 0xAA05080C;
// Alpha is 0 here, so the title bar's gradient from gold fades out completely towards its right
// end.
constexpr ImU32 accent_end = 0x00245D8F;
constexpr ImU32 box_fill = 0x96030508;
constexpr ImU32 refused = 0xFF4C66D6;
constexpr ImU32 character_fill = 0x0AD2F0FF;
constexpr ImU32 divider = 0x5A245D8F;
}  // namespace paint

// The counter flashes this long after a refused character.
constexpr int64_t kRefusedFlashNs = 600'000'000;
// The caret shows for the first 600 ms of each second, counted from the opening of the entry, so
// it is visible at once.
constexpr int64_t kBlinkNs = 1'000'000'000;
constexpr int64_t kCaretShownNs = 600'000'000;

float nint(float v) { return std::round(v); }

// Labels follow the state: letters show the form a press would insert now, Shift reads CAPS only
// when locked, and the mode key names the set it would switch to.
std::string key_label(const Key& key) {
    const TextInputState& s = state();
    switch (key.kind) {
    case KeyKind::character: return encode_utf8(std::u32string(1, s.shift != 0 ? key.shifted : key.normal));
    case KeyKind::shift: return s.shift == 2 ? "CAPS" : "Shift";
    case KeyKind::symbols: return s.symbols ? "abc" : "#+=";
    case KeyKind::space: return "Space";
    case KeyKind::del: return "Delete";
    case KeyKind::screen_keyboard: return "Steam";
    case KeyKind::cancel: return "Cancel";
    case KeyKind::ok: return "OK";
    }
    return {};
}

bool key_lit(const Key& key) {
    const TextInputState& s = state();
    switch (key.kind) {
    case KeyKind::shift: return s.shift != 0;
    case KeyKind::symbols: return s.symbols;
    case KeyKind::screen_keyboard: return s.screen_keyboard;
    default: return false;
    }
}

// A key the filter would refuse looks disabled; it can still be pressed.
bool key_refused(const Key& key) {
    const TextInputState& s = state();
    if (key.kind == KeyKind::character) {
        return !accepts(s.request, s.shift != 0 ? key.shifted : key.normal);
    }
    // Space needs testing only against a filter of the request's own; the default rule accepts it.
    return key.kind == KeyKind::space && s.request.filter && !s.request.filter(U' ');
}

// The text box with the text, its counter and the caret.
void draw_text_box(ImDrawList* list, float width) {
    const TextInputState& s = state();
    const float f = px();
    const int64_t now = now_ns();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + nint((compact_layout() ? 1.6f : 2.3f) * f));
    list->AddRectFilled(min, max, paint::box_fill, u(6));
    list->AddRect(min, max, colour::gold, u(6), ImDrawFlags_None, nint(f / 20 * 1.5f));

    char counter[48];
    std::snprintf(counter, sizeof counter, "%llu / %llu", static_cast<unsigned long long>(s.text.size()),
                  static_cast<unsigned long long>(s.request.max_length));
    ImU32 counter_colour = colour::gold;
    // A time of 0 means nothing was refused yet. A recent refusal outranks the other colours;
    // after that the counter is muted while there is room and gold once the text is full.
    if (s.rejected_at != 0 && now - s.rejected_at < kRefusedFlashNs) {
        counter_colour = paint::refused;
    } else if (s.text.size() < s.request.max_length) {
        counter_colour = colour::muted;
    }
    const ImVec2 counter_size = text_size(f, counter);
    const float middle = (min.y + max.y) / 2;
    text_at(list, f, ImVec2(max.x - u(14) - counter_size.x, middle - counter_size.y / 2), counter_colour, counter);

    const float size = 1.25f * f;
    const std::string text = encode_utf8(s.text);
    const float x = min.x + u(14);
    const float y = middle - size / 2;
    // Keeps long text from running under the counter. The right edge is held at or beyond the left
    // one, so a very narrow box gives an empty clip area, not an inverted one.
    list->PushClipRect(min, ImVec2(std::max(min.x, max.x - 2 * u(14) - counter_size.x), max.y), true);
    text_at(list, size, ImVec2(x, y), colour::title, text.c_str());
    list->PopClipRect();
    if ((now - s.opened_at) % kBlinkNs < kCaretShownNs) {
        // The caret stands where the text before the cursor ends, so that prefix is measured in
        // the same size as the drawn text.
        const std::string before = encode_utf8(std::u32string_view(s.text).substr(0, s.cursor));
        const float caret = x + text_size(size, before.c_str()).x;
        list->AddRectFilled(ImVec2(caret, y), ImVec2(caret + u(2), y + size), colour::gold);
    }
    ImGui::Dummy(ImVec2(width, max.y - min.y));
}

// The keys; false when a clicked key ended the entry.
bool draw_keys(ImDrawList* list, float width, const std::vector<KeyRow>& rows) {
    TextInputState& s = state();
    const float f = px();
    // On a low display the keys are lower, so the keyboard and its hints fit.
    const bool compact = compact_layout();
    const float h = nint((compact ? 1.3f : 2.0f) * f);
    const float g = compact ? u(3) : u(6);
    // Each key gives up one gap at its right, and the extra gap in the width makes up for the last
    // one. With a width of 594 and a gap of 6 a unit is 60: ten keys are 54 wide and the last ends
    // at 10 * 60 - 6 = 594.
    const float unit = (width + g) / kRowUnits;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    for (size_t r = 0; r < rows.size(); ++r) {
        const KeyRow& row = rows[r];
        float total = 0;
        for (const Key& key : row) {
            total += key.weight;
        }
        const float scale = total > 0 ? kRowUnits / total : 0;
        const float y = origin.y + static_cast<float>(r) * (h + g);
        float start = 0;
        for (size_t c = 0; c < row.size(); ++c) {
            const Key& key = row[c];
            const float w = key.weight * scale;
            const ImVec2 min(origin.x + start * unit, y);
            const ImVec2 max(origin.x + (start + w) * unit - g, y + h);
            start += w;
            ImGui::SetCursorScreenPos(min);
            // Every key uses the same label, so the position supplies the unique ID: row 2, column
            // 3 gives 203. This holds while rows have at most 100 keys.
            ImGui::PushID(static_cast<int>(r * 100 + c));
            // ImGui asserts on an invisible button of zero size, so the width is kept at 1 or more
            // on a tiny display.
            const bool clicked = ImGui::InvisibleButton("##key", ImVec2(std::max(1.0f, max.x - min.x), h));
            const bool hovered = ImGui::IsItemHovered();
            ImGui::PopID();
            const bool selected = static_cast<int32_t>(r) == s.selected_row && static_cast<int32_t>(c) == s.selected_column;
            const bool lit = key_lit(key);
            const bool character = key.kind == KeyKind::character;
            ImU32 fill = character ? paint::character_fill : colour::track;
            ImU32 label_colour = key_refused(key) ? colour::disabled : colour::text;
            if (hovered && !selected) {
                fill = colour::hover_fill;
            }
            list->AddRectFilled(min, max, fill, u(6));
            // Gold marks the selected key alone; a key that is on (Shift,
            // symbols, the screen keyboard) shows a bar under its label.
            if (lit) {
                const float inset = 0.25f * (max.x - min.x);
                list->AddRectFilled(ImVec2(min.x + inset, max.y - u(5)), ImVec2(max.x - inset, max.y - u(2)),
                                    colour::current, u(2));
                label_colour = colour::title;
            }
            if (selected) {
                list->AddRectFilled(min, max, colour::focus_fill, u(6));
                const float grow = u(2);
                list->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow), colour::title,
                              u(6) + grow, ImDrawFlags_None, u(2));
            }
            const std::string label = key_label(key);
            const float size = (character ? 1.2f : 0.9f) * f;
            const ImVec2 label_size = text_size(size, label.c_str());
            text_at(list, size,
                    ImVec2(min.x + (max.x - min.x - label_size.x) / 2, min.y + (h - label_size.y) / 2),
                    label_colour, label.c_str());
            if (clicked) {
                // A click moves the selection too, so a gamepad carries on from the key last
                // clicked.
                s.selected_row = static_cast<int32_t>(r);
                s.selected_column = static_cast<int32_t>(c);
                press_key(key);
                // OK and Cancel close the entry during the press, so the remaining keys are not
                // drawn for it and the caller is told to stop.
                if (!s.open) {
                    return false;
                }
            }
        }
    }
    // The trailing gap after the last row is taken off. Five rows of 40 with gaps of 6 end at 5 *
    // 46 - 6 = 224 below the origin.
    const float bottom = rows.empty() ? origin.y : origin.y + static_cast<float>(rows.size()) * (h + g) - g;
    ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom));
    // An item of no height after the cursor was set by hand, so that ImGui counts the rows into
    // the window's content size.
    ImGui::Dummy(ImVec2(width, 0));
    return true;
}

// Lays out the dimmed background, title, detail, text box, keys and hints from top to bottom.
// Clicks on keys are handled on the way, so the entry may end while it is being drawn.
void draw_entry(const std::vector<KeyRow>& rows) {
    const TextInputState& s = state();
    const ImGuiIO& io = ImGui::GetIO();
    const float f = px();
    const ImVec2 display = io.DisplaySize;
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, paint::backdrop);
    const bool compact = compact_layout();
    const float margin = compact ? 0 : nint(0.03f * std::min(display.x, display.y));
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The width is 34 text heights at most and leaves the margins free; height 0 lets ImGui fit
    // the content. At text size 20 on 1280 by 720 the margin is 22, and the width is the smaller
    // of 680 and 1236.
    ImGui::SetNextWindowSize(ImVec2(std::min(34 * f, display.x - 2 * margin), 0), ImGuiCond_Always);
    // The two navigation flags keep ImGui's own gamepad and keyboard navigation out of this
    // window, as the entry moves its selection itself.
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNavInputs |
                                        ImGuiWindowFlags_NoNavFocus;
    // The spacing below is the entry's own, not the style's.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    if (compact) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(nint(0.5f * f), nint(0.35f * f)));
    }
    const bool shown = ImGui::Begin("##keyboard", nullptr, kFlags);
    // The padding is taken in by Begin, so it can be popped right after. The item spacing has to
    // last until the window ends.
    if (compact) {
        ImGui::PopStyleVar();
    }
    // ImGui wants End even when Begin returned false, and the spacing must be popped as well, so
    // each way out of the function below goes through this.
    const auto finish = [] {
        ImGui::End();
        ImGui::PopStyleVar();
    };
    if (!shown) {
        finish();
        return;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float width = ImGui::GetContentRegionAvail().x;
    const auto space = [](float height) { ImGui::Dummy(ImVec2(0, height)); };

    const float title_size = (compact ? 1.1f : 1.3f) * f;
    text_at(list, title_size, ImGui::GetCursorScreenPos(), colour::title, s.request.title.c_str());
    ImGui::Dummy(ImVec2(width, text_size(title_size, s.request.title.c_str()).y));

    const ImVec2 bar = ImGui::GetCursorScreenPos();
    list->AddRectFilledMultiColor(bar, ImVec2(bar.x + width, bar.y + u(2)), colour::gold, paint::accent_end,
                                  paint::accent_end, colour::gold);
    ImGui::Dummy(ImVec2(width, u(2)));
    space(compact ? u(3) : u(8));
    if (!s.request.detail.empty()) {
        paragraph(s.request.detail, colour::muted);
        space(u(4));
    }
    draw_text_box(list, width);
    space(compact ? u(4) : u(10));
    if (!draw_keys(list, width, rows)) {
        finish();
        return;
    }
    const ImVec2 line = ImGui::GetCursorScreenPos();
    list->AddRectFilled(line, ImVec2(line.x + width, line.y + u(1)), paint::divider);
    ImGui::Dummy(ImVec2(width, u(1)));
    space(compact ? u(4) : u(8));
    if (Layer::get().using_gamepad == 1) {
        hints({{0, "Type"}, {7, "Delete"}, {8, "Shift"}, {9, "Space"}});
        space(compact ? u(2) : u(4));
        hints({{11, "Cursor"}, {10, "Symbols"}, {5, "OK"}});
    } else {
        hints({{5, "OK"}, {1, "Cancel"}, {7, "Delete"}, {11, "Cursor"}});
    }
    finish();
}

}  // namespace

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// ASCII letters, digits and the listed punctuation, which begins with a space. Anything else is
// false, so "A-1" passes character by character while "%" and "é" do not.
bool name_character(char32_t c) {
    static constexpr std::u32string_view kPunctuation = U" !#$&'()+,-./:;=?@_~";
    if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
        return true;
    }
    return kPunctuation.find(c) != std::u32string_view::npos;
}

// The lead byte gives the first bits and the number of bytes that follow, each adding six bits. E2
// 82 AC gives 2, then 0x82, then 0x20AC. The text's end also ends a sequence, so the loop never
// reads past it.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i++]);
        char32_t value = lead;
        size_t follow = 0;
        if (lead >= 0xF0) {
            value = lead & 0x07;
            follow = 3;
        } else if (lead >= 0xE0) {
            value = lead & 0x0F;
            follow = 2;
        } else if (lead >= 0xC0) {
            value = lead & 0x1F;
            follow = 1;
        }
        for (; follow > 0 && i < text.size(); --follow) {
            value = value << 6 | (static_cast<uint8_t>(text[i++]) & 0x3F);
        }
        out.push_back(value);
    }
    return out;
}

// Picks one to four bytes by the size of the code point and puts six bits into each byte after the
// first. 0x20AC is below 0x10000, so it takes three: E2, 82, AC.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18 & 0x07)));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::vector<KeyRow> keyboard_rows(bool symbols, bool screen_keyboard_key) {
    // The character rows are built once and copied on each call; only the control row depends on
    // the arguments.
    static const std::vector<KeyRow> letters = build_character_rows(false);
    static const std::vector<KeyRow> symbol_rows = build_character_rows(true);
    std::vector<KeyRow> rows = symbols ? symbol_rows : letters;
    // These weights come to 10 with Cancel and OK, the width of a character row. The optional
    // screen keyboard key makes it 11.5, which moving and drawing scale back to 10.
    KeyRow control = {
        {KeyKind::shift, 0, 0, 1.5f},
        {KeyKind::symbols, 0, 0, 1.5f},
        {KeyKind::space, U' ', U' ', 2.5f},
        {KeyKind::del, 0, 0, 1.5f},
    };
    if (screen_keyboard_key) {
        control.push_back({KeyKind::screen_keyboard, 0, 0, 1.5f});
    }
    control.push_back({KeyKind::cancel, 0, 0, 1.5f});
    control.push_back({KeyKind::ok, 0, 0, 1.5f});
    rows.push_back(std::move(control));
    return rows;
}

// For an entry that leaves the shell's game input and frame hold as they are; closing it does not
// touch them either.
void open_text_input(TextInputRequest request, TextInputDone done) {
    begin_entry(std::move(request), std::move(done), false);
}

// Returns false without a window to show the entry in; then the callback is not called and an
// entry already open is left alone. On success the frame is held and input goes from the game to
// the interface until the entry closes.
bool open_game_text_input(TextInputRequest request, TextInputDone done) {
    host::Shell* shell = showing_shell();
    if (shell == nullptr) {
        return false;
    }
    // An entry still open gives the shell back before this one holds it, so
    // the game's input stays off for the new entry.
    end_entry(false);
    shell->hold_frame(true);
    shell->set_game_input(false);
    Layer::get().set_interactive(true);
    // Its own closing of an earlier entry finds none open here, so it does not release the hold
    // just taken. The true flag makes the later close release it.
    begin_entry(std::move(request), std::move(done), true);
    return true;
}

bool text_input_open() { return state().open; }

void cancel_text_input() { end_entry(false); }

// The source is asked once per frame while an entry is open. Setting an empty function counts as
// having none, and the next frame then commits the open entry.
void set_text_input_source(std::function<EntryInput()> source) { input_source() = std::move(source); }

void text_input_frame() {
    if (!state().open) {
        return;
    }
    if (!input_source()) {
        platform::write_line(std::cerr, "[ui] no interface can show the text entry; it ends with the text it holds");
        end_entry(true);
        return;
    }
    // Input goes first, so the drawing shows its effect in the same frame. It may also close the
    // entry, hence the second look at the open flag.
    text_input_frame(input_source()());
    // The entry draws only inside a frame of the interface.
    if (state().open && ImGui::GetCurrentContext() != nullptr && GImGui->WithinFrameScope && px() > 0) {
        draw_entry(current_rows());
    }
}

// Applies one frame of input in a fixed order: typed text, editing keys, Enter, back, gamepad
// buttons, click. Text typed in the same frame as Enter is therefore part of the answer, and Enter
// wins over back.
void text_input_frame(const EntryInput& input) {
    TextInputState& s = state();
    if (!s.open) {
        return;
    }
    const std::vector<KeyRow> rows = current_rows();
    for (const char16_t unit : input.typed) {
        // Control characters are dropped before the filter sees them; with the default rule they
        // would otherwise count as refused and make the counter flash.
        if (unit >= 32 && unit != 127) {
            insert_character(unit);
        }
    }
    // Enter is only noted here, so the frame's other keys are applied to the text before it is
    // committed, whatever their order.
    bool enter = false;
    for (const EntryKey key : input.keys) {
        switch (key) {
        case EntryKey::backspace: delete_before_cursor(); break;
        case EntryKey::del: delete_at_cursor(); break;
        case EntryKey::left: move_cursor(-1); break;
        case EntryKey::right: move_cursor(1); break;
        case EntryKey::home: s.cursor = 0; break;
        case EntryKey::end: s.cursor = s.text.size(); break;
        case EntryKey::enter: enter = true; break;
        }
    }
    if (enter) {
        end_entry(true);
        return;
    }
    if (input.back) {
        end_entry(false);
        return;
    }
    // This gate covers the gamepad buttons alone; text, keys, back and clicks are handled either
    // way.
    if (input.nav_armed) {
        for (const EntryButton button : input.buttons) {
            handle_button(button, input.confirm_south, rows);
            // A button may have committed or cancelled the entry, so the rest of the frame's input
            // is dropped once it is closed.
            if (!s.open) {
                return;
            }
        }
    }
    if (input.clicked) {
        const KeyPosition at = *input.clicked;
        // The position comes from outside, so it is checked against the rows before use; one
        // outside them is ignored.
        if (at.row >= 0 && at.row < static_cast<int32_t>(rows.size()) && at.column >= 0 &&
            at.column < static_cast<int32_t>(rows[at.row].size())) {
            s.selected_row = at.row;
            s.selected_column = at.column;
            press_key(rows[at.row][at.column]);
        }
    }
}

const TextInputState& text_input_state() { return state(); }

// Moves the selected key with wrapping on both axes. Sideways it counts columns; up and down it
// looks for the key under the old one's centre, because rows differ in number and width of keys.
void move_text_input_selection(int32_t dx, int32_t dy) {
    const std::vector<KeyRow> rows = current_rows();
    clamp_selection(rows);
    TextInputState& s = state();
    const auto row_count = static_cast<int32_t>(rows.size());
    if (row_count == 0) {
        return;
    }
    if (dx != 0) {
        const auto n = static_cast<int32_t>(rows[s.selected_row].size());
        if (n > 0) {
            // The remainder of a negative number is negative in C++, so n is added and the
            // remainder taken again. From column 0 of 10, a step of -1 gives (10 - 1) % 10 = 9;
            // from 9, a step of 1 gives 0.
            s.selected_column = (n + (s.selected_column + dx) % n) % n;
        }
    }
    if (dy != 0) {
        const KeyRow& from = rows[s.selected_row];
        float centre = 0.0f;
        if (s.selected_column >= 0) {
            const float total = std::accumulate(from.begin(), from.end(), 0.0f,
                                                [](float sum, const Key& k) { return sum + k.weight; });
            // A column of 0 or more means the row has keys, and their weights are positive, so
            // this does not divide by zero.
            const float scale = kRowUnits / total;
            float start = 0.0f;
            for (int32_t i = 0; i < s.selected_column; ++i) {
                start += from[i].weight * scale;
            }
            // The key's middle in units from the left edge: column 4 of a character row gives 4 +
            // 0.5 = 4.5.
            centre = start + from[s.selected_column].weight * scale / 2.0f;
        }
        s.selected_row = (row_count + (s.selected_row + dy) % row_count) % row_count;
        const KeyRow& to = rows[s.selected_row];
        const float total = std::accumulate(to.begin(), to.end(), 0.0f,
                                            [](float sum, const Key& k) { return sum + k.weight; });
        const float scale = total > 0.0f ? kRowUnits / total : 0.0f;
        // Stands if no key reaches past the centre, for instance through rounding; in an empty row
        // it is -1, the mark for no key.
        s.selected_column = static_cast<int32_t>(to.size()) - 1;
        float start = 0.0f;
        for (int32_t i = 0; i < static_cast<int32_t>(to.size()); ++i) {
            const float width = to[i].weight * scale;
            // The first key whose right edge lies beyond the centre wins. From 4.5 down to a
            // control row without the screen keyboard key, Shift ends at 1.5, symbols at 3 and
            // Space at 5.5, so Space is chosen.
            if (start + width > centre) {
                s.selected_column = i;
                break;
            }
            start += width;
        }
    }
}

}  // namespace kelvane::ui
