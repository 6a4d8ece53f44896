// The saves screen of the System page: the five save rows, and the screen
// that takes over the page to import saves from a chosen folder, export them
// to one, and back them up. The save store does the file work,
// synchronously, in the frame of the row that asked for it. Main thread
// only, inside the menu's UI frame.
#pragma once

namespace kelvane::ui {

// The rows under the System page's "Saves" heading.
void save_rows();
// Opens the import browser, as "Import save…" does.
void open_import();
// Draws the open screen; false, drawing nothing, when none is open or when
// the player left a browser this frame and the page should draw its rows.
bool save_screen(bool back);
bool save_screen_open();
// The screen shows its file browser, where Back goes up a folder.
bool save_screen_browsing();
// Whether "Restart now" was pressed since the last call.
bool take_restart_request();

}  // namespace kelvane::ui
