// The saves screen of the System page: export, import and back up the
// game's save folders. Not built yet: every function answers as when no
// screen is open, and the rows draw nothing.
#pragma once

namespace kelvane::ui {

void save_rows();
void open_import();
// False, drawing nothing, when no saves screen is open.
bool save_screen(bool back);
bool save_screen_open();
bool take_restart_request();

}  // namespace kelvane::ui
