// The in-game menu's window: the tab row, the open tab's page, the footer,
// the closing rules, the Quit and set-up-again question and the window's
// side of the menu dump. One frame per call, both over the running game and
// in the modal loop.
#pragma once

#include <string>
#include <vector>

#include "menu/menu_state.h"
#include "ui/kit.h"

namespace kelvane::ui {

// False when the menu is to close; the caller reads `leaving`.
bool menu_frame(MenuState& state);

// The tab names the menu shows, in order, with their ids.
struct MenuTab {
    uint32_t id = 0;
    const char* name = "";
};
std::vector<MenuTab> menu_tabs(bool adhoc_menu);

// The footer's hints under the page of that tab as the menu stands: one
// meaning per key, for the keyboard or the gamepad in use; `editing` while a
// text field has the keyboard.
std::vector<Hint> menu_footer_hints(uint32_t tab, bool editing = false);
// The hints the last menu frame drew in its footer.
const std::vector<Hint>& drawn_menu_footer_hints();

// "<head>" followed by the entries, the first after " ", the others after ", ".
std::string dump_line(const std::string& head, const std::vector<std::string>& entries);

}  // namespace kelvane::ui
