/*
 * Links three forms of a binding: the settings text, the pair of codes, and the pad state those
 * codes produce. Text enters through parse, which resolves each name with from_name, and leaves
 * through format, which uses name; the two directions must agree for saved settings to load again.
 * The menu edits a layout with assign, and read turns a layout and a key-state callback into one
 * PadInput. Layouts and the action table are indexed by the numeric value of Action, so their
 * order is part of the contract. The only data kept here is constant; each changing layout belongs
 * to the caller.
 */
#include "host/bindings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "host/shell.h"

namespace kelvane::input {

namespace {

struct ActionRow {
    ActionInfo info;
    uint32_t button;  // 0 for the stick and camera directions
};

// Rows must follow the order of Action, since info and read index by its value. A surplus row
// fails to compile, but a missing one would silently leave null texts at the end.
constexpr ActionRow kActions[kActionCount] = {
    {{"stick_up", "Move forward"}, 0},
    {{"stick_left", "Move left"}, 0},
    {{"stick_down", "Move back"}, 0},
    {{"stick_right", "Move right"}, 0},
    {{"triangle", "\u25B3"}, host::kPadTriangle},
    {{"circle", "\u25CB  (confirm)"}, host::kPadCircle},
    {{"cross", "\u00D7  (back)"}, host::kPadCross},
    {{"square", "\u25A1"}, host::kPadSquare},
    {{"l", "L"}, host::kPadL},
    {{"r", "R"}, host::kPadR},
    {{"start", "START"}, host::kPadStart},
    {{"select", "SELECT"}, host::kPadSelect},
    {{"dpad_up", "D-pad up"}, host::kPadUp},
    {{"dpad_left", "D-pad left"}, host::kPadLeft},
    {{"dpad_down", "D-pad down"}, host::kPadDown},
    {{"dpad_right", "D-pad right"}, host::kPadRight},
    {{"camera_up", "Camera up"}, 0},
    {{"camera_left", "Camera left"}, 0},
    {{"camera_down", "Camera down"}, 0},
    {{"camera_right", "Camera right"}, 0},
};

struct KeyName {
    Code code;
    const char* name;
};

// In rising code order; from_name takes the first equal name.
constexpr KeyName kKeys[] = {
    {4, "A"}, {5, "B"}, {6, "C"}, {7, "D"}, {8, "E"}, {9, "F"}, {10, "G"}, {11, "H"}, {12, "I"},
    {13, "J"}, {14, "K"}, {15, "L"}, {16, "M"}, {17, "N"}, {18, "O"}, {19, "P"}, {20, "Q"},
    {21, "R"}, {22, "S"}, {23, "T"}, {24, "U"}, {25, "V"}, {26, "W"}, {27, "X"}, {28, "Y"},
    {29, "Z"}, {30, "1"}, {31, "2"}, {32, "3"}, {33, "4"}, {34, "5"}, {35, "6"}, {36, "7"},
    {37, "8"}, {38, "9"}, {39, "0"}, {40, "Enter"}, {41, "Esc"}, {42, "Backspace"}, {43, "Tab"},
    {44, "Space"}, {45, "-"}, {46, "="}, {47, "["}, {48, "]"}, {49, "\\"}, {50, "#"}, {51, ";"},
    {52, "'"}, {53, "`"}, {54, ","}, {55, "."}, {56, "/"}, {57, "CapsLock"}, {58, "F1"},
    {59, "F2"}, {60, "F3"}, {61, "F4"}, {62, "F5"}, {63, "F6"}, {64, "F7"}, {65, "F8"},
    {66, "F9"}, {67, "F10"}, {68, "F11"}, {69, "F12"}, {70, "PrintScreen"}, {71, "ScrollLock"},
    {72, "Pause"}, {73, "Insert"}, {74, "Home"}, {75, "PageUp"}, {76, "Delete"}, {77, "End"},
    {78, "PageDown"}, {79, "Right"}, {80, "Left"}, {81, "Down"}, {82, "Up"}, {83, "Numlock"},
    {84, "Keypad Divide"}, {85, "Keypad Multiply"}, {86, "Keypad Minus"}, {87, "Keypad Plus"},
    {88, "Keypad Enter"}, {89, "Keypad 1"}, {90, "Keypad 2"}, {91, "Keypad 3"}, {92, "Keypad 4"},
    {93, "Keypad 5"}, {94, "Keypad 6"}, {95, "Keypad 7"}, {96, "Keypad 8"}, {97, "Keypad 9"},
    {98, "Keypad 0"}, {99, "Keypad Period"}, {100, "NonUSBackslash"}, {224, "Left Ctrl"},
    {225, "Left Shift"}, {226, "Left Alt"}, {227, "Left GUI"}, {228, "Right Ctrl"},
    {229, "Right Shift"}, {230, "Right Alt"}, {231, "Right GUI"},
};
// Codes 4 to 100 make 97 rows and 224 to 231 another 8, so a row dropped or added by accident
// stops the build.
static_assert(std::size(kKeys) == 105);

// Accepted when reading only: name searches kKeys, so "Return" is written back as "Enter".
constexpr KeyName kAliases[] = {{40, "Return"}, {41, "Escape"}};

// Entry n belongs to code kMouseBase + 1 + n; name and from_name both rely on this order.
constexpr const char* kMouseNames[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4", "Mouse 5"};

constexpr Code kLastKey = 511;
constexpr std::string_view kSeparator = " / ";

bool is_space(char c) {
    // The cast matters because isspace is undefined for negative char values, which UTF-8 bytes
    // can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// "Key <n>" for a key without a name of its own.
Code numbered_key(std::string_view text) {
    // The space in the prefix keeps "Keypad" names out, and the length test demands at least one
    // character after it.
    if (text.size() <= 4 || !same_letters(text.substr(0, 4), "Key ")) {
        return 0;
    }
    // strtol needs a terminated string, which a string_view does not promise.
    const std::string rest(text.substr(4));
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(rest.c_str(), &end, 10);
    // The whole remainder must be a number in range: "Key 101" gives 101, while "Key 12x" stops
    // early and "Key 600" is too large. strtol leaves errno alone on success, so it is cleared
    // beforehand.
    if (errno != 0 || end != rest.c_str() + rest.size() || value < 1 || value > kLastKey) {
        return 0;
    }
    return static_cast<Code>(value);
}

// Closes up a pair whose slot 0 was emptied.
void close_up(BindingPair& pair) {
    // {0, 43} becomes {43, 0}, while {0, 0} stays as it is. assign depends on this, as it looks at
    // slot 0 alone to find room.
    if (pair[0] == 0) {
        pair[0] = pair[1];
        pair[1] = 0;
    }
}

void remove_code(BindingPair& pair, Code code) {
    // Both slots are checked, so a pair holding the code twice ends up empty. Taking 40 out of
    // {40, 43} leaves {43, 0}.
    for (Code& slot : pair) {
        if (slot == code) {
            slot = 0;
        }
    }
    close_up(pair);
}

}  // namespace

bool same_letters(std::string_view a, std::string_view b) {
    // Equal lengths are also what makes indexing b by a's positions valid below.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const Bindings& default_bindings() {
    // Position is the value of Action: {40, 43} at index 10 lets Enter or Tab press start. No code
    // appears twice, in keeping with the rule assign enforces.
    static const Bindings layout = {{
        {26, 0}, {4, 0}, {22, 0}, {7, 0},             // W A S D
        {513, 0}, {515, 9}, {44, 0}, {8, 0},          // Mouse Left, Mouse Right / F, Space, E
        {20, 0}, {225, 0}, {40, 43}, {42, 0},         // Q, Left Shift, Enter / Tab, Backspace
        {82, 0}, {80, 0}, {81, 0}, {79, 0},           // the arrows
        {12, 0}, {13, 0}, {14, 0}, {15, 0},           // I J K L
    }};
    return layout;
}

const Bindings& classic_bindings() {
    // I J K L drive the stick here, and the four camera entries are empty, so read reports no
    // camera movement until the user binds some.
    static const Bindings layout = {{
        {12, 0}, {13, 0}, {14, 0}, {15, 0},           // I J K L
        {22, 0}, {27, 0}, {29, 0}, {4, 0},            // S X Z A
        {20, 0}, {26, 0}, {40, 0}, {229, 42},         // Q, W, Enter, Right Shift / Backspace
        {82, 0}, {80, 0}, {81, 0}, {79, 0},           // the arrows
        {0, 0}, {0, 0}, {0, 0}, {0, 0},
    }};
    return layout;
}

const ActionInfo& info(Action action) {
    // The index is not checked, so action must be one of the declared values.
    return kActions[static_cast<size_t>(action)].info;
}

std::string name(Code code) {
    // kMouseBase itself is no button: it fails this test and then yields an empty name as a code
    // above kLastKey. Code 514 picks entry 1, "Mouse Middle".
    if (code > kMouseBase && code <= kMouseLast) {
        return kMouseNames[code - kMouseBase - 1];
    }
    if (code == 0 || code > kLastKey) {
        return {};
    }
    for (const KeyName& key : kKeys) {
        if (key.code == code) {
            return key.name;
        }
    }
    // Code 101 becomes "Key 101", which numbered_key turns back into 101, so unnamed keys survive
    // saving and loading.
    return "Key " + std::to_string(code);
}

Code from_name(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) {
        return 0;
    }
    for (size_t i = 0; i < std::size(kMouseNames); ++i) {
        if (same_letters(text, kMouseNames[i])) {
            return static_cast<Code>(kMouseBase + 1 + i);
        }
    }
    for (const KeyName& key : kKeys) {
        if (same_letters(text, key.name)) {
            return key.code;
        }
    }
    for (const KeyName& alias : kAliases) {
        if (same_letters(text, alias.name)) {
            return alias.code;
        }
    }
    return numbered_key(text);
}

std::string format(const BindingPair& pair) {
    std::string text;
    for (Code code : pair) {
        // Skipping empty slots avoids a stray separator. An empty pair gives empty text, which
        // parse reads back as an empty pair.
        if (code == 0) {
            continue;
        }
        if (!text.empty()) {
            text += kSeparator;
        }
        text += name(code);
    }
    return text;
}

bool parse(std::string_view text, BindingPair& out) {
    text = trimmed(text);
    // Names collect here and reach out only after the last one succeeds, so a failure halfway
    // cannot leave a half-changed binding.
    BindingPair parsed{0, 0};
    size_t slot = 0;
    // Only the three-character separator splits, so "/" alone is the slash
    // key.
    while (!text.empty()) {
        // Tested before the slot is written, so a third name is refused rather than stored past
        // the end.
        if (slot == parsed.size()) {
            return false;
        }
        // "Enter / Tab" splits into 40 and 43. Without a separator the position is npos, and
        // substr then takes all the remaining text. A trailing "Enter / " has lost its last space
        // to trimming, so "Enter /" is looked up as one name and refused.
        const size_t separator = text.find(kSeparator);
        const Code code = from_name(text.substr(0, separator));
        if (code == 0) {
            return false;
        }
        parsed[slot++] = code;
        if (separator == std::string_view::npos) {
            break;
        }
        text = text.substr(separator + kSeparator.size());
    }
    out = parsed;
    return true;
}

void assign(Bindings& bindings, Action action, Code code) {
    // 0 marks an empty slot; let through, it would wipe the second code of a full pair.
    if (code == 0) {
        return;
    }
    BindingPair& target = bindings[static_cast<size_t>(action)];
    // This must come before the sweep below, which would remove the code from the target too and
    // then add it again, so the menu could never unbind it.
    if (target[0] == code || target[1] == code) {
        remove_code(target, code);
        return;
    }
    for (BindingPair& pair : bindings) {
        remove_code(pair, code);
    }
    // The sweep runs first, so the code is held nowhere else by now. A full pair keeps its first
    // code and loses its second: {40, 43} given 44 becomes {40, 44}.
    if (target[0] == 0) {
        target[0] = code;
    } else {
        target[1] = code;
    }
}

PadInput read(const Bindings& bindings, const std::function<bool(Code)>& held) {
    bool down[kActionCount] = {};
    PadInput input;
    for (size_t action = 0; action < kActionCount; ++action) {
        const BindingPair& pair = bindings[action];
        // Empty slots are tested first, so held is never asked about code 0. Either code is enough
        // to press the action.
        down[action] = (pair[0] != 0 && held(pair[0])) || (pair[1] != 0 && held(pair[1]));
        if (down[action]) {
            input.buttons |= kActions[action].button;
        }
    }
    auto axis = [&down](Action minus, Action plus) {
        // Opposite directions held together cancel to 0. Up and left are passed as minus, which
        // gives y growing downwards.
        return 127 * static_cast<int32_t>(down[static_cast<size_t>(plus)]) -
               127 * static_cast<int32_t>(down[static_cast<size_t>(minus)]);
    };
    input.stick_x = axis(Action::stick_left, Action::stick_right);
    input.stick_y = axis(Action::stick_up, Action::stick_down);
    input.camera_x = axis(Action::camera_left, Action::camera_right);
    input.camera_y = axis(Action::camera_up, Action::camera_down);
    return input;
}

settings::BindingCodec settings_codec() {
    // The settings store calls these to fill in, read and write bindings, so a change to the text
    // format must be made in parse and format together.
    return settings::BindingCodec{&default_bindings, &parse, &format};
}

}  // namespace kelvane::input
