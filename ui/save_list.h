// The host's save list dialog, which the savedata utility's list requests
// open over the running game in the look of the handheld's own list: a
// 480 x 272 screen scaled into the window, a column of save icons with the
// focused save enlarged and its texts beside it, a yes/no question before a
// stored save is overwritten or deleted, and the outcome of the action. The
// close callback is called exactly once, last. Drawn by the overlay's
// per-frame call; main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/save_list_request.h"

namespace kelvane::ui {

// False, showing nothing and never calling `closed`, when no interface is
// attached or the request has no rows. A dialog still open is closed first,
// its callback getting no row.
bool open_game_save_list(SaveListRequest request, SaveListClosed closed);
// Closes an open dialog through its callback, without a row.
void cancel_save_list();
bool save_list_open();
// Within a frame of the interface.
void save_list_frame();

// For tests and the benchmark: the phase (0 list, 1 question, 2 outcome),
// the focused row and the highlighted answer of the open dialog.
struct SaveListView {
    int phase = 0;
    uint64_t focus = 0;
    bool answer_yes = false;
};
SaveListView save_list_view();
// For tests: the row tiles the last frame drew, in the 480 x 272 screen.
struct SaveListTile {
    uint64_t row = 0;
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};
std::vector<SaveListTile> save_list_tiles();

// The words after the footer's confirm or back glyph: a key cap already
// says "Enter", so the keyboard's confirm hint names the action instead.
const char* save_list_hint_label(bool confirm, bool gamepad);

}  // namespace kelvane::ui
