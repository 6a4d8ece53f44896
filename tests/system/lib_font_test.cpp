// sceLibFont: a kit guest program opens the font and draws glyphs of a DejaVu
// face into buffers of every pixel format; direct calls cover the answers
// without a font, null records and the game's glyph cache.
#include <array>
#include <cstring>
#include <functional>

#include "config/game_profile.h"
#include "font_test_support.h"
#include "kernel/module_registrations.h"
#include "system/lib_font.h"
#include "tests/kernel/handler_test_support.h"

namespace {

namespace fonts = kelvane::fonts;
using font_test::kDejaVuSans;

// The drawing tests use 32 x 24 buffers: 768 bytes at one byte per pixel, 384 at two pixels per
// byte. The width is even, so a row of nibbles fills whole bytes.
constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 24;
// Guest addresses for the records that the direct calls fill. They lie 0x400 and 0xC00 bytes
// apart, more than any record read here, so a store to one does not reach the next.
constexpr uint32_t kRecord = 0x09F00000;
constexpr uint32_t kError = 0x09F00400;
constexpr uint32_t kCache = 0x09F01000;

using Picture = std::array<std::array<uint8_t, kWidth>, kHeight>;

// A rectangle that includes its left and top edges and excludes x + width and y + height. The
// default reaches so far that only the buffer's own edges limit the drawing.
struct Clip {
    int64_t x = 0, y = 0, width = 0x7FFFFFFF, height = 0x7FFFFFFF;
};

// The coverage a glyph drawn at whole pixel (px, py) leaves in an empty
// 32 x 24 buffer, by the drawing rules: inside the buffer and the clip only.
Picture expected_picture(const fonts::GlyphBitmap& glyph, int64_t px, int64_t py, Clip clip = {}) {
    // Starts at zero everywhere, so a pixel that the bounds reject stays 0, like a guest buffer
    // that was empty before the draw.
    Picture picture{};
    for (int32_t i = 0; i < glyph.height; ++i) {
        for (int32_t j = 0; j < glyph.width; ++j) {
            const int64_t x = px + glyph.offset_x + j;
            const int64_t y = py + glyph.offset_y + i;
            // The clip test subtracts the clip's origin instead of adding its size. With 64-bit
            // signed values a glyph placed left of or above the buffer gives a plain negative
            // coordinate, which the first two tests reject before the array is indexed.
            if (x >= 0 && y >= 0 && x < kWidth && y < kHeight && x >= clip.x && x - clip.x < clip.width &&
                y >= clip.y && y - clip.y < clip.height) {
                picture[y][x] = std::max(picture[y][x], glyph.pixels[i * glyph.width + j]);
            }
        }
    }
    return picture;
}

// Joins two fixtures: the handler test gives guest memory, registers and bound functions, and
// fonts_ gives a freshly loaded engine. The font library keeps state of its own between tests, so
// it is reset on the way in and on the way out.
class LibFont : public kernel_test::HandlerTest {
protected:
    void SetUp() override {
        // DejaVu Sans as the only candidate and no chosen font: the measured numbers in these
        // tests hold for that face at weight 1.
        fonts_.use({kDejaVuSans}, std::nullopt);
        kelvane::reset_font_library_for_tests();
        HandlerTest::SetUp();
    }

    void TearDown() override {
        // Tests point glyph_cache at a FontPatch on their own stack, which is gone by now. The
        // pointer is cleared before the other steps, so nothing later can follow it.
        kelvane::mutable_game_for_tests().glyph_cache = nullptr;
        kelvane::reset_font_library_for_tests();
        HandlerTest::TearDown();
    }

    void register_groups(kelvane::HleRegistrar& groups) override { kelvane::register_font(groups); }

    uint32_t font_call(const std::string& name, std::vector<uint32_t> args, int ret = 1) {
        return call_in("sceLibFont", kernel_test::nid_of("sceLibFont", name), name, std::move(args), ret);
    }

    // Reduces a guest buffer to one coverage value per pixel. Rows must be packed without padding,
    // and `value` gets the first byte of each pixel: at 3 bytes per pixel, (5, 2) starts at byte
    // (2 * 32 + 5) * 3 = 207.
    Picture picture_at(const std::string& symbol, uint32_t bytes_per_pixel, const std::function<uint8_t(const uint8_t*)>& value) {
        const std::vector<uint8_t> raw = bytes(symbols.address(symbol), kWidth * kHeight * bytes_per_pixel);
        Picture picture{};
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                picture[y][x] = value(raw.data() + (y * kWidth + x) * bytes_per_pixel);
            }
        }
        return picture;
    }

    // Reads consecutive 32-bit words as signed numbers, because some metrics, such as the -320
    // below the baseline, are negative.
    std::vector<int32_t> record_words(uint32_t address, uint32_t count) {
        std::vector<int32_t> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(static_cast<int32_t>(r().memory.load32(address + 4 * i)));
        }
        return values;
    }

    // Outlives TearDown; its destructor then puts the process-wide engine, settings and VESK_FONT
    // back for the next test.
    font_test::EngineSetup fonts_;
};

TEST_F(LibFont, AGuestProgramDrawsDejaVuGlyphs) {
    run_program("font_glyphs");
    // The first and third values are the handles that sceFontNewLib and sceFontOpen answer in the
    // direct calls further down.
    EXPECT_EQ(words("handles", 4), (std::vector<uint32_t>{0xF0F000, 0, 0xF0F100, 0}));
    EXPECT_EQ(words("results", 6), (std::vector<uint32_t>(6, 0)));

    const uint32_t info = symbols.address("font_info");
    // Ten metrics in 26.6 fixed point, 64 to the pixel: 1280 is 20 pixels, 960 is 15 and -320 is
    // -5. The same ten follow as floats from byte 40, compared bit for bit.
    EXPECT_EQ(record_words(info, 10), (std::vector<int32_t>{1280, 1280, 960, -320, 0, 960, 640, 960, 1280, 1280}));
    const float floats[10] = {20.0f, 20.0f, 15.0f, -5.0f, 0.0f, 15.0f, 10.0f, 15.0f, 20.0f, 20.0f};
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(r().memory.load32(info + 40 + 4 * i), std::bit_cast<uint32_t>(floats[i])) << i;
    }
    // Two 16-bit maxima of 20 pixels and two words complete the 92 bytes that the call fills.
    EXPECT_EQ(r().memory.load16(info + 80), 20);
    EXPECT_EQ(r().memory.load16(info + 82), 20);
    EXPECT_EQ(r().memory.load32(info + 84), 65536u);
    EXPECT_EQ(r().memory.load32(info + 88), 0u);
    // The style block behind the record is left alone.
    EXPECT_EQ(r().memory.load32(info + 92), 0u);

    // DejaVu Sans 'A' fitted to the cell with one bold column: 13 x 13 pixels
    // of ink from column 1, all above the baseline, and an advance widened to
    // the ink's right edge (14 pixels, 896 in 26.6).
    const uint32_t character = symbols.address("char_info");
    // The first four words are whole pixels, the other ten 26.6. The advance comes from the ink:
    // (1 + 13) * 64 = 896.
    EXPECT_EQ(record_words(character, 14), (std::vector<int32_t>{13, 13, 1, 13, 13 * 64, 13 * 64, 960, -320, 64,
                                                                 13 * 64, 0, 13 * 64, 896, 1280}));
    EXPECT_EQ(r().memory.load32(character + 56), 0u);

    // The reference comes from the same engine that the guest calls use, so the picture
    // comparisons check placement, clipping and pixel packing. The fixed coverages at the end of
    // the test pin the shape itself.
    const fonts::GlyphBitmap glyph = fonts::render('A', 0.0f, 0.0f);
    const Picture gray = expected_picture(glyph, 2, 1);
    EXPECT_EQ(picture_at("gray8", 1, [](const uint8_t* p) { return p[0]; }), gray);

    // Odd columns: the high nibble in format 0, the low nibble in format 1.
    Picture nibbles{};
    // Drawn one column further right than the gray picture, so the glyph starts on an odd column,
    // in the middle of a byte.
    const Picture shifted = expected_picture(glyph, 3, 1);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            // A nibble keeps the upper four bits of the coverage: 218 (0xDA) becomes 13 (0xD).
            nibbles[y][x] = shifted[y][x] >> 4;
        }
    }
    const std::vector<uint8_t> low = bytes(symbols.address("nibbles_low"), kWidth * kHeight / 2);
    const std::vector<uint8_t> high = bytes(symbols.address("nibbles_high"), kWidth * kHeight / 2);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; x += 2) {
            // Two pixels share a byte and a row takes 16 bytes: the pair at (10, 10) lies in byte
            // 10 * 16 + 5 = 165. With nibbles 0xD and 0xE the byte is 0xED in the first buffer and
            // 0xDE in the second.
            const size_t at = y * kWidth / 2 + x / 2;
            EXPECT_EQ(low[at], nibbles[y][x] | nibbles[y][x + 1] << 4) << x << "," << y;
            EXPECT_EQ(high[at], nibbles[y][x] << 4 | nibbles[y][x + 1]) << x << "," << y;
        }
    }

    // The three channels must agree. A pixel where they differ is read as 0xEE, so it stands out
    // in the comparison with the gray picture.
    EXPECT_EQ(picture_at("rgb", 3, [](const uint8_t* p) { return p[0] == p[1] && p[1] == p[2] ? p[0] : 0xEE; }),
              gray);
    const std::vector<uint8_t> rgba = bytes(symbols.address("rgba"), kWidth * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, rgba.data() + 4 * (y * kWidth + x), 4);
            // The buffer holds 0x12345678 before the draw. Uncovered pixels keep it; covered ones
            // turn white, and their alpha is the larger of the old 0x12 and the coverage. Coverage
            // 218 gives 0xDAFFFFFF, while coverage 5 would give 0x12FFFFFF.
            const uint32_t expected =
                gray[y][x] == 0 ? 0x12345678u : uint32_t{std::max<uint8_t>(gray[y][x], 0x12)} << 24 | 0xFFFFFF;
            EXPECT_EQ(pixel, expected) << x << "," << y;
        }
    }

    // At x = -1 the foot of the left stroke falls on column -1. It must vanish, not appear at the
    // end of the row above.
    EXPECT_EQ(picture_at("left_edge", 1, [](const uint8_t* p) { return p[0]; }), expected_picture(glyph, -1, 1));
    // The clip of 100 x 100 from (6, 5) reaches past the buffer, so its left and top edges cut the
    // glyph while the buffer bounds the right and bottom.
    EXPECT_EQ(picture_at("clipped", 1, [](const uint8_t* p) { return p[0]; }),
              expected_picture(glyph, 2, 1, Clip{6, 5, 100, 100}));
    EXPECT_EQ(picture_at("clipped_empty", 1, [](const uint8_t* p) { return p[0]; }), Picture{});

    // Known pixels of the glyph drawn at (2, 1): the apex, the solid cross
    // bar, the hollow above it and the foot of the left stroke.
    struct Pixel {
        uint32_t x, y;
        uint8_t coverage;
    };
    for (const Pixel p : {Pixel{7, 1, 68}, Pixel{7, 10, 218}, Pixel{10, 10, 234}, Pixel{8, 7, 0},
                          Pixel{2, 13, 173}, Pixel{1, 13, 0}}) {
        EXPECT_EQ(gray[p.y][p.x], p.coverage) << p.x << "," << p.y;
    }
}

TEST_F(LibFont, OpeningWithoutAFontAnswersAnError) {
    // No candidates and no chosen font leave the engine without a face.
    fonts_.use({}, std::nullopt);
    // A value other than both possible answers, so that the stored error is seen to come from the
    // call.
    r().memory.store32(kError, 0xFFFFFFFF);
    EXPECT_EQ(font_call("sceFontOpen", {0xF0F000, 0, 0, kError}), 0u);
    EXPECT_EQ(r().memory.load32(kError), 0x80460005u);

    // No font information; character information with zero metrics and the
    // fixed fields.
    r().memory.store32(kRecord, 0xAAAAAAAA);
    // The call still answers 0, and the marker in the first word shows that the record was not
    // written.
    EXPECT_EQ(font_call("sceFontGetFontInfo", {0, kRecord}), 0u);
    EXPECT_EQ(r().memory.load32(kRecord), 0xAAAAAAAAu);
    EXPECT_EQ(font_call("sceFontGetCharInfo", {0, 'A', kRecord}), 0u);
    EXPECT_EQ(record_words(kRecord, 14), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 960, -320, 0, 0, 0, 0, 0, 1280}));

    // The player picks a font and the fonts reload.
    fonts::set_fallback_candidates_for_tests(std::vector<std::string>{kDejaVuSans});
    const test_support::Captured out(std::cout);
    // New candidates alone change nothing for an engine that has already loaded; the reload makes
    // the next open succeed. Its messages go to the capture.
    fonts::reload();
    EXPECT_EQ(font_call("sceFontOpen", {0xF0F000, 0, 0, kError}), 0xF0F100u);
    EXPECT_EQ(r().memory.load32(kError), 0u);
}

TEST_F(LibFont, NullAndStrayAddressesAreSkipped) {
    EXPECT_EQ(font_call("sceFontNewLib", {0, 0}), 0xF0F000u);
    EXPECT_EQ(font_call("sceFontGetCharInfo", {0, 'A', 0}), 0u);
    EXPECT_EQ(font_call("sceFontGetCharInfo", {0, 'A', 0x01000000}), 0u);
    // A record starting here would run past the end of the 32-bit address space: 0xFFFFFFF0 + 92
    // wraps to 0x4C.
    EXPECT_EQ(font_call("sceFontGetFontInfo", {0, 0xFFFFFFF0}), 0u);
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {0, 'A', 0}), 0u);
    // A request whose buffer lies outside guest memory draws nothing.
    const uint32_t request = kRecord;
    // The fourth word packs the size, width 32 in the low half and height 24 in the high half
    // (0x00180020); the last word is the buffer address.
    const uint32_t words[6] = {2, 0, 0, 32 | 24 << 16, 32, 0x01000000};
    for (uint32_t i = 0; i < 6; ++i) {
        r().memory.store32(request + 4 * i, words[i]);
    }
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {0, 'A', request}), 0u);
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage_Clip", {0, 'A', request, 0, 0, 10, 10}), 0u);
}

TEST_F(LibFont, AReloadWithoutAGlyphCacheOnlyTellsThePlayer) {
    const test_support::Captured out(std::cout);
    // No profile is set here, so glyph_cache is null and the reload has no table to clear.
    fonts::reload();
    EXPECT_NE(out.str().find("[font] the new font applies to text the game draws from now on\n"), std::string::npos);
}

TEST_F(LibFont, TheGamesGlyphCacheIsRedrawnAfterAReload) {
    // rows 2 and a margin of 12: 256 / 32 * 2 * 12 = 192.
    kelvane::FontPatch patch{0x08812340, 16, 4, 5, 8, 0x20, 4, 2, 12};
    kelvane::mutable_game_for_tests().glyph_cache = &patch;
    struct Case {
        uint8_t cell_height;
        bool recognised;
    };
    // One pixel of cell height decides: a 20 x 19 cell does not fit the profile, and the reload
    // must then leave the table alone.
    for (const Case c : {Case{19, false}, Case{20, true}}) {
        kelvane::reset_font_library_for_tests();
        r().memory.store8(kCache + 4, 20);
        r().memory.store8(kCache + 5, c.cell_height);
        r().memory.store16(kCache + 8, 192);
        // Five values for a table of four entries; the fifth guards against a clear that runs too
        // far.
        for (uint32_t i = 0; i < 5; ++i) {
            r().memory.store16(kCache + 0x20 + 2 * i, 0x1234);
        }
        {
            // The inner braces end this capture before the second one in the same pass begins.
            const test_support::Captured out(std::cout);
            fonts::reload();
            EXPECT_NE(out.str().find("[font] the game has not drawn any text yet; nothing to redraw\n"),
                      std::string::npos);
        }
        ctx().gpr[16] = kCache;
        EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {0, 'A', 0}, 0), 0u);
        // Set again, so that the next call finds the cache address whatever the first one left in
        // the register.
        ctx().gpr[16] = kCache;
        // The return address of the profile's call site.
        const ambrel::HleHandler handler =
            registrar->bound_function("sceLibFont", kernel_test::nid_of("sceLibFont", "sceFontGetCharGlyphImage"));
        // The handler is called directly because the test must choose the return address itself;
        // the profile names the call site by it.
        ctx().gpr[kernel_test::kRa] = patch.return_address;
        ctx().gpr[kernel_test::kA0] = 0;
        ctx().gpr[kernel_test::kA1] = 'A';
        ctx().gpr[kernel_test::kA2] = 0;
        handler(r(), ctx());

        const test_support::Captured out(std::cout);
        fonts::reload();
        if (c.recognised) {
            EXPECT_NE(out.str().find("[font] the game redraws its text with the new font\n"), std::string::npos);
        } else {
            EXPECT_NE(out.str().find("[font] the game has not drawn any text yet; nothing to redraw\n"),
                      std::string::npos);
        }
        for (uint32_t i = 0; i < 5; ++i) {
            // 0xFFFF marks an entry as empty, which makes the game draw that glyph again. Only
            // entries 0 to 3 of a recognised cache get it.
            const uint16_t expected = c.recognised && i < 4 ? 0xFFFF : 0x1234;
            EXPECT_EQ(r().memory.load16(kCache + 0x20 + 2 * i), expected) << i;
        }
    }
}

TEST_F(LibFont, AFreshRegistrationForgetsTheGlyphCacheOfAnEarlierSystem) {
    kelvane::FontPatch patch{0x08812340, 16, 4, 5, 8, 0x20, 4, 2, 12};
    kelvane::mutable_game_for_tests().glyph_cache = &patch;
    r().memory.store8(kCache + 4, 20);
    r().memory.store8(kCache + 5, 20);
    r().memory.store16(kCache + 8, 192);
    const ambrel::HleHandler handler =
        registrar->bound_function("sceLibFont", kernel_test::nid_of("sceLibFont", "sceFontGetCharGlyphImage"));
    // The same cell size, table size and return address as the recognised case above, so this call
    // does record the cache.
    ctx().gpr[16] = kCache;
    ctx().gpr[kernel_test::kRa] = patch.return_address;
    ctx().gpr[kernel_test::kA0] = 0;
    ctx().gpr[kernel_test::kA1] = 'A';
    ctx().gpr[kernel_test::kA2] = 0;
    handler(r(), ctx());

    // The profile and the guest memory stay as they were. Only the new registration can make the
    // reload forget the cache, and the table entry written next must survive.
    kelvane::HleRegistrar fresh(r());
    kelvane::register_font(fresh);
    r().memory.store16(kCache + 0x20, 0x1234);
    const test_support::Captured out(std::cout);
    fonts::reload();
    EXPECT_NE(out.str().find("[font] the game has not drawn any text yet; nothing to redraw\n"), std::string::npos);
    EXPECT_EQ(r().memory.load16(kCache + 0x20), 0x1234u);
}

}  // namespace
