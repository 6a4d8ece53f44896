// The texture-pack screen of the Video page: a pack folder chosen in the
// file browser or dropped on the window, reviewed on a background task,
// used where it is, or copied into the data folder and installed while the
// renderer holds off its pack. Main thread only, inside the menu's UI frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gpu/texture_pack/copy.h"

namespace kelvane::ui {

// The Video page's rows: import, open the textures folder and, while the
// folder setting names a pack, that folder and the row that stops using it.
void texture_pack_rows();
// Draws the open stage; false, drawing nothing, when the screen is closed
// and in the frame in which leaving the browser closes it.
bool texture_pack_screen(bool back);
bool texture_pack_screen_open();
// The screen shows its file browser, where Back goes up a folder.
bool texture_pack_screen_browsing();
// True while a pack is being copied and installed: the menu stays open.
bool texture_pack_import_busy();
// Once per menu frame: installs or discards a copy that has ended.
void texture_pack_import_tick();

// The review page's copy row for a pack of `bytes`: disabled when the
// volume lacks room for it or it is the installed pack, with its help.
struct TexturePackCopyRow {
    bool disabled = false;
    std::string help;
};
TexturePackCopyRow texture_pack_copy_row(uint64_t bytes, std::optional<uint64_t> free_space, bool release_exists,
                                         bool already);

// The copying page's texts for a progress snapshot taken `elapsed` seconds
// into the copy; `left` is empty until an estimate is worth showing.
struct TexturePackCopyTexts {
    float fraction = 0;
    std::string bar;
    std::string files;
    std::string left;
};
TexturePackCopyTexts texture_pack_copy_texts(const gpu::TexturePackCopy::Progress& progress, double elapsed);

// For the benchmark: the review of a folder, as when one is chosen, and the
// copy of the last reviewed pack, as its copy row does (false when that
// pack cannot be imported).
void start_texture_pack_review(const std::filesystem::path& folder);
bool start_texture_pack_copy();
// For tests and the benchmark: run at the start of every review, on the
// review's own thread, with the folder under review (it may block or throw).
void set_texture_pack_review_hook(std::function<void(const std::filesystem::path&)> hook);
// Reviews replaced by a newer one that have not ended yet.
size_t texture_pack_reviews_set_aside();
// Forgets the screen, waiting for its reviews and its copy first.
void reset_texture_pack_screen_for_tests();

}  // namespace kelvane::ui
