// Font files and faces: face counts of fonts and collections, opening faces
// with their error texts, full names from the name table, and the text.font
// value.
#include <gtest/gtest.h>

#include <algorithm>

#include "font_builder.h"
#include "system/font_files.h"
#include "tests/common/temp_folder.h"

namespace {

using font_test::Bytes;
using font_test::FontRecipe;
using kelvane::fonts::face_count;
using kelvane::fonts::open_font_file;

// Writes fonts into a temporary folder and opens them again. Success and failure both come back
// from open as one string, so a table of cases can hold either kind of result.
class FontFiles : public testing::Test {
protected:
    // Returns the full path as text, because the error messages repeat it and the tests compare
    // them exactly.
    std::string write(const std::string& name, const Bytes& bytes) {
        font_test::write_file(folder / name, bytes);
        return (folder / name).string();
    }

    // The face's name, or the error text when it does not open.
    std::string open(const std::string& path, int32_t face = 0) {
        std::string error;
        const auto font = open_font_file(path, face, error);
        // The prefix keeps an error text from passing for the name of a face.
        return font ? font->name : "error: " + error;
    }

    test_support::TempFolder folder{"vesk-font-files"};
};

TEST(FontValue, ParsesPathAndFace) {
    struct Case {
        const char* value;
        const char* path;
        int32_t face;
    };
    // Only digits after the last # count as a face number. "x#1#12" gives path "x#1" and face 12,
    // while "a#b.ttf" and "a.ttc#" have no number there and stay whole with face 0.
    const Case cases[] = {
        {"a.ttc#2", "a.ttc", 2}, {"a#b.ttf", "a#b.ttf", 0}, {"a.ttc#", "a.ttc#", 0}, {"#3", "", 3},
        {"plain.ttf", "plain.ttf", 0}, {"x#1#12", "x#1", 12},
    };
    for (const Case& c : cases) {
        std::string path;
        // Starts at -1, so a value without a number passes only if parse_value itself sets the
        // face to 0.
        int32_t face = -1;
        kelvane::fonts::parse_value(c.value, path, face);
        EXPECT_EQ(path, c.path) << c.value;
        EXPECT_EQ(face, c.face) << c.value;
    }
}

TEST(FontFaces, CountsFontsAndCollections) {
    const FontRecipe face = font_test::latin_font(u"Face");
    Bytes bad_version = font_test::build_collection({face, face});
    // Byte 5 is the low byte of the major version, which follows the four-byte ttcf tag.
    bad_version[5] = 3;
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t count;
    };
    // The answer is at least 1 in each case, even for bytes that are no font. It says how many
    // faces to try, not that they will open.
    const Case cases[] = {
        {"single font", font_test::build_font(face), 1},
        {"OpenType tag", {'O', 'T', 'T', 'O', 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"three faces", font_test::build_collection({face, face, face}), 3},
        {"count 0", font_test::build_collection({face}, 0), 1},
        {"negative count", font_test::build_collection({face}, -5), 1},
        // The header's count, bounded by the offsets the file can hold.
        {"count past the file", font_test::build_collection({}, 1000000), 1},
        {"count past a small file", [] {
             Bytes b = font_test::build_collection({}, 0x7FFFFFFF);
             // The header takes 12 bytes and each face offset 4. The 40 bytes added here hold 10
             // offsets, so the huge count in the header is cut down to 10.
             b.resize(b.size() + 40);
             return b;
         }(), 10},
        {"unknown version", bad_version, 1},
        {"short file", {'t', 't', 'c', 'f'}, 1},
        {"anything else", Bytes(64, 0xAB), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(face_count(c.bytes), c.count) << c.what;
    }
}

TEST_F(FontFiles, OpeningFailsWithItsText) {
    const std::string empty = write("empty.ttf", {});
    const std::string single = write("single.ttf", font_test::build_font(font_test::latin_font(u"Single")));
    const std::string garbage = write("garbage.ttf", Bytes(4096, 0x5A));
    FontRecipe no_em = font_test::latin_font(u"No em");
    no_em.units_per_em = 0;
    const std::string zero_em = write("zero_em.ttf", font_test::build_font(no_em));
    Bytes cut = font_test::build_font(font_test::latin_font(u"Cut"));
    // The table directory stands at the front, so half a file still begins like a font, but tables
    // it lists now lie beyond the end.
    cut.resize(cut.size() / 2);
    const std::string truncated = write("truncated.ttf", cut);
    const std::string missing = (folder / "missing.ttf").string();
    const std::string directory = folder.path().string();
    const std::string unreadable = " is not a TrueType or OpenType font stb_truetype can read";
    struct Case {
        std::string path;
        int32_t face;
        std::string expected;
    };
    // Three kinds of failure have their own text: a path that yields no data, a face number out of
    // range, and data that is no usable font. An empty file belongs to the first kind. The last
    // case opens single.ttf properly, so its two earlier failures come from the face number alone.
    const Case cases[] = {
        {empty, 0, "error: cannot open " + empty},
        {missing, 0, "error: cannot open " + missing},
        {directory, 0, "error: cannot open " + directory},
        {single, 1, "error: " + single + " has no face 1"},
        {single, -1, "error: " + single + " has no face -1"},
        {garbage, 0, "error: " + garbage + unreadable},
        // A font without units per em cannot be scaled to any pixel size.
        {zero_em, 0, "error: " + zero_em + unreadable},
        {truncated, 0, "error: " + truncated + unreadable},
        {single, 0, "Single"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.path, c.face), c.expected) << c.path << "#" << c.face;
    }
}

TEST_F(FontFiles, NamesFaces) {
    FontRecipe mac = font_test::latin_font(u"");
    // The bytes of a Mac name are taken over as they are: 0x8E goes in and 0x8E comes out.
    mac.names = {font_test::mac_name({'C', 'a', 'f', 0x8E})};
    FontRecipe nameless = font_test::latin_font(u"");
    // With no name record the face is called after its file, without the folder.
    nameless.names.clear();
    FontRecipe japanese = font_test::latin_font(u"");
    // 1041 is the Windows language id for Japanese. A Windows name is preferred to a Mac one even
    // when it is not English.
    japanese.names = {font_test::windows_name(u"ゴシック", 1041), font_test::mac_name({'M', 'a', 'c'})};
    FontRecipe both = font_test::latin_font(u"");
    // 1033 is US English, which wins although it is stored second.
    both.names = {font_test::windows_name(u"ゴシック", 1041), font_test::windows_name(u"Gothic", 1033)};
    // U+1F600 as a surrogate pair.
    const FontRecipe emoji = font_test::latin_font(u"Face \xD83D\xDE00");
    struct Case {
        const char* file;
        FontRecipe recipe;
        std::string name;
    };
    // The surrogate pair must be joined before it is encoded: 0x10000 + (0x3D << 10) + 0x200 is
    // 0x1F600, which takes four bytes in UTF-8. Encoding each half separately would give six.
    const Case cases[] = {
        {"mac.ttf", mac, "Caf\x8E"},
        {"meiryo.ttc", nameless, "meiryo.ttc"},
        {"japanese.ttf", japanese, "ゴシック"},
        {"both.ttf", both, "Gothic"},
        {"emoji.ttf", emoji, "Face \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(write(c.file, font_test::build_font(c.recipe))), c.name) << c.file;
    }
}

TEST_F(FontFiles, OpensFacesOfACollection) {
    const std::string path = write("three.ttc", font_test::build_collection({font_test::latin_font(u"One"),
                                                                             font_test::latin_font(u"Two"),
                                                                             font_test::latin_font(u"Three")}));
    EXPECT_EQ(open(path, 0), "One");
    EXPECT_EQ(open(path, 2), "Three");
    // Faces count from zero, so three faces end at index 2.
    EXPECT_EQ(open(path, 3), "error: " + path + " has no face 3");

    std::string error;
    const auto font = open_font_file(path, 1, error);
    ASSERT_NE(font, nullptr) << error;
    EXPECT_EQ(font->path, path);
    EXPECT_EQ(font->face_index, 1);
    // Opening a file does not choose a size: scale and em_px are still 0 and have to be set before
    // the font can be measured or drawn in pixels.
    EXPECT_EQ(font->scale, 0.0f);
    EXPECT_EQ(font->em_px, 0.0f);
}

// The offset of a table, from the directory of a single font.
size_t table_offset(const Bytes& font, const char* tag) {
    const size_t count = font[4] << 8 | font[5];
    for (size_t i = 0; i < count; ++i) {
        // The header takes 12 bytes and each entry 16: tag, checksum, offset and length, four
        // bytes apiece. Entry 2 starts at byte 44 and holds its offset in bytes 52 to 55, highest
        // byte first.
        const size_t entry = 12 + 16 * i;
        if (std::equal(tag, tag + 4, font.begin() + entry)) {
            return font[entry + 8] << 24 | font[entry + 9] << 16 | font[entry + 10] << 8 | font[entry + 11];
        }
    }
    // No table can begin at 0, where the header stands, so 0 means the tag is absent.
    return 0;
}

TEST_F(FontFiles, OpensCffOutlinesWhoseStructuresFit) {
    FontRecipe recipe = font_test::latin_font(u"Compact");
    recipe.cff = true;
    const Bytes sound = font_test::build_font(recipe);
    EXPECT_EQ(open(write("compact.otf", sound)), "Compact");

    // The CharStrings offset of the top dictionary, moved past the table.
    Bytes far = sound;
    // The sum follows the exact bytes font_builder writes ahead of this number. A change to that
    // layout needs a new sum here, or the test would alter some other field.
    const size_t operand = table_offset(far, "CFF ") + 4 + 9 + 5 + 1;
    // These are the two high bytes of a four-byte offset, which now is at least 0x100000, over a
    // million bytes and far beyond this small font.
    far[operand] = 0x00;
    far[operand + 1] = 0x10;
    const std::string path = write("far.otf", far);
    // The unchanged bytes opened above, so the moved offset alone causes the refusal, and it comes
    // when the file is opened, not when a glyph is drawn.
    EXPECT_EQ(open(path), "error: " + path + " is not a TrueType or OpenType font stb_truetype can read");
}

TEST_F(FontFiles, OpensAnInstalledFont) {
    // Checks a real font besides the built ones, and needs DejaVu Sans installed at the path in
    // kDejaVuSans.
    EXPECT_EQ(open(font_test::kDejaVuSans), "DejaVu Sans");
}

}  // namespace
