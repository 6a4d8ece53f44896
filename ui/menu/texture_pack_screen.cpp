/*
 * Stub bodies that draw nothing, ignore the back argument, start no import and keep no state.
 */
#include "ui/menu/texture_pack_screen.h"

namespace kelvane::ui {

void texture_pack_rows() {}

bool texture_pack_screen(bool) { return false; }

bool texture_pack_screen_open() { return false; }

bool texture_pack_import_busy() { return false; }

void texture_pack_import_tick() {}

}  // namespace kelvane::ui
