// The on-screen touch pad painted over the running game: the nine round
// buttons, the optional D-pad and, while a finger holds it, the floating
// stick, on Dear ImGui's background draw list. Only draws; positions, held
// controls and the stick come from the input code's touch state.
#pragma once

#include "host/touch.h"

namespace kelvane::ui {

// `opacity` is clamped to 0.1..1.
void draw_touch_controls(const input::touch::Controls& controls, float opacity);

}  // namespace kelvane::ui
