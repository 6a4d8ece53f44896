// The menu's control of the game's text font: the "Text" rows of the Video
// page (font, weight, a preview of the game's text, the fonts folder) and
// the font picker that replaces the page while it is open. Main thread
// only, inside a UI frame.
#pragma once

#include <cstdint>

namespace kelvane::ui {

void font_rows();
// True, having drawn the picker (or closed it on `back`), when the picker
// was open; the caller then draws nothing else this frame.
bool font_list(bool back);
bool font_list_open();

// The preview strip's size for a display height: height / 272 x 14,
// rounded, within 8..64.
int32_t preview_text_size(float display_height);

// The preview's texels as last drawn (1024 x 64 RGBA) and how often they
// were drawn, for tests and benchmarks.
inline constexpr uint32_t kPreviewWidth = 1024;
inline constexpr uint32_t kPreviewHeight = 64;
const uint8_t* font_preview_texels();
uint32_t font_preview_filled_width();
uint64_t font_preview_redraws();
// For tests: closes the picker and forgets the preview and its texture.
void reset_font_rows_for_tests();

}  // namespace kelvane::ui
