// The System tab of the in-game menu: resume, the pause settings, the data
// folder, setting the game up again, quitting, the saves, the download
// packs present and what this program runs on. While the saves screen is
// open it fills the tab.
#pragma once

#include <string>

#include "menu/menu_state.h"

namespace kelvane::ui {

void system_page(MenuState& state);

// The user data folder as the player reads it, or why it cannot be found.
std::string data_folder_text();
// The byte-wise C-locale lower case of a label.
std::string lower_ascii(std::string text);

}  // namespace kelvane::ui
