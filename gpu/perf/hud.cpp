/*
 * Paints the performance panel into a caller's buffer of kOverlayPixels words: text lines at the
 * top, two dotted guides and a bar graph of present intervals below. A text line goes from a
 * format pattern through a fixed buffer to draw_overlay_text, which looks each character up in a
 * constant font table and sets single pixels. The figures come in as a summary and a ring of
 * intervals; the one-argument form fetches the process-wide ones. The background is filled first,
 * since the later steps set just the pixels they need.
 */
#include "gpu/perf/hud.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace kelvane::perf {

namespace {

struct Glyph {
    char c;
    uint8_t rows[7];
};

// Plain block capitals, digits and the signs the panel's lines use.
constexpr Glyph kGlyphs[] = {
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};
// 26 letters, 10 digits and 5 signs; a glyph added to the table must change this count and lie
// between kFirstCode and kLastCode.
static_assert(std::size(kGlyphs) == 41);

constexpr char kFirstCode = 0x25;
constexpr char kLastCode = 0x5A;

// Glyph index + 1 by character code from 0x25; 0 where the font has none.
constexpr std::array<uint8_t, kLastCode - kFirstCode + 1> kGlyphIndex = [] {
    std::array<uint8_t, kLastCode - kFirstCode + 1> index{};
    for (size_t i = 0; i < std::size(kGlyphs); ++i) {
        // Stored one higher so that 0 can mean no glyph: '%' is entry 0 and is stored as 1.
        index[static_cast<size_t>(kGlyphs[i].c - kFirstCode)] = static_cast<uint8_t>(i + 1);
    }
    return index;
}();

constexpr uint32_t kTextLeft = 2;
constexpr uint32_t kCellAdvance = 6;
// The 32nd character starts at 2 + 31 * 6 = 188 and ends at column 192, inside the 196 columns.
constexpr uint32_t kMostCharacters = 32;
constexpr uint32_t kGraphBottom = 69;
constexpr uint32_t kGraphHeight = 30;

// A line formatted into the panel's 48-character buffer.
template <typename... Args>
void draw_line(uint32_t* pixels, uint32_t row, const char* pattern, Args... args) {
    char text[48];
    // Output is cut at 47 characters, so a long display name cannot overrun the buffer.
    std::snprintf(text, sizeof text, pattern, args...);
    draw_overlay_text(pixels, row, text);
}

}  // namespace

const uint8_t* overlay_glyph(char c) {
    // Bytes from 0x80 up fall outside whether char is signed or not, so the table index below
    // stays in range.
    if (c < kFirstCode || c > kLastCode) {
        return nullptr;
    }
    const uint8_t index = kGlyphIndex[static_cast<size_t>(c - kFirstCode)];
    return index != 0 ? kGlyphs[index - 1].rows : nullptr;
}

uint32_t overlay_scale(uint32_t height) {
    // Whole division: 1080 gives 3 and 719 gives 1; 200 gives 0, which is raised to 1.
    return std::max<uint32_t>(height / 360, 1);
}

void draw_overlay_text(uint32_t* pixels, uint32_t row, std::string_view text) {
    const size_t count = std::min<size_t>(text.size(), kMostCharacters);
    for (size_t i = 0; i < count; ++i) {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        const uint8_t* glyph = overlay_glyph(c);
        if (glyph == nullptr) {
            // A space or unknown sign draws nothing but still takes up its cell, because the
            // column is worked out from i.
            continue;
        }
        const uint32_t left = kTextLeft + static_cast<uint32_t>(i) * kCellAdvance;
        for (uint32_t r = 0; r < 7 && row + r < kOverlayHeight; ++r) {
            for (uint32_t col = 0; col < 5; ++col) {
                if ((glyph[r] >> (4 - col) & 1) != 0) {
                    pixels[(row + r) * kOverlayWidth + left + col] = kOverlayText;
                }
            }
        }
    }
}

void draw_overlay(uint32_t* pixels, const Summary& m, const FrameHistory& history, uint64_t cursor) {
    std::fill(pixels, pixels + kOverlayPixels, kOverlayBackground);
    if (!m.valid) {
        draw_overlay_text(pixels, 2, "MEASURING");
    } else {
        draw_line(pixels, 2, "FPS %.1f GAME %.1f SPD %.0f%%", m.fps, m.game, m.speed * 100);
        if (m.gpu_available) {
            draw_line(pixels, 11, "FRAME %.1f MAX %.1f GPU %.1f", m.frame_avg, m.frame_max, m.gpu_avg);
        } else {
            draw_line(pixels, 11, "FRAME %.1f MAX %.1f MS", m.frame_avg, m.frame_max);
        }
        draw_line(pixels, 20, "GUEST %.1f RENDER %.1f WAIT %.1f", m.guest, m.render, m.wait);
        if (m.display_refresh > 0) {
            draw_line(pixels, 29, "%s %.0fHZ %uX%u", m.display_name.c_str(), double(m.display_refresh),
                      m.display_width, m.display_height);
        } else {
            draw_line(pixels, 29, "%s %uX%u", m.display_name.c_str(), m.display_width, m.display_height);
        }
    }
    // Drawn before the bars, so that a bar covers the guides it reaches.
    for (uint32_t row : {50u, 60u}) {
        for (uint32_t col = 2; col <= 192; col += 2) {
            pixels[row * kOverlayWidth + col] = kOverlayGuide;
        }
    }
    for (uint32_t k = 0; k < kHistoryLength; ++k) {
        // The cursor is the slot written next and so the oldest entry: bars run from the oldest at
        // column 2 to the newest at column 193.
        const float v = history[(cursor + k) % kHistoryLength];
        // Slots not filled yet hold 0; the negated test skips NaN as well.
        if (!(v > 0)) {
            continue;
        }
        // 20 ms gives 20 / 50 * 30 = 12, which paints rows 57 to 69. Anything over 50 ms is held
        // at 30, so the highest bar ends at row 39, below the last text line's row 35.
        const auto h = v > 50 ? kGraphHeight : static_cast<uint32_t>(v / 50 * kGraphHeight);
        const uint32_t colour = v <= 34 ? kOverlayGreen : v <= 50 ? kOverlayYellow : kOverlayRed;
        for (uint32_t row = kGraphBottom - h; row <= kGraphBottom; ++row) {
            pixels[row * kOverlayWidth + 2 + k] = colour;
        }
    }
}

void draw_overlay(uint32_t* pixels) {
    draw_overlay(pixels, last_second(), frame_history(), history_cursor());
}

}  // namespace kelvane::perf
