// The host font engine: the chosen font and the fallback, fitting glyphs
// into the 20-pixel cell, synthetic bold, sub-pixel rendering, the reports of
// missing glyphs, reloads and the bounded caches.
#include <algorithm>

#include "font_test_support.h"
#include "tests/common/fifo.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fonts = kelvane::fonts;
using font_test::EngineTest;
using font_test::kDejaVuSans;
using font_test::kJapaneseGothic;

// Adds nothing to EngineTest; it only gives the suite its name. The use helper takes the fallback
// candidates first, then the chosen font, and hands back the engine's report as text.
class FontEngine : public EngineTest {};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(FontEngine, TheFallbackServesAloneWithoutAChosenFont) {
    const std::string line = use({kDejaVuSans}, std::nullopt);
    EXPECT_TRUE(line.starts_with(std::string("Fonts: game text from DejaVu Sans (") + kDejaVuSans + "), "))
        << line;
    EXPECT_NE(line.find(" px em, baseline "), std::string::npos) << line;
    // With a single font there is nothing to fall back on, so the report must not name a second
    // one.
    EXPECT_EQ(line.find("missing glyphs"), std::string::npos) << line;
    EXPECT_TRUE(fonts::ready());
    EXPECT_EQ(fonts::active_name(), "DejaVu Sans");
    EXPECT_EQ(fonts::fallback_name(), "DejaVu Sans");
    EXPECT_EQ(fonts::problem(), "");
}

TEST_F(FontEngine, AChosenFontEqualToTheFallbackIsDropped) {
    // The same text and face: one font.
    std::string line = use({kDejaVuSans}, std::string(kDejaVuSans));
    EXPECT_EQ(line.find("missing glyphs"), std::string::npos) << line;
    // The same file written another way opens twice.
    const std::string other = "/usr/share/fonts/truetype/dejavu/./DejaVuSans.ttf";
    line = use({kDejaVuSans}, other);
    // The report keeps the path as it was given, with its "./". The chosen font and the fallback
    // are compared by that text, not by the file it leads to.
    EXPECT_NE(line.find("(" + other + ")"), std::string::npos) << line;
    EXPECT_NE(line.find("; missing glyphs from DejaVu Sans\n"), std::string::npos) << line;
}

TEST_F(FontEngine, AChosenFontThatCannotOpenLeavesTheDefault) {
    const std::string line = use({kDejaVuSans}, std::string("/nonexistent/font.ttf"));
    EXPECT_NE(line.find("[font] cannot open /nonexistent/font.ttf; using the default font\n"), std::string::npos)
        << line;
    // The stored problem is the bare message; the [font] tag and the note about the default font
    // belong to the printed line only.
    EXPECT_EQ(fonts::problem(), "cannot open /nonexistent/font.ttf");
    EXPECT_EQ(fonts::active_name(), "DejaVu Sans");
    EXPECT_TRUE(fonts::metrics('A').found);
}

// A FIFO named as the font (VESK_FONT, text.font) would hold the start until
// something wrote to it: it is refused like a font that does not open.
TEST_F(FontEngine, AChosenFontThatIsAFifoIsRefusedAtOnce) {
    test_support::TempFolder folder("vesk-font");
    const test_support::Fifo fifo(folder / "font.ttf");
    std::string line;
    // The whole engine start runs inside the callback, because a blocking open would happen there.
    // The line is captured by reference so its text can be checked afterwards.
    EXPECT_TRUE(fifo.returns_promptly([&] { line = use({kDejaVuSans}, fifo.path().string()); }));
    EXPECT_NE(line.find("[font] cannot open " + fifo.path().string() + "; using the default font\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(fonts::active_name(), "DejaVu Sans");
}

TEST_F(FontEngine, MissingGlyphsComeFromTheFallbackInTheSameCell) {
    // The roles are swapped here: DejaVu Sans is the chosen font and the Japanese font the
    // fallback. The two Latin letters come from the first, the kana and the kanji from the second.
    use({kJapaneseGothic}, std::string(kDejaVuSans));
    EXPECT_EQ(fonts::active_name(), "DejaVu Sans");
    EXPECT_NE(fonts::fallback_name(), "DejaVu Sans");
    for (const uint32_t code : {uint32_t{'A'}, uint32_t{'g'}, uint32_t{0x3042}, uint32_t{0x9F8D}}) {
        const fonts::GlyphMetrics m = fonts::metrics(code);
        EXPECT_TRUE(m.found) << code;
        EXPECT_GT(m.width, 0) << code;
        // Both fonts must respect the same cell: ink stays within columns 1 to 18 of 20, reaches
        // at most 16 rows above the baseline and at most 4 below. A glyph with top 12 and height
        // 15 ends at -3 and fits.
        EXPECT_GE(m.left, 1) << code;
        EXPECT_LE(m.left + m.width, 19) << code;
        EXPECT_LE(m.height, 20) << code;
        EXPECT_LE(m.top, 16) << code;
        EXPECT_GE(m.top - m.height, -4) << code;
    }
}

// Renders the same letter with a bold strength of 0 and of 2, then rebuilds the bold picture from
// the thin one. Each bold pixel must be the strongest of the thin pixel in its column and the two
// to its left.
TEST_F(FontEngine, BoldAddsColumnsToTheRight) {
    use({kDejaVuSans}, std::nullopt, 0);
    const fonts::GlyphMetrics plain = fonts::metrics('H');
    const fonts::GlyphBitmap thin = fonts::render('H', 0.0f, 0.0f);
    use({kDejaVuSans}, std::nullopt, 2);
    const fonts::GlyphMetrics bold = fonts::metrics('H');
    const fonts::GlyphBitmap thick = fonts::render('H', 0.0f, 0.0f);

    // Ink may span 18 columns, so a plain glyph of up to 16 leaves room for two more. A wider one
    // might have to be reduced, and the sizes below would no longer match.
    ASSERT_LE(plain.width, 16);
    EXPECT_EQ(bold.width, plain.width + 2);
    EXPECT_EQ(bold.height, plain.height);
    // These stop the test on failure, since the loops index both pixel arrays by these sizes.
    ASSERT_EQ(thick.width, thin.width + 2);
    ASSERT_EQ(thick.height, thin.height);
    EXPECT_EQ(thick.offset_x, thin.offset_x);
    for (int32_t r = 0; r < thin.height; ++r) {
        for (int32_t c = 0; c < thick.width; ++c) {
            uint8_t expected = 0;
            // The limits keep k inside the thin row. A row of 0, 200, 90 becomes 0, 200, 200, 200,
            // 90: column 3 looks at columns 1 and 2, column 4 only at column 2.
            for (int32_t k = std::max(c - 2, 0); k <= std::min(c, thin.width - 1); ++k) {
                expected = std::max(expected, thin.pixels[r * thin.width + k]);
            }
            ASSERT_EQ(thick.pixels[r * thick.width + c], expected) << r << "," << c;
        }
    }
}

TEST_F(FontEngine, ASpaceHasAnAdvanceAndNoInk) {
    const fonts::GlyphMetrics space = fonts::metrics(' ');
    // An empty bitmap does not mean a missing glyph. A space is found and moves the pen, while a
    // missing code point has found false and no advance.
    EXPECT_TRUE(space.found);
    EXPECT_EQ(space.width, 0);
    EXPECT_EQ(space.height, 0);
    EXPECT_EQ(space.left, 0);
    EXPECT_EQ(space.top, 0);
    EXPECT_GT(space.advance, 2.0f);
    EXPECT_TRUE(fonts::render(' ', 0.0f, 0.0f).pixels.empty());
}

TEST_F(FontEngine, SubPixelPositionsAreLimited) {
    struct Case {
        float x;
        float same_as;
    };
    // Positions are clamped, not wrapped. Wrapping would turn 1.5 into 0.5 and -0.25 into 0.75,
    // and neither would match the picture it is compared with.
    const Case cases[] = {{1.5f, 0.999f}, {-0.25f, 0.0f}, {0.5f, 0.5f}};
    for (const Case& c : cases) {
        const fonts::GlyphBitmap a = fonts::render('W', c.x, 0.0f);
        const fonts::GlyphBitmap b = fonts::render('W', c.same_as, 0.0f);
        EXPECT_EQ(a.pixels, b.pixels) << c.x;
        EXPECT_EQ(a.offset_x, b.offset_x) << c.x;
    }
    // Half a pixel to the right is another picture of the same glyph.
    EXPECT_NE(fonts::render('W', 0.5f, 0.0f).pixels, fonts::render('W', 0.0f, 0.0f).pixels);
}

TEST_F(FontEngine, AMissingCodePointIsReportedOncePerProcess) {
    const test_support::Captured out(std::cout);
    for (int i = 0; i < 2; ++i) {
        const fonts::GlyphMetrics m = fonts::metrics(0x10FFFD);
        EXPECT_FALSE(m.found);
        EXPECT_EQ(m.advance, 0.0f);
        EXPECT_TRUE(fonts::render(0x10FFFD, 0.0f, 0.0f).pixels.empty());
        // The reload empties the glyph cache, so the second round has to look the code point up
        // again. The single report therefore shows that the list of reported code points outlives
        // a reload.
        fonts::reload();
    }
    EXPECT_EQ(count_of(out.str(), "[font] no font has U+10fffd; it is left blank\n"), 1u) << out.str();
}

// The hook is a lambda without captures, so its counter has to live outside the test body.
int g_hook_calls = 0;

TEST_F(FontEngine, AReloadAdvancesTheGenerationAndRunsTheHook) {
    // Needed when the test is repeated within one process, because the counter keeps its value.
    g_hook_calls = 0;
    fonts::set_reload_hook([] { ++g_hook_calls; });
    const uint64_t before = fonts::generation();
    // Puts a glyph into the cache; otherwise the count of 0 at the end would prove nothing.
    fonts::metrics('A');
    fonts::reload();
    // Removed before the checks, so that reloads in later tests do not run it.
    fonts::set_reload_hook(nullptr);
    EXPECT_EQ(fonts::generation(), before + 1);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(fonts::cache_sizes_for_tests().glyphs, 0u);
}

TEST_F(FontEngine, WithoutAnyFontTheTextStaysBlank) {
    const std::string line = use({}, std::nullopt);
    EXPECT_EQ(line,
              "[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set "
              "VESK_FONT=<path to a .ttf, .otf or .ttc>\n");
    EXPECT_FALSE(fonts::ready());
    EXPECT_EQ(fonts::active_name(), "");
    EXPECT_EQ(fonts::fallback_name(), "");
    // Without a font the engine can still be asked for glyphs and answers that it has none.
    EXPECT_FALSE(fonts::metrics('A').found);
}

TEST_F(FontEngine, GlyphsTallerThanTheCellAreReduced) {
    test_support::TempFolder folder("vesk-font-engine");
    font_test::FontRecipe recipe = font_test::latin_font(u"Tall");
    // From -1500 to 2500 the box is 4000 units high but only 500 wide, so its height forces the
    // reduction.
    recipe.glyphs['|'] = {50, -1500, 550, 2500, 600};
    font_test::write_file(folder / "tall.ttf", font_test::build_font(recipe));
    use({(folder / "tall.ttf").string()}, std::nullopt, 0);
    const fonts::GlyphMetrics normal = fonts::metrics('A');
    const fonts::GlyphMetrics tall = fonts::metrics('|');
    EXPECT_LE(tall.height, 20);
    // The lower bound catches a glyph shrunk more than the cell requires.
    EXPECT_GE(tall.height, 18);
    // Width and advance shrink along with the height, so the glyph is scaled as a whole and not
    // squashed.
    EXPECT_LT(tall.width, normal.width);
    EXPECT_LT(tall.advance, normal.advance);
    EXPECT_GE(tall.top - tall.height, -4);
}

TEST_F(FontEngine, CffAndTrueTypeOutlinesMeasureAndDrawAlike) {
    test_support::TempFolder folder("vesk-font-engine");
    font_test::FontRecipe recipe = font_test::latin_font(u"Boxes");
    font_test::write_file(folder / "boxes.ttf", font_test::build_font(recipe));
    // Only the outline format changes between the two files, so a difference in size must come
    // from how the outlines are read.
    recipe.cff = true;
    font_test::write_file(folder / "boxes.otf", font_test::build_font(recipe));
    std::vector<fonts::GlyphMetrics> measured;
    std::vector<fonts::GlyphBitmap> drawn;
    for (const char* file : {"boxes.ttf", "boxes.otf"}) {
        use({(folder / file).string()}, std::nullopt);
        measured.push_back(fonts::metrics('A'));
        drawn.push_back(fonts::render('A', 0.25f, 0.5f));
    }
    // Two blank glyphs would also agree in every size, so one real width is required first. Sizes
    // are compared across the formats, pixel values are not.
    EXPECT_GT(measured[0].width, 0);
    EXPECT_EQ(measured[1].width, measured[0].width);
    EXPECT_EQ(measured[1].height, measured[0].height);
    EXPECT_EQ(measured[1].top, measured[0].top);
    EXPECT_EQ(drawn[1].width, drawn[0].width);
    EXPECT_EQ(drawn[1].height, drawn[0].height);
    EXPECT_FALSE(drawn[1].pixels.empty());
}

TEST_F(FontEngine, CompositeGlyphsThatCannotBeDrawnSafelyAreMissing) {
    test_support::TempFolder folder("vesk-font-engine");
    font_test::FontRecipe recipe = font_test::latin_font(u"Parts");
    // Composite records refer to their parts by glyph index, not by code point.
    const uint16_t a = font_test::glyph_index(recipe, 'A');
    // The control case: a plain reference to A, shifted by 100 units, must still be drawn.
    // Refusing every composite would fail here.
    recipe.records['B'] = font_test::composite_record(a, 100, 0);
    // Itself as its own part, without end.
    recipe.records['C'] = font_test::composite_record(font_test::glyph_index(recipe, 'C'), 0, 0);
    // Moved past the 16-bit coordinates outlines are kept in.
    recipe.records['D'] = font_test::composite_record(a, 32000, 0);
    font_test::write_file(folder / "parts.ttf", font_test::build_font(recipe));
    use({(folder / "parts.ttf").string()}, std::nullopt);
    const test_support::Captured out(std::cout);
    EXPECT_TRUE(fonts::metrics('B').found);
    EXPECT_FALSE(fonts::render('B', 0.0f, 0.0f).pixels.empty());
    // A refused glyph is treated like an absent one: not found, and blank when drawn.
    EXPECT_FALSE(fonts::metrics('C').found);
    EXPECT_FALSE(fonts::metrics('D').found);
    EXPECT_TRUE(fonts::render('C', 0.0f, 0.0f).pixels.empty());
}

TEST_F(FontEngine, CffGlyphsThatWouldRunWithoutEndAreMissing) {
    test_support::TempFolder folder("vesk-font-engine");
    font_test::FontRecipe recipe = font_test::latin_font(u"Calls");
    recipe.cff = true;
    // Each global subroutine calls the next one 400 times, nine deep: far
    // more work than any glyph, though every call is legal. The bias of a
    // small subroutine INDEX is 107.
    for (int level = 0; level < 9; ++level) {
        font_test::Bytes body;
        for (int i = 0; i < 400; ++i) {
            // The interpreter adds the bias of 107 to the number on the stack. Level 0 pushes -106
            // and so calls subroutine 1, and level 8 pushes 2 - 100 = -98 and calls subroutine 9.
            // Followed to the end, that is 400 to the ninth power calls.
            font_test::detail::put_number(body, level + 1 - 107);
            body.push_back(0x1D);  // callgsubr
        }
        body.push_back(0x0B);  // return
        recipe.global_subrs.push_back(body);
    }
    // Subroutine 9 returns at once. Without it the calls of level 8 would have no target, and the
    // glyph could fail for that reason instead.
    recipe.global_subrs.push_back({0x0B});
    font_test::Bytes calls;
    // -107 plus the bias is 0, the outermost of the nested subroutines.
    font_test::detail::put_number(calls, -107);
    calls.push_back(0x1D);
    calls.push_back(0x0E);  // endchar
    recipe.charstrings['Q'] = calls;
    font_test::write_file(folder / "calls.otf", font_test::build_font(recipe));
    use({(folder / "calls.otf").string()}, std::nullopt);
    const test_support::Captured out(std::cout);
    EXPECT_FALSE(fonts::metrics('Q').found);
    // Only the runaway glyph is lost; another letter of the same font still works.
    EXPECT_TRUE(fonts::metrics('R').found);
}

TEST_F(FontEngine, TheCachesAndTheReportsAreBounded) {
    {
        const test_support::Captured out(std::cout);
        // Each code point is new, so the loop passes both the cache limit and the limit on
        // reports.
        for (uint32_t i = 0; i < fonts::kMaxCachedGlyphs + 10; ++i) {
            fonts::metrics(0x200000 + i);  // beyond Unicode: in no font
        }
        EXPECT_LE(count_of(out.str(), "[font] no font has U+"), fonts::kMaxReportedMissing);
        // After the individual reports stop, one closing line stands for all the rest, however
        // many follow.
        EXPECT_EQ(count_of(out.str(), "[font] more code points have no font"), 1u);
    }
    EXPECT_LE(fonts::cache_sizes_for_tests().glyphs, fonts::kMaxCachedGlyphs);
    for (uint32_t i = 0; i < fonts::kMaxCachedBitmaps + 10; ++i) {
        // Gives a different request for each i: the letter changes fastest, then x in 64ths, then
        // y once per 26 * 64 = 1664 steps. For i = 1700 that is 'k' at x 1/64 and y 1/64.
        fonts::render('a' + i % 26, static_cast<float>(i / 26 % 64) / 64.0f, static_cast<float>(i / 1664) / 64.0f);
    }
    EXPECT_LE(fonts::cache_sizes_for_tests().bitmaps, fonts::kMaxCachedBitmaps);
    // Caches that have reached their limit must still serve further glyphs.
    EXPECT_TRUE(fonts::metrics('A').found);
    EXPECT_FALSE(fonts::render('A', 0.0f, 0.0f).pixels.empty());
}

}  // namespace
