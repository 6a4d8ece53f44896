/*
 * Takes the menu state and returns at once, drawing and changing nothing.
 */
#include "ui/menu/network_page.h"

namespace kelvane::ui {

void network_page(MenuState&) {}

}  // namespace kelvane::ui
