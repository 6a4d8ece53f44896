// The twenty bindable actions through which the keyboard and the mouse drive
// the PSP pad: binding codes and their names, the two built-in layouts, the
// settings text of a pair of codes, the menu's assignment rule, and the
// reading of the held codes into PSP buttons and stick and camera
// directions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace kelvane::input {

enum class Action : uint8_t {
    stick_up = 0,
    stick_left,
    stick_down,
    stick_right,
    triangle,
    circle,
    cross,
    square,
    l,
    r,
    start,
    select,
    dpad_up,
    dpad_left,
    dpad_down,
    dpad_right,
    camera_up,
    camera_left,
    camera_down,
    camera_right,
};
inline constexpr size_t kActionCount = settings::kBindableActions;

struct ActionInfo {
    const char* key;    // after "input.bind." in the settings
    const char* label;  // UTF-8, for the menu
};

// A binding code: 0 none, 1 to 511 a keyboard key by its SDL scancode,
// 512 + n mouse button n (1 to 5).
using Code = uint16_t;
inline constexpr Code kMouseBase = 512;
inline constexpr Code kMouseLeft = kMouseBase + 1;
inline constexpr Code kMouseLast = kMouseBase + 5;

// Slot 0 is the first code; an empty slot holds 0.
using BindingPair = settings::BindingPair;
using Bindings = settings::Bindings;

const Bindings& default_bindings();
const Bindings& classic_bindings();
const ActionInfo& info(Action action);

// Empty for 0 and for codes that are neither a key nor a mouse button.
std::string name(Code code);
// 0 when the text names nothing; case and surrounding white space do not
// count.
Code from_name(std::string_view text);
// The names of the non-zero codes joined by " / ".
std::string format(const BindingPair& pair);
// False, with `out` unchanged, when a name is unknown or there are more than
// two; an empty text is the empty pair.
bool parse(std::string_view text, BindingPair& out);
// A code goes to one action only; assigning a code the action already holds
// unbinds it.
void assign(Bindings& bindings, Action action, Code code);

struct PadInput {
    uint32_t buttons = 0;  // PSP button mask
    int32_t stick_x = 0;   // -127, 0 or 127; x to the right, y downwards
    int32_t stick_y = 0;
    int32_t camera_x = 0;
    int32_t camera_y = 0;
};

// `held` tells whether the key or mouse button of a non-zero code is down.
PadInput read(const Bindings& bindings, const std::function<bool(Code)>& held);

// What the settings store needs to read and write the input.bind.* keys.
settings::BindingCodec settings_codec();

// Whether the two texts are the same letters, case aside (ASCII), as the
// names of keys, buttons and axes are read.
bool same_letters(std::string_view a, std::string_view b);

}  // namespace kelvane::input
