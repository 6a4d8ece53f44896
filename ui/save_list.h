// The host's save list dialog, which the savedata utility's list requests
// open over the running game: the rows of the request, a question before a
// stored save is overwritten or deleted, the outcome of the pick, and the
// close callback, called once when the dialog closes. Drawn by the
// interface's per-frame call; main thread only.
#pragma once

#include "ui/save_list_request.h"

namespace kelvane::ui {

// False, showing nothing, when no interface is attached or the request has
// no rows.
bool open_game_save_list(SaveListRequest request, SaveListClosed closed);
// Closes an open dialog through its callback, without a row.
void cancel_save_list();
bool save_list_open();
// Within a frame of the interface.
void save_list_frame();

}  // namespace kelvane::ui
