// What the overlay draws over the game once per guest frame (the touch
// controls, the start hint, the network overlay, the menu open over the
// running game), and the life of the in-game menu: opening it over the game
// or modally, closing it, the pause rule and the quit request handed back
// to the display flip. Main thread only.
#pragma once

#include <cstdint>

namespace kelvane::ui {

void draw_over_game();
bool menu_requested();
bool menu_pauses();
void open_menu_over_game();
// False when the window was closed or the player chose to leave.
bool run_menu();
bool menu_over_game();
bool take_quit_request();

// Hands the display flip its menu steps and fast loading its menu guard.
void install_menu();

// The start hint's seconds left at `elapsed_ns` since it was first due;
// the hint is opaque while this is 1 or more.
double hint_time_left(int64_t elapsed_ns);

// For tests: a closed menu, no quit request and the hint's clock unset.
void reset_over_game_for_tests();

}  // namespace kelvane::ui
