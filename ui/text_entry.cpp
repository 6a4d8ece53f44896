#include "ui/text_entry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <numeric>
#include <utility>

#include "host/sdl_adapter.h"
#include "host/shell.h"
#include "ui/layer.h"

namespace kelvane::ui {

namespace {

constexpr const char* kScreenKeyboardHint = "SDL_ENABLE_SCREEN_KEYBOARD";
constexpr int32_t kCharacterRows = 4;
constexpr float kRowUnits = 10.0f;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TextInputState& state() {
    static TextInputState entry;
    return entry;
}

std::function<EntryInput()>& input_source() {
    static std::function<EntryInput()> source;
    return source;
}

struct CharacterRow {
    std::u32string_view normal;
    std::u32string_view shifted;
};

constexpr std::array<CharacterRow, kCharacterRows> kLetters = {{
    {U"1234567890", U"1234567890"},
    {U"qwertyuiop", U"QWERTYUIOP"},
    {U"asdfghjkl'", U"ASDFGHJKL'"},
    {U"zxcvbnm,.-", U"ZXCVBNM,.-"},
}};

constexpr std::array<std::u32string_view, kCharacterRows> kSymbols = {
    U"1234567890",
    U"!?&'\"()-_~",
    U"#$%@=+*/\\|",
    U":;^`<>[]{}",
};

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

bool accepts(const TextInputRequest& request, char32_t c) {
    return request.filter ? request.filter(c) : printable_ascii(c);
}

host::Shell* layer_shell() { return Layer::get().shell; }

// Only a shell with a window can show the entry over the game.
host::Shell* showing_shell() {
    host::Shell* shell = layer_shell();
    return shell != nullptr && shell->has_window() ? shell : nullptr;
}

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
    if (!s.saved_hint.empty()) {
        host::sdl::set_hint(kScreenKeyboardHint, s.saved_hint.c_str());
    } else {
        host::sdl::reset_hint(kScreenKeyboardHint);
    }
    s.screen_keyboard = false;
    if (s.for_game && shell != nullptr) {
        shell->set_game_input(true);
        shell->hold_frame(false);
    }
    std::optional<std::string> answer;
    if (commit) {
        answer = encode_utf8(s.text);
    }
    // The callback may open the next entry, so the state lets go of it first.
    TextInputDone done = std::move(s.on_done);
    s.on_done = nullptr;
    if (done) {
        done(std::move(answer));
    }
}

void begin_entry(TextInputRequest request, TextInputDone done, bool for_game) {
    end_entry(false);
    TextInputState& s = state();
    s = TextInputState{};
    s.open = true;
    s.for_game = for_game;
    s.request = std::move(request);
    s.on_done = std::move(done);
    for (const char32_t c : decode_utf8(s.request.initial_text)) {
        if (s.text.size() < s.request.max_length && accepts(s.request, c)) {
            s.text.push_back(c);
        }
    }
    s.cursor = s.text.size();
    s.opened_at = now_ns();
    if (std::optional<std::string> saved = host::sdl::hint(kScreenKeyboardHint)) {
        s.saved_hint = std::move(*saved);
    }
    start_host_text_input(false);
}

void insert_character(char32_t c) {
    TextInputState& s = state();
    if (!accepts(s.request, c) || s.text.size() >= s.request.max_length) {
        s.rejected_at = now_ns();
        return;
    }
    s.text.insert(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor), c);
    ++s.cursor;
    if (s.shift == 1) {
        s.shift = 0;
    }
}

void delete_before_cursor() {
    TextInputState& s = state();
    if (s.cursor > 0) {
        --s.cursor;
        s.text.erase(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor));
    }
}

void delete_at_cursor() {
    TextInputState& s = state();
    if (s.cursor < s.text.size()) {
        s.text.erase(s.text.begin() + static_cast<std::ptrdiff_t>(s.cursor));
    }
}

void move_cursor(int delta) {
    TextInputState& s = state();
    if (delta < 0) {
        s.cursor = s.cursor > 0 ? s.cursor - 1 : 0;
    } else {
        s.cursor = std::min<uint64_t>(s.cursor + 1, s.text.size());
    }
}

std::vector<KeyRow> current_rows() {
    return keyboard_rows(state().symbols, host::sdl::screen_keyboard_supported());
}

// The selection kept inside the rows; column -1 in an empty row.
void clamp_selection(const std::vector<KeyRow>& rows) {
    TextInputState& s = state();
    const auto last_row = static_cast<int32_t>(rows.size()) - 1;
    s.selected_row = std::clamp(s.selected_row, 0, std::max(last_row, 0));
    const auto keys = static_cast<int32_t>(rows.empty() ? 0 : rows[s.selected_row].size());
    s.selected_column = keys == 0 ? -1 : std::clamp(s.selected_column, 0, keys - 1);
}

void press_key(const Key& key) {
    TextInputState& s = state();
    switch (key.kind) {
    case KeyKind::character: insert_character(s.shift != 0 ? key.shifted : key.normal); break;
    case KeyKind::shift: s.shift = (s.shift + 1) % 3; break;
    case KeyKind::symbols: s.symbols = !s.symbols; break;
    case KeyKind::space: insert_character(U' '); break;
    case KeyKind::del: delete_before_cursor(); break;
    case KeyKind::screen_keyboard: start_host_text_input(true); break;
    case KeyKind::cancel: end_entry(false); break;
    case KeyKind::ok: end_entry(true); break;
    }
}

void press_selected(const std::vector<KeyRow>& rows) {
    clamp_selection(rows);
    const TextInputState& s = state();
    if (rows.empty() || s.selected_column < 0) {
        return;
    }
    press_key(rows[s.selected_row][s.selected_column]);
}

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
    case EntryButton::back: state().symbols = !state().symbols; break;
    case EntryButton::start: end_entry(true); break;
    default: break;
    }
}

}  // namespace

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

bool name_character(char32_t c) {
    static constexpr std::u32string_view kPunctuation = U" !#$&'()+,-./:;=?@_~";
    if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
        return true;
    }
    return kPunctuation.find(c) != std::u32string_view::npos;
}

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
    static const std::vector<KeyRow> letters = build_character_rows(false);
    static const std::vector<KeyRow> symbol_rows = build_character_rows(true);
    std::vector<KeyRow> rows = symbols ? symbol_rows : letters;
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

void open_text_input(TextInputRequest request, TextInputDone done) {
    begin_entry(std::move(request), std::move(done), false);
}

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
    begin_entry(std::move(request), std::move(done), true);
    return true;
}

bool text_input_open() { return state().open; }

void cancel_text_input() { end_entry(false); }

void set_text_input_source(std::function<EntryInput()> source) { input_source() = std::move(source); }

void text_input_frame() {
    if (!state().open) {
        return;
    }
    if (!input_source()) {
        std::cerr << "[ui] no interface can show the text entry; it ends with the text it holds" << std::endl;
        end_entry(true);
        return;
    }
    text_input_frame(input_source()());
}

void text_input_frame(const EntryInput& input) {
    TextInputState& s = state();
    if (!s.open) {
        return;
    }
    const std::vector<KeyRow> rows = current_rows();
    for (const char16_t unit : input.typed) {
        if (unit >= 32 && unit != 127) {
            insert_character(unit);
        }
    }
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
    if (input.nav_armed) {
        for (const EntryButton button : input.buttons) {
            handle_button(button, input.confirm_south, rows);
            if (!s.open) {
                return;
            }
        }
    }
    if (input.clicked) {
        const KeyPosition at = *input.clicked;
        if (at.row >= 0 && at.row < static_cast<int32_t>(rows.size()) && at.column >= 0 &&
            at.column < static_cast<int32_t>(rows[at.row].size())) {
            s.selected_row = at.row;
            s.selected_column = at.column;
            press_key(rows[at.row][at.column]);
        }
    }
}

const TextInputState& text_input_state() { return state(); }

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
            s.selected_column = (n + (s.selected_column + dx) % n) % n;
        }
    }
    if (dy != 0) {
        const KeyRow& from = rows[s.selected_row];
        float centre = 0.0f;
        if (s.selected_column >= 0) {
            const float total = std::accumulate(from.begin(), from.end(), 0.0f,
                                                [](float sum, const Key& k) { return sum + k.weight; });
            const float scale = kRowUnits / total;
            float start = 0.0f;
            for (int32_t i = 0; i < s.selected_column; ++i) {
                start += from[i].weight * scale;
            }
            centre = start + from[s.selected_column].weight * scale / 2.0f;
        }
        s.selected_row = (row_count + (s.selected_row + dy) % row_count) % row_count;
        const KeyRow& to = rows[s.selected_row];
        const float total = std::accumulate(to.begin(), to.end(), 0.0f,
                                            [](float sum, const Key& k) { return sum + k.weight; });
        const float scale = total > 0.0f ? kRowUnits / total : 0.0f;
        s.selected_column = static_cast<int32_t>(to.size()) - 1;
        float start = 0.0f;
        for (int32_t i = 0; i < static_cast<int32_t>(to.size()); ++i) {
            const float width = to[i].weight * scale;
            if (start + width > centre) {
                s.selected_column = i;
                break;
            }
            start += width;
        }
    }
}

}  // namespace kelvane::ui
