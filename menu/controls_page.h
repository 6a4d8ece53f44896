// The Controls tab of the in-game menu: gamepad tuning, the right stick,
// the player's name, the twenty key bindings with their capture, and the
// on-screen touch controls. Changes are saved at once; the input code reads
// the settings whenever it samples input.
#pragma once

#include "menu/menu_state.h"

namespace kelvane::ui {

void controls_page(MenuState& state);

// A fraction setting as the slider's whole percent (halves away from zero).
int percent_of(float fraction);

}  // namespace kelvane::ui
