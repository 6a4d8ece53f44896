// Small TrueType fonts and collections made at test time: every character
// is a filled rectangle of its own glyph, and the name table holds exactly
// the records a test asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace font_test {

using Bytes = std::vector<uint8_t>;

// Font units; a box of no width is a glyph without ink.
struct GlyphBox {
    int16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint16_t advance = 0;
};

struct NameRecord {
    uint16_t platform = 3, encoding = 1, language = 1033, id = 4;
    Bytes text;
};

struct FontRecipe {
    uint16_t units_per_em = 1000;
    bool cff = false;  // outlines as CFF charstrings instead of TrueType glyphs
    std::map<uint32_t, GlyphBox> glyphs;
    // TrueType glyph records that replace the rectangles of these code points.
    std::map<uint32_t, Bytes> records;
    // CFF: charstrings that replace the rectangles, and global subroutines.
    std::map<uint32_t, Bytes> charstrings;
    std::vector<Bytes> global_subrs;
    std::vector<NameRecord> names;
};

// A Windows Unicode full name (UTF-16 big-endian) from UTF-16 units.
inline NameRecord windows_name(const std::u16string& text, uint16_t language = 1033) {
    NameRecord record;
    record.language = language;
    for (const char16_t unit : text) {
        record.text.push_back(static_cast<uint8_t>(unit >> 8));
        record.text.push_back(static_cast<uint8_t>(unit));
    }
    return record;
}

inline NameRecord mac_name(const Bytes& text) {
    return NameRecord{1, 0, 0, 4, text};
}

// A box 500 units wide and 700 high for each code point from first to last.
inline void add_range(FontRecipe& recipe, uint32_t first, uint32_t last, GlyphBox box = {50, 0, 550, 700, 600}) {
    for (uint32_t code = first; code <= last; ++code) {
        recipe.glyphs[code] = box;
    }
}

namespace detail {

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

inline void set16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline Bytes glyph_outline(const GlyphBox& g) {
    Bytes b;
    if (g.x0 == g.x1) {
        return b;
    }
    put16(b, 1);
    put16(b, static_cast<uint16_t>(g.x0));
    put16(b, static_cast<uint16_t>(g.y0));
    put16(b, static_cast<uint16_t>(g.x1));
    put16(b, static_cast<uint16_t>(g.y1));
    put16(b, 3);  // the one contour ends at point 3
    put16(b, 0);  // no instructions
    for (int i = 0; i < 4; ++i) {
        b.push_back(0x01);  // on the curve, both deltas as 16-bit values
    }
    const int dx[4] = {g.x0, g.x1 - g.x0, 0, g.x0 - g.x1};
    const int dy[4] = {g.y0, 0, g.y1 - g.y0, 0};
    for (const int d : dx) {
        put16(b, static_cast<uint16_t>(d));
    }
    for (const int d : dy) {
        put16(b, static_cast<uint16_t>(d));
    }
    return b;
}

// A Type 2 number: 28 and a 16-bit value.
inline void put_number(Bytes& b, int v) {
    b.push_back(28);
    put16(b, static_cast<uint16_t>(v));
}

// The rectangle as a charstring: a move to its corner, three lines, the end.
inline Bytes charstring(const GlyphBox& g) {
    Bytes b;
    if (g.x0 != g.x1) {
        put_number(b, g.x0);
        put_number(b, g.y0);
        b.push_back(21);  // rmoveto
        const int w = g.x1 - g.x0;
        const int h = g.y1 - g.y0;
        for (const int v : {w, 0, 0, h, -w, 0}) {
            put_number(b, v);
        }
        b.push_back(5);  // rlineto
    }
    b.push_back(14);  // endchar
    return b;
}

// An INDEX of 16-bit offsets.
inline void put_index(Bytes& b, const std::vector<Bytes>& items) {
    put16(b, static_cast<uint32_t>(items.size()));
    if (items.empty()) {
        return;
    }
    b.push_back(2);
    uint32_t offset = 1;
    put16(b, offset);
    for (const Bytes& item : items) {
        offset += static_cast<uint32_t>(item.size());
        put16(b, offset);
    }
    for (const Bytes& item : items) {
        b.insert(b.end(), item.begin(), item.end());
    }
}

// A CFF table: one font, no strings or local subroutines, a charstring per
// glyph.
inline Bytes cff_table(const FontRecipe& recipe) {
    std::vector<Bytes> glyphs{charstring({})};
    for (const auto& [code, box] : recipe.glyphs) {
        const auto replaced = recipe.charstrings.find(code);
        glyphs.push_back(replaced != recipe.charstrings.end() ? replaced->second : charstring(box));
    }
    Bytes b{1, 0, 4, 1};
    // Name INDEX of one name.
    put16(b, 1);
    b.insert(b.end(), {1, 1, 5});
    b.insert(b.end(), {'T', 'e', 's', 't'});
    // Top DICT INDEX: the CharStrings offset as a 32-bit operand.
    put16(b, 1);
    b.insert(b.end(), {1, 1, 7});
    const size_t charstrings_operand = b.size() + 1;
    b.insert(b.end(), {29, 0, 0, 0, 0, 17});
    put16(b, 0);  // strings
    put_index(b, recipe.global_subrs);
    const uint32_t charstrings = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) {
        b[charstrings_operand + i] = static_cast<uint8_t>(charstrings >> (24 - 8 * i));
    }
    put_index(b, glyphs);
    return b;
}

}  // namespace detail

// The font as it lies at `base` in its file.
inline Bytes build_font(const FontRecipe& recipe, uint32_t base = 0) {
    using namespace detail;
    const uint32_t glyph_total = static_cast<uint32_t>(recipe.glyphs.size()) + 1;
    std::vector<std::pair<std::string, Bytes>> tables;

    Bytes cmap;
    put16(cmap, 0);
    put16(cmap, 1);
    put16(cmap, 3);
    put16(cmap, 10);
    put32(cmap, 12);
    put16(cmap, 12);
    put16(cmap, 0);
    put32(cmap, 16 + 12 * static_cast<uint32_t>(recipe.glyphs.size()));
    put32(cmap, 0);
    put32(cmap, static_cast<uint32_t>(recipe.glyphs.size()));
    uint32_t glyph = 1;
    for (const auto& [code, box] : recipe.glyphs) {
        put32(cmap, code);
        put32(cmap, code);
        put32(cmap, glyph++);
    }
    tables.emplace_back("cmap", cmap);

    Bytes glyf, loca, hmtx;
    // Glyph 0 has no outline: it starts and ends at 0.
    put16(loca, 0);
    put16(loca, 0);
    put16(hmtx, 500);
    put16(hmtx, 0);
    for (const auto& [code, box] : recipe.glyphs) {
        const auto record = recipe.records.find(code);
        Bytes outline = record != recipe.records.end() ? record->second : glyph_outline(box);
        if (outline.size() % 2 != 0) {
            outline.push_back(0);
        }
        glyf.insert(glyf.end(), outline.begin(), outline.end());
        put16(loca, static_cast<uint32_t>(glyf.size() / 2));
        put16(hmtx, box.advance);
        put16(hmtx, static_cast<uint16_t>(box.x0));
    }
    if (recipe.cff) {
        tables.emplace_back("CFF ", cff_table(recipe));
    } else {
        tables.emplace_back("glyf", glyf);
    }

    Bytes head(54, 0);
    set16(head, 0, 1);
    set16(head, 12, 0x5F0F);
    set16(head, 14, 0x3CF5);
    set16(head, 18, recipe.units_per_em);
    tables.emplace_back("head", head);

    Bytes hhea(36, 0);
    set16(hhea, 0, 1);
    set16(hhea, 4, 800);
    set16(hhea, 6, static_cast<uint16_t>(-200));
    set16(hhea, 34, glyph_total);
    tables.emplace_back("hhea", hhea);
    tables.emplace_back("hmtx", hmtx);
    if (!recipe.cff) {
        tables.emplace_back("loca", loca);
    }

    Bytes maxp;
    put32(maxp, 0x00005000);
    put16(maxp, glyph_total);
    tables.emplace_back("maxp", maxp);

    Bytes name;
    put16(name, 0);
    put16(name, static_cast<uint32_t>(recipe.names.size()));
    put16(name, 6 + 12 * static_cast<uint32_t>(recipe.names.size()));
    Bytes strings;
    for (const NameRecord& r : recipe.names) {
        put16(name, r.platform);
        put16(name, r.encoding);
        put16(name, r.language);
        put16(name, r.id);
        put16(name, static_cast<uint32_t>(r.text.size()));
        put16(name, static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), r.text.begin(), r.text.end());
    }
    name.insert(name.end(), strings.begin(), strings.end());
    tables.emplace_back("name", name);

    Bytes out;
    put32(out, recipe.cff ? 0x4F54544F : 0x00010000);  // "OTTO" for CFF outlines
    put16(out, static_cast<uint32_t>(tables.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    uint32_t offset = base + 12 + 16 * static_cast<uint32_t>(tables.size());
    Bytes data;
    for (const auto& [tag, bytes] : tables) {
        out.insert(out.end(), tag.begin(), tag.end());
        put32(out, 0);
        put32(out, offset);
        put32(out, static_cast<uint32_t>(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        while (data.size() % 4 != 0) {
            data.push_back(0);
        }
        offset = base + 12 + 16 * static_cast<uint32_t>(tables.size()) + static_cast<uint32_t>(data.size());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A "ttcf" collection of the fonts; `count` replaces the header's face count.
inline Bytes build_collection(const std::vector<FontRecipe>& fonts, std::optional<int32_t> count = std::nullopt) {
    using namespace detail;
    Bytes out;
    put32(out, 0x74746366);  // "ttcf"
    put32(out, 0x00010000);
    put32(out, static_cast<uint32_t>(count.value_or(static_cast<int32_t>(fonts.size()))));
    const size_t directory = out.size();
    out.resize(out.size() + 4 * fonts.size());
    for (size_t i = 0; i < fonts.size(); ++i) {
        const uint32_t base = static_cast<uint32_t>(out.size());
        out[directory + 4 * i] = static_cast<uint8_t>(base >> 24);
        out[directory + 4 * i + 1] = static_cast<uint8_t>(base >> 16);
        out[directory + 4 * i + 2] = static_cast<uint8_t>(base >> 8);
        out[directory + 4 * i + 3] = static_cast<uint8_t>(base);
        const Bytes font = build_font(fonts[i], base);
        out.insert(out.end(), font.begin(), font.end());
    }
    return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The glyph index of a code point in a font built from the recipe.
inline uint16_t glyph_index(const FontRecipe& recipe, uint32_t code) {
    uint16_t index = 1;
    for (const auto& [c, box] : recipe.glyphs) {
        if (c == code) {
            return index;
        }
        ++index;
    }
    return 0;
}

// A composite glyph record of one part: glyph `part` (of a box from 0 to
// 600 by 0 to 700 units at most) moved by (dx, dy).
inline Bytes composite_record(uint16_t part, int16_t dx, int16_t dy) {
    Bytes b;
    detail::put16(b, 0xFFFF);  // -1 contours: a composite
    for (const int edge : {int{dx}, int{dy}, dx + 600, dy + 700}) {
        detail::put16(b, static_cast<uint16_t>(edge));
    }
    detail::put16(b, 0x0003);  // 16-bit x and y offsets
    detail::put16(b, part);
    detail::put16(b, static_cast<uint16_t>(dx));
    detail::put16(b, static_cast<uint16_t>(dy));
    return b;
}

// A font with the printable ASCII range and the given full name.
inline FontRecipe latin_font(const std::u16string& name) {
    FontRecipe recipe;
    add_range(recipe, 0x21, 0x7E);
    recipe.names.push_back(windows_name(name));
    return recipe;
}

inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* kJapaneseGothic = "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf";

}  // namespace font_test
