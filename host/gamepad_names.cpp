// Gamepad button and axis names, in the order of their enumerations. Kept
// apart from the pad reading so that the input script's parser needs nothing
// of the settings.
#include <algorithm>
#include <cctype>

#include "host/bindings.h"
#include "host/gamepad.h"

namespace kelvane::host {

namespace {

constexpr const char* kButtonNames[kGamepadButtons] = {
    "a",      "b",       "x",       "y",       "back",     "guide",         "start",
    "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft",
    "dpright", "misc1",  "paddle1", "paddle2", "paddle3",  "paddle4",       "touchpad",
    "misc2",  "misc3",   "misc4",   "misc5",   "misc6",
};

constexpr const char* kAxisNames[kGamepadAxes] = {"leftx", "lefty", "rightx", "righty", "lefttrigger",
                                                  "righttrigger"};

template <size_t N>
std::optional<size_t> find_name(const char* const (&names)[N], std::string_view text) {
    for (size_t i = 0; i < N; ++i) {
        if (input::same_letters(text, names[i])) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<GamepadButton> gamepad_button_from_name(std::string_view text) {
    const std::optional<size_t> index = find_name(kButtonNames, text);
    return index ? std::optional(static_cast<GamepadButton>(*index)) : std::nullopt;
}

std::optional<GamepadAxis> gamepad_axis_from_name(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    const std::optional<size_t> index = find_name(kAxisNames, text);
    return index ? std::optional(static_cast<GamepadAxis>(*index)) : std::nullopt;
}

}  // namespace kelvane::host
