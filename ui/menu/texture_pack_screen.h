// The texture-pack screen of the Video page: choose, review, use, copy and
// install a texture pack. Not built yet: every function answers as when the
// screen is closed, and the rows draw nothing.
#pragma once

namespace kelvane::ui {

void texture_pack_rows();
// False, drawing nothing, when the texture-pack screen is closed.
bool texture_pack_screen(bool back);
bool texture_pack_screen_open();
bool texture_pack_import_busy();
void texture_pack_import_tick();

}  // namespace kelvane::ui
