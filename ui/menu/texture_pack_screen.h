// The Video page's texture pack rows and the texture pack screen behind
// them. The screen comes with the texture pack screens; until then there are
// no rows and the screen is never open.
#pragma once

namespace kelvane::ui {

void texture_pack_rows();
bool texture_pack_screen(bool back);
bool texture_pack_screen_open();

}  // namespace kelvane::ui
