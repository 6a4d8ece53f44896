// The host font engine behind the game's font library and the menu's font
// page: it opens the chosen font (the text.font setting) and a fallback font
// with Japanese glyphs, fits every glyph into the fixed 20 x 20 pixel cell the
// font library reports, measures glyphs and renders them at sub-pixel
// positions with an optional synthetic bold, and caches both. Main thread
// only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::fonts {

// A measured glyph in whole pixels of the 20 x 20 cell.
struct GlyphMetrics {
    int32_t width = 0;   // ink columns, the bold columns included
    int32_t height = 0;  // ink rows
    int32_t left = 0;    // column of the ink's left edge
    int32_t top = 0;     // ink rows above a baseline 16 rows below the cell's top
    float advance = 0.0f;
    bool found = false;  // some font has the code point
};

// One rendered glyph: rows of coverage bytes (0 none, 255 full). The offsets
// place its top-left pixel relative to the glyph's box at sub-pixel offset 0.
struct GlyphBitmap {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    int32_t offset_x = 0;
    int32_t offset_y = 0;
};

// Every operation but generation() and set_reload_hook() loads the fonts on
// first use.
bool ready();
GlyphMetrics metrics(uint32_t code);
// `x` and `y` are the fractional pen position, in [0, 1).
GlyphBitmap render(uint32_t code, float x, float y);
// Drops the caches, opens the fonts from the settings again, advances the
// generation and runs the reload hook.
void reload();
void set_reload_hook(void (*hook)());
uint64_t generation();
std::string active_name();
std::string fallback_name();
// The error of the last failed attempt to open the chosen font.
std::string problem();

// The caches hold at most this many entries each; a full cache starts again
// empty, since everything in it can be measured or rendered anew.
inline constexpr size_t kMaxCachedGlyphs = 16384;
inline constexpr size_t kMaxCachedBitmaps = 16384;
// Distinct missing code points reported before the engine stops naming them.
inline constexpr size_t kMaxReportedMissing = 4096;

// For tests and benchmarks: the fallback candidates instead of the system's
// font paths and the program's own fonts (nullopt puts those back), a fresh
// engine that loads again on next use, empty glyph caches, and the caches'
// sizes.
void set_fallback_candidates_for_tests(std::optional<std::vector<std::string>> paths);
void reset_engine_for_tests();
// Every missing code point may be reported again.
void forget_reported_missing_for_tests();
void drop_glyph_caches_for_tests();
struct CacheSizes {
    size_t glyphs = 0;
    size_t bitmaps = 0;
};
CacheSizes cache_sizes_for_tests();

}  // namespace kelvane::fonts
