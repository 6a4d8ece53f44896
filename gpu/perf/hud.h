// The performance panel: the last measured second and the present intervals
// painted into a small picture with a built-in 5x7 font, which the renderer
// enlarges by a whole factor over the game.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/perf/perf.h"

namespace kelvane::perf {

inline constexpr uint32_t kOverlayWidth = 196;
inline constexpr uint32_t kOverlayHeight = 72;
inline constexpr uint32_t kOverlayPixels = kOverlayWidth * kOverlayHeight;

// Pixels as 32-bit words whose bytes are red, green, blue, alpha.
inline constexpr uint32_t kOverlayBackground = 0xFF101010;
inline constexpr uint32_t kOverlayText = 0xFFEBEBEB;
inline constexpr uint32_t kOverlayGuide = 0xFF464646;
inline constexpr uint32_t kOverlayGreen = 0xFF5AD250;
inline constexpr uint32_t kOverlayYellow = 0xFF3CC8EB;
inline constexpr uint32_t kOverlayRed = 0xFF3C46EB;

// The seven rows of a character's glyph, top first, bit 4 the leftmost of
// five columns; null for a character outside the font.
const uint8_t* overlay_glyph(char c);

// height / 360, at least 1.
uint32_t overlay_scale(uint32_t height);

// Paints the whole panel from the process-wide counters into 196 x 72 pixels.
void draw_overlay(uint32_t* pixels);
// The same from the given figures.
void draw_overlay(uint32_t* pixels, const Summary& second, const FrameHistory& history, uint64_t cursor);
// One line of text with its top at `row`, at most 32 characters.
void draw_overlay_text(uint32_t* pixels, uint32_t row, std::string_view text);

}  // namespace kelvane::perf
