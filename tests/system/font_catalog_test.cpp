// The font catalog: which faces of the player's and the system's folders are
// listed, under which text.font value, in which order; folder patterns; and
// the background scan.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "font_builder.h"
#include "system/font_catalog.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fonts = kelvane::fonts;
using font_test::FontRecipe;
using font_test::latin_font;

// Hiragana, katakana, Japanese punctuation and kanji. A face holding these on top of its Latin
// letters is listed as Japanese in the tests below, while a face from latin_font alone is not.
constexpr uint32_t kJapaneseProbe[] = {0x3042, 0x3044, 0x3046, 0x30A2, 0x30A4, 0x30A6, 0x30FC, 0x3001, 0x3002,
                                       0x3010, 0x3011, 0x88C5, 0x5099, 0x5263, 0x7ADC, 0x9F8D, 0x7D20, 0x6750};

FontRecipe japanese_font(const std::u16string& name) {
    FontRecipe recipe = latin_font(name);
    for (const uint32_t code : kJapaneseProbe) {
        recipe.glyphs[code] = {50, -100, 950, 800, 1000};
    }
    return recipe;
}

class FontCatalog : public testing::Test {
protected:
    // The file may name a subfolder, as in "upper/FONT.TTF". The default target is the system
    // folder; passing true puts the font in the user's, where other listing rules apply.
    void add(const std::string& file, const FontRecipe& recipe, bool user = false) {
        font_test::write_file((user ? user_dir : system_dir) / file, font_test::build_font(recipe));
    }

    std::vector<fonts::FontChoice> scan() {
        // The flag stays false, so the scan runs to its end. AStoppedScanEndsAtOnce covers the
        // other case.
        const std::atomic<bool> stop{false};
        return fonts::scan_fonts(user_dir.string(), {system_dir}, stop);
    }

    std::vector<std::string> names() {
        std::vector<std::string> list;
        for (const fonts::FontChoice& choice : scan()) {
            list.push_back(choice.name);
        }
        return list;
    }

    // Members are initialised in the order of their declaration, so the folder must stay above the
    // two paths built from it.
    test_support::TempFolder folder{"vesk-font-catalog"};
    std::filesystem::path user_dir = folder / "user";
    std::filesystem::path system_dir = folder / "system";
};

TEST_F(FontCatalog, EachFaceOfACollectionHasItsValue) {
    const std::filesystem::path path = system_dir / "set.ttc";
    font_test::write_file(path, font_test::build_collection(
                                    {latin_font(u"Set A"), latin_font(u"Set B"), latin_font(u"Set C")}));
    const std::vector<fonts::FontChoice> list = scan();
    ASSERT_EQ(list.size(), 3u);
    const std::string text = path.string();
    // Face 0 is written as the bare path and later faces add # and their zero-based index, the
    // form parse_value splits again.
    const std::string values[] = {text, text + "#1", text + "#2"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].value, values[i]);
        EXPECT_EQ(list[i].path, text);
        EXPECT_EQ(list[i].face_index, i);
        EXPECT_FALSE(list[i].user_font);
        EXPECT_FALSE(list[i].japanese);
    }
}

// Ten files are written and two faces remain: one from a subfolder with an upper-case extension,
// and one from the user's folder. The same italic name is dropped from the system folder but kept
// from the user's.
TEST_F(FontCatalog, ListsOnlyFacesThatDrawTheGamesLatinText) {
    FontRecipe symbols = latin_font(u"Symbols");
    // One missing basic letter is enough to keep a face off the list.
    symbols.glyphs.erase('a');
    add("symbols.ttf", symbols);
    add("italic.ttf", latin_font(u"Arial Italic"));
    add("oblique.ttf", latin_font(u"Sans Oblique"));
    add("hidden.ttf", latin_font(u".Hidden"));
    add("last.ttf", latin_font(u"LastResort"));
    add("upper/FONT.TTF", latin_font(u"Upper"));
    // Only the last extension counts, so a sound font ending in .bak is passed over.
    add("font.ttf.bak", latin_font(u"Backup"));
    add("Arial Italic.ttf", latin_font(u"Arial Italic"), true);
    // The user's folder excuses the italic name but not a face that lacks the Latin glyphs.
    add("empty.ttf", {}, true);
    font_test::write_file(system_dir / "broken.otf", font_test::Bytes(300, 7));
    EXPECT_EQ(names(), (std::vector<std::string>{"Arial Italic", "Upper"}));
}

// Seven files give six entries, because the user's Beta displaces the system's. User fonts come
// first, Japanese faces lead within each group, and names decide the rest, which is why Zen stands
// before Beta. Names are compared with their case: Alpha and alpha are two fonts, and capitals
// sort first.
TEST_F(FontCatalog, TheFirstFaceOfANameWinsAndTheListIsSorted) {
    add("b.ttf", latin_font(u"Beta"));
    add("a.ttf", latin_font(u"Alpha"));
    add("ab.ttf", latin_font(u"Alphabet"));
    add("z.ttf", latin_font(u"alpha"));
    add("kana.ttf", japanese_font(u"Kana"));
    add("mine.ttf", latin_font(u"Beta"), true);
    add("mine_kana.ttf", japanese_font(u"Zen"), true);
    const std::vector<fonts::FontChoice> list = scan();
    std::vector<std::string> order;
    for (const fonts::FontChoice& choice : list) {
        order.push_back(choice.name + (choice.user_font ? " user" : "") + (choice.japanese ? " ja" : ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Zen user ja", "Beta user", "Kana ja", "Alpha", "Alphabet",
                                               "alpha"}));
    // The order alone cannot tell which Beta survived; the path proves it is the user's file.
    EXPECT_EQ(list[1].path, (user_dir / "mine.ttf").string());
}

TEST_F(FontCatalog, FindsNothingWhenNothingQualifies) {
    add("symbols.ttf", FontRecipe{});
    EXPECT_TRUE(scan().empty());
    const std::atomic<bool> stop{false};
    // A folder that was never created, a plain file in place of a folder and a default path are
    // each passed over without an exception ending the test.
    EXPECT_TRUE(fonts::scan_fonts("", {folder / "none", folder / "system" / "symbols.ttf", {}}, stop).empty());
}

TEST_F(FontCatalog, AStoppedScanEndsAtOnce) {
    add("a.ttf", latin_font(u"Alpha"));
    // The flag is set before the call, and the folder holds a font that would otherwise be listed,
    // so the empty result comes from the flag.
    const std::atomic<bool> stop{true};
    EXPECT_TRUE(fonts::scan_fonts(user_dir.string(), {system_dir}, stop).empty());
}

TEST(FontFolderPattern, ExpandsHomeAndVariables) {
    test_support::ScopedEnv env;
    env.set("HOME", "/home/player")
        .set("VESK_TEST_WINDIR", "C:\\Windows")
        .set("VESK_TEST_NESTED", "%VESK_TEST_WINDIR%/x")
        .set("VESK_TEST_SELF", "%VESK_TEST_SELF%")
        .set("VESK_TEST_UNSET", std::nullopt);
    struct Case {
        const char* pattern;
        std::optional<std::string> folder;
    };
    // Values are expanded again: %VESK_TEST_NESTED%/Fonts becomes %VESK_TEST_WINDIR%/x/Fonts and
    // then C:\Windows/x/Fonts. An unset variable or a percent sign without its partner gives no
    // folder at all, not a path with the text left in.
    const Case cases[] = {
        {"~/.local/share/fonts", "/home/player/.local/share/fonts"},
        {"/usr/share/fonts", "/usr/share/fonts"},
        {"%VESK_TEST_WINDIR%/Fonts", "C:\\Windows/Fonts"},
        {"%VESK_TEST_NESTED%/Fonts", "C:\\Windows/x/Fonts"},
        {"%VESK_TEST_UNSET%/Fonts", std::nullopt},
        {"%VESK_TEST_WINDIR/Fonts", std::nullopt},
        {"/fonts%", std::nullopt},
        // Expands to itself for ever: given up after a bounded number of steps.
        {"%VESK_TEST_SELF%", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::filesystem::path> folder = fonts::expand_folder_pattern(c.pattern);
        EXPECT_EQ(folder.has_value(), c.folder.has_value()) << c.pattern;
        // A mismatch was reported above; this guard keeps the comparison from reading an empty
        // optional.
        if (folder && c.folder) {
            EXPECT_EQ(folder->string(), *c.folder) << c.pattern;
        }
    }
    // HOME is removed only now because the first case of the table needs it.
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(fonts::expand_folder_pattern("~/.fonts").has_value());
}

TEST(FontCatalogScan, PublishesTheInstalledFontsOnce) {
    fonts::start_catalog();
    // A second start must do no harm, whether the first scan is still running or has already
    // finished.
    fonts::start_catalog();
    bool done = false;
    std::vector<fonts::FontChoice> list;
    // The deadline turns a scan that never finishes into a failed test, not a hanging one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
        list = fonts::catalog(done);
        if (!done) {
            // Until done is set the caller gets an empty list, never a partial one.
            EXPECT_TRUE(list.empty());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(done);
    bool dejavu = false;
    for (const fonts::FontChoice& choice : list) {
        dejavu = dejavu || choice.name == "DejaVu Sans";
        EXPECT_FALSE(choice.user_font);
        EXPECT_EQ(choice.name.find("Oblique"), std::string::npos);
    }
    // The test needs DejaVu Sans installed in a folder the catalog scans.
    EXPECT_TRUE(dejavu);
}

}  // namespace
