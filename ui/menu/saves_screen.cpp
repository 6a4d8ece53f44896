/*
 * Gives each function an empty body or a false answer, keeping no state.
 */
#include "ui/menu/saves_screen.h"

namespace kelvane::ui {

void save_rows() {}

void open_import() {}

bool save_screen(bool) { return false; }

bool save_screen_open() { return false; }

bool take_restart_request() { return false; }

}  // namespace kelvane::ui
