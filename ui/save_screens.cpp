/*
 * Empty bodies and constant false answers for both screens; no state is kept and the back argument
 * is ignored.
 */
#include "ui/save_screens.h"

namespace kelvane::ui {

void save_rows() {}

void open_import() {}

bool save_screen(bool) { return false; }

bool save_screen_open() { return false; }

bool take_restart_request() { return false; }

void texture_pack_rows() {}

bool texture_pack_screen(bool) { return false; }

bool texture_pack_screen_open() { return false; }

bool texture_pack_import_busy() { return false; }

void texture_pack_import_tick() {}

}  // namespace kelvane::ui
