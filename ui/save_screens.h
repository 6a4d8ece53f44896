// The saves screen of the System page (export, import, back up) and the
// texture-pack screen of the Video page. Neither screen is built yet: every
// function answers as when no screen is open, and the rows draw nothing, so
// the pages that call them show nothing of them.
#pragma once

namespace kelvane::ui {

void save_rows();
void open_import();
// False, drawing nothing, when no saves screen is open.
bool save_screen(bool back);
bool save_screen_open();
bool take_restart_request();

void texture_pack_rows();
// False, drawing nothing, when the texture-pack screen is closed.
bool texture_pack_screen(bool back);
bool texture_pack_screen_open();
bool texture_pack_import_busy();
void texture_pack_import_tick();

}  // namespace kelvane::ui
