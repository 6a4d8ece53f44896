// The performance panel's pixels: background, glyphs of known lines, the
// guide dots and the bars of the present history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/perf/hud.h"

namespace {

using namespace kelvane::perf;

// Pixels start with a filler value, so comparing whole panels also exposes a pixel that
// draw_overlay failed to write or that draw_overlay_text should have left alone.
struct Panel {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(kOverlayPixels, 0xDEADBEEF);
    uint32_t at(uint32_t x, uint32_t y) const { return pixels[y * kOverlayWidth + x]; }
};

// The panel as it should look: background, the given lines, the guide dots.
Panel expected_panel(const std::vector<std::pair<uint32_t, std::string>>& lines) {
    // Lines are drawn with draw_overlay_text itself, so a comparison checks their wording and row;
    // the glyph shapes are sampled separately. The dots are complete only for a history without
    // bars, since bars paint over them.
    Panel panel;
    std::fill(panel.pixels.begin(), panel.pixels.end(), kOverlayBackground);
    for (const auto& [row, text] : lines) {
        draw_overlay_text(panel.pixels.data(), row, text);
    }
    for (uint32_t row : {50u, 60u}) {
        for (uint32_t x = 2; x <= 192; x += 2) {
            panel.pixels[row * kOverlayWidth + x] = kOverlayGuide;
        }
    }
    return panel;
}

TEST(PerfHud, OverlayScale) {
    struct Case {
        uint32_t height;
        uint32_t scale;
    };
    // The cases bracket each step: they fit the height divided by 360, rounded down and never
    // below 1, so 719 gives 1 and 720 gives 2.
    for (const Case& c : {Case{0, 1}, Case{272, 1}, Case{719, 1}, Case{720, 2}, Case{1079, 2}, Case{1080, 3},
                          Case{1440, 4}}) {
        EXPECT_EQ(overlay_scale(c.height), c.scale) << c.height;
    }
}

TEST(PerfHud, FontCoversItsFortyOneCharacters) {
    const std::string covered = "%-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    int glyphs = 0;
    for (int code = 0; code < 128; ++code) {
        const uint8_t* glyph = overlay_glyph(static_cast<char>(code));
        // Space, lower-case letters and code 0 are not in the list and must yield null.
        EXPECT_EQ(glyph != nullptr, covered.find(static_cast<char>(code)) != std::string::npos) << code;
        if (glyph != nullptr) {
            glyphs += 1;
            for (int r = 0; r < 7; ++r) {
                // A glyph row uses five bits, one per column, so its value stays below 32.
                EXPECT_LT(glyph[r], 32) << code;
            }
        }
    }
    EXPECT_EQ(glyphs, 41);
}

TEST(PerfHud, MeasuringBeforeTheFirstSecond) {
    Panel panel;
    // A default Summary is not valid, which selects the single MEASURING line in place of the four
    // measured ones.
    draw_overlay(panel.pixels.data(), Summary{}, FrameHistory{}, 0);
    EXPECT_EQ(panel.pixels, expected_panel({{2, "MEASURING"}}).pixels);
    // "M": the top row lights its two outer columns, from column 2.
    EXPECT_EQ(panel.at(2, 2), kOverlayText);
    EXPECT_EQ(panel.at(3, 2), kOverlayBackground);
    EXPECT_EQ(panel.at(6, 2), kOverlayText);
    EXPECT_EQ(panel.at(0, 0), kOverlayBackground);
    EXPECT_EQ(panel.at(2, 50), kOverlayGuide);
    EXPECT_EQ(panel.at(3, 50), kOverlayBackground);
    EXPECT_EQ(panel.at(192, 60), kOverlayGuide);
    EXPECT_EQ(panel.at(194, 60), kOverlayBackground);
}

TEST(PerfHud, FourLinesOfAMeasuredSecond) {
    Summary m;
    m.valid = true;
    m.fps = 59.94;
    m.game = 30;
    m.speed = 1;
    m.frame_avg = 16.7;
    m.frame_max = 33.4;
    m.guest = 4.3;
    m.render = 3;
    m.wait = 9.5;
    m.display_name = "fifo";
    m.display_width = 1280;
    m.display_height = 720;
    struct Case {
        const char* name;
        bool gpu;
        float refresh;
        std::string row11;
        std::string row29;
    };
    for (const Case& c : {Case{"no gpu, no refresh", false, 0, "FRAME 16.7 MAX 33.4 MS", "FIFO 1280X720"},
                          Case{"gpu and refresh", true, 60, "FRAME 16.7 MAX 33.4 GPU 2.5", "FIFO 60HZ 1280X720"}}) {
        SCOPED_TRACE(c.name);
        m.gpu_available = c.gpu;
        // Set in both cases, so the first one shows that gpu_available, not the value, decides
        // whether the line ends in GPU 2.5 or in MS.
        m.gpu_avg = 2.5;
        m.display_refresh = c.refresh;
        Panel panel;
        draw_overlay(panel.pixels.data(), m, FrameHistory{}, 0);
        // Values are rounded to one decimal, 59.94 to 59.9, and the speed of 1 is shown as 100%.
        // Lines start 9 rows apart, leaving 2 rows below the 7-row glyphs.
        EXPECT_EQ(panel.pixels, expected_panel({{2, "FPS 59.9 GAME 30.0 SPD 100%"},
                                                {11, c.row11},
                                                {20, "GUEST 4.3 RENDER 3.0 WAIT 9.5"},
                                                {29, c.row29}})
                                    .pixels);
    }
}

TEST(PerfHud, BarsOfThePresentHistory) {
    FrameHistory history{};
    const uint64_t cursor = 7;  // the oldest entry, drawn in column 2
    // Entry 7 + n lands in column 2 + n, so these four fill columns 2 to 5.
    history[7] = 16.7f;
    history[8] = 40.0f;
    history[9] = 80.0f;
    history[10] = -1.0f;
    Panel panel;
    draw_overlay(panel.pixels.data(), Summary{}, history, cursor);
    struct Case {
        uint32_t column;
        uint32_t top;
        uint32_t colour;
    };
    // Bars stand on row 69: 16.7 fills 11 rows and 40 fills 25. At that ratio 80 would need 50
    // rows, but it stops at 31, so the height is capped.
    for (const Case& c : {Case{2, 59, kOverlayGreen}, Case{3, 45, kOverlayYellow}, Case{4, 39, kOverlayRed}}) {
        EXPECT_EQ(panel.at(c.column, c.top - 1), kOverlayBackground) << c.column;
        // Columns 2 and 4 cross guide rows, which shows that a bar covers the dots in its column.
        for (uint32_t y = c.top; y <= 69; ++y) {
            EXPECT_EQ(panel.at(c.column, y), c.colour) << c.column << "," << y;
        }
        EXPECT_EQ(panel.at(c.column, 70), kOverlayBackground) << c.column;
    }
    // A non-positive entry draws nothing; the guide dot under it stays.
    EXPECT_EQ(panel.at(5, 69), kOverlayBackground);
    // Dots sit on even columns, so column 5 has none to look at. Column 6 belongs to entry 11,
    // which is still 0 and draws no bar either.
    EXPECT_EQ(panel.at(6, 60), kOverlayGuide);
}

TEST(PerfHud, TextCells) {
    struct Case {
        const char* name;
        std::string text;
        std::string same_as;
    };
    // A character without a glyph still takes up its cell, so B and C keep their places.
    for (const Case& c : {Case{"lower case in capitals", "fifo 60hz", "FIFO 60HZ"},
                          Case{"characters outside the font leave gaps", "A,B&C", "A B C"},
                          Case{"cut after 32 characters", std::string(40, '8'), std::string(32, '8')}}) {
        SCOPED_TRACE(c.name);
        Panel drawn;
        Panel expected;
        draw_overlay_text(drawn.pixels.data(), 30, c.text);
        draw_overlay_text(expected.pixels.data(), 30, c.same_as);
        EXPECT_EQ(drawn.pixels, expected.pixels);
    }
    // Untouched cells keep what was there; the 32nd cell ends at column 192.
    Panel panel;
    draw_overlay_text(panel.pixels.data(), 0, std::string(40, '8'));
    EXPECT_EQ(panel.at(0, 0), 0xDEADBEEFu);
    // Cells are 6 columns wide from column 2, so the 32nd starts at 2 + 31 * 6 = 188; the top row
    // of an 8 is lit from its second column.
    EXPECT_EQ(panel.at(2 + 31 * 6 + 1, 0), kOverlayText);
    // A 33rd cell would start here, at 2 + 32 * 6.
    EXPECT_EQ(panel.at(194, 0), 0xDEADBEEFu);
    EXPECT_EQ(panel.at(0, 1), 0xDEADBEEFu);
}

}  // namespace
