#include "system/font_tables.h"

#include <cstring>
#include <vector>

// stb_truetype asserts on some malformed data; a bad font file must not end
// the process, and every such case is rejected before stb_truetype reads it.
#define STBTT_assert(x) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace kelvane::fonts {

namespace {

// Nested composite glyphs and their components are bounded, so neither a
// glyph that names itself nor a tree of shared parts can exhaust the stack or
// the time of a check.
constexpr int kMaxCompositeDepth = 8;
constexpr int kMaxComponentVisits = 4096;
// Glyphs of more points than this are not drawn; real glyphs have hundreds.
constexpr uint64_t kMaxGlyphPoints = 1u << 18;

// A byte range of the mapped file.
struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

bool fits(FontBytes bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

uint32_t be16(FontBytes bytes, uint64_t at) {
    return (uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

uint32_t be32(FontBytes bytes, uint64_t at) {
    return (be16(bytes, at) << 16) | be16(bytes, at + 2);
}

// The first directory entry of the tag, as stb_truetype finds it; offset 0
// counts as absent there too. Nothing when absent or outside the file.
std::optional<Range> table(FontBytes bytes, uint64_t start, const char* tag) {
    const uint32_t count = be16(bytes, start + 4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = start + 12 + 16 * uint64_t{i};
        if (std::memcmp(bytes.data() + entry, tag, 4) == 0) {
            const Range range{be32(bytes, entry + 8), be32(bytes, entry + 12)};
            if (range.offset == 0 || !fits(bytes, range.offset, range.length)) {
                return std::nullopt;
            }
            return range;
        }
    }
    return std::nullopt;
}

// The subtable stb_truetype picks: the last Unicode one.
bool cmap_usable(FontBytes bytes, const Range& cmap, uint32_t& index_map) {
    if (cmap.length < 4) {
        return false;
    }
    const uint32_t records = be16(bytes, cmap.offset + 2);
    if (cmap.length < 4 + 8 * uint64_t{records}) {
        return false;
    }
    index_map = 0;
    for (uint32_t i = 0; i < records; ++i) {
        const uint64_t record = cmap.offset + 4 + 8 * uint64_t{i};
        const uint32_t platform = be16(bytes, record);
        const uint32_t encoding = be16(bytes, record + 2);
        if (platform == STBTT_PLATFORM_ID_UNICODE ||
            (platform == STBTT_PLATFORM_ID_MICROSOFT &&
             (encoding == STBTT_MS_EID_UNICODE_BMP || encoding == STBTT_MS_EID_UNICODE_FULL))) {
            index_map = static_cast<uint32_t>(cmap.offset) + be32(bytes, record + 4);
        }
    }
    if (index_map == 0) {
        return true;  // stb_truetype refuses the face itself
    }
    const uint64_t at = index_map;
    if (!fits(bytes, at, 4)) {
        return false;
    }
    switch (be16(bytes, at)) {
    case 0: {
        const uint64_t length = be16(bytes, at + 2);
        return length <= 6 || fits(bytes, at, length);
    }
    case 6:
        return fits(bytes, at, 10) && fits(bytes, at + 10, 2 * uint64_t{be16(bytes, at + 8)});
    case 4: {
        if (!fits(bytes, at, 14)) {
            return false;
        }
        const uint64_t segments = be16(bytes, at + 6) >> 1;
        const uint64_t search_range = be16(bytes, at + 8) >> 1;
        const uint64_t range_shift = be16(bytes, at + 12) >> 1;
        // The binary search starts from the file's own search fields; they
        // must keep it inside the segment arrays.
        if (segments == 0 || range_shift + (search_range > 0 ? search_range : 1) > segments ||
            !fits(bytes, at + 14, 8 * segments + 2)) {
            return false;
        }
        const uint64_t starts = at + 14 + 2 * segments + 2;
        const uint64_t range_offsets = at + 14 + 6 * segments + 2;
        for (uint64_t item = 0; item < segments; ++item) {
            const uint32_t last = be16(bytes, at + 14 + 2 * item);
            const uint32_t first = be16(bytes, starts + 2 * item);
            const uint32_t offset = be16(bytes, range_offsets + 2 * item);
            if (offset != 0 && first <= last &&
                !fits(bytes, range_offsets + 2 * item + offset, 2 * uint64_t{last - first} + 2)) {
                return false;
            }
        }
        return true;
    }
    case 12:
    case 13:
        return fits(bytes, at, 16) && fits(bytes, at + 16, 12 * uint64_t{be32(bytes, at + 12)});
    default:
        return true;  // stb_truetype finds no glyph in it and reads no further
    }
}

// A CFF INDEX at the cursor fits the buffer; the cursor ends behind it.
bool index_fits(stbtt__buf& b) {
    if (b.size - b.cursor < 2) {
        return false;
    }
    const int count = stbtt__buf_get16(&b);
    if (count == 0) {
        return true;
    }
    if (b.size - b.cursor < 1) {
        return false;
    }
    const int offsize = stbtt__buf_get8(&b);
    if (offsize < 1 || offsize > 4 || int64_t{b.size - b.cursor} < int64_t{count + 1} * offsize) {
        return false;
    }
    stbtt__buf_skip(&b, offsize * count);
    const int64_t last = stbtt__buf_get(&b, offsize);
    if (last < 1 || last - 1 > b.size - b.cursor) {
        return false;
    }
    stbtt__buf_skip(&b, static_cast<int>(last - 1));
    return true;
}

// What stb_truetype's subroutine lookup reads for a font dictionary. It
// reads through a buffer far larger than the table, so the private
// dictionary and its subroutines must lie inside the table.
bool subrs_fit(const stbtt__buf& cff, stbtt__buf dict) {
    stbtt_uint32 private_loc[2] = {0, 0};
    stbtt__dict_get_ints(&dict, 18, 2, private_loc);
    if (private_loc[1] == 0 || private_loc[0] == 0) {
        return true;
    }
    const int offset = static_cast<int>(private_loc[1]);
    const int size = static_cast<int>(private_loc[0]);
    if (offset < 0 || size < 0) {
        return true;  // an empty range there
    }
    if (int64_t{offset} + size > cff.size) {
        return false;
    }
    stbtt__buf pdict = stbtt__buf_range(&cff, offset, size);
    stbtt_uint32 subrs = 0;
    stbtt__dict_get_ints(&pdict, 19, 1, &subrs);
    if (subrs == 0) {
        return true;
    }
    const int at = static_cast<int>(private_loc[1] + subrs);
    if (at < 0 || at >= 512 * 1024 * 1024) {
        return true;  // stb_truetype's own bounds stop it there
    }
    if (at >= cff.size) {
        return false;
    }
    stbtt__buf b = cff;
    stbtt__buf_seek(&b, at);
    return index_fits(b);
}

// The CFF structures stb_truetype's set-up and outline reader use.
bool cff_usable(FontBytes bytes, const Range& range, uint32_t glyphs) {
    if (range.length < 4 || range.length >= 512 * 1024 * 1024) {
        return false;
    }
    const stbtt__buf cff = stbtt__new_buf(bytes.data() + range.offset, range.length);
    stbtt__buf b = cff;
    stbtt__buf_skip(&b, 2);
    stbtt__buf_seek(&b, stbtt__buf_get8(&b));
    if (!index_fits(b)) {  // names
        return false;
    }
    const int top_start = b.cursor;
    if (!index_fits(b)) {
        return false;
    }
    stbtt__buf top = stbtt__cff_index_get(stbtt__buf_range(&b, top_start, b.cursor - top_start), 0);
    if (!index_fits(b) || !index_fits(b)) {  // strings, global subroutines
        return false;
    }
    stbtt_uint32 charstrings = 0, fdarray = 0, fdselect = 0;
    stbtt__dict_get_ints(&top, 17, 1, &charstrings);
    stbtt__dict_get_ints(&top, 0x100 | 36, 1, &fdarray);
    stbtt__dict_get_ints(&top, 0x100 | 37, 1, &fdselect);
    if (!subrs_fit(cff, top)) {
        return false;
    }
    if (charstrings == 0) {
        return true;  // refused by stb_truetype
    }
    if (charstrings >= range.length) {
        return false;
    }
    stbtt__buf_seek(&b, static_cast<int>(charstrings));
    if (!index_fits(b)) {
        return false;
    }
    if (fdarray == 0 || fdselect == 0) {
        return true;
    }
    if (fdarray >= range.length || fdselect >= range.length) {
        return false;
    }
    stbtt__buf_seek(&b, static_cast<int>(fdarray));
    const int dicts_start = b.cursor;
    if (!index_fits(b)) {
        return false;
    }
    stbtt__buf dicts = stbtt__buf_range(&b, dicts_start, b.cursor - dicts_start);
    const int dict_count = stbtt__cff_index_count(&dicts);
    for (int i = 0; i < dict_count; ++i) {
        if (!subrs_fit(cff, stbtt__cff_index_get(dicts, i))) {
            return false;
        }
    }
    // Every glyph's selector must name one of the dictionaries checked above.
    stbtt__buf select = stbtt__buf_range(&cff, static_cast<int>(fdselect),
                                         static_cast<int>(range.length - fdselect));
    const int format = stbtt__buf_get8(&select);
    if (format == 0) {
        if (select.size < 1 + int64_t{glyphs}) {
            return false;
        }
        for (uint32_t g = 0; g < glyphs; ++g) {
            if (stbtt__buf_get8(&select) >= dict_count) {
                return false;
            }
        }
    } else if (format == 3) {
        if (select.size < 3) {
            return false;
        }
        const int ranges = stbtt__buf_get16(&select);
        if (select.size < 3 + 3 * int64_t{ranges} + 2) {
            return false;
        }
        stbtt__buf_skip(&select, 2);
        for (int i = 0; i < ranges; ++i) {
            if (stbtt__buf_get8(&select) >= dict_count) {
                return false;
            }
            stbtt__buf_skip(&select, 2);
        }
    }
    return true;
}

// The file range of a TrueType glyph outline, as stb_truetype computes it;
// empty for a glyph without one, nothing when it lies outside the file.
std::optional<Range> glyph_range(FontBytes bytes, const stbtt_fontinfo& face, uint32_t glyph) {
    if (glyph >= glyph_count(face) || face.indexToLocFormat >= 2) {
        return Range{};
    }
    uint64_t first, next;
    if (face.indexToLocFormat == 0) {
        first = face.glyf + 2 * uint64_t{be16(bytes, face.loca + 2 * uint64_t{glyph})};
        next = face.glyf + 2 * uint64_t{be16(bytes, face.loca + 2 * uint64_t{glyph} + 2)};
    } else {
        first = face.glyf + uint64_t{be32(bytes, face.loca + 4 * uint64_t{glyph})};
        next = face.glyf + uint64_t{be32(bytes, face.loca + 4 * uint64_t{glyph} + 4)};
    }
    // stb_truetype adds these offsets in 32 bits.
    if (first > UINT32_MAX || next > UINT32_MAX) {
        return std::nullopt;
    }
    if (first == next) {
        return Range{};
    }
    if (next < first || !fits(bytes, first, next - first) || next - first < 10) {
        return std::nullopt;
    }
    return Range{first, next - first};
}

struct GlyphCheck {
    FontBytes bytes;
    const stbtt_fontinfo& face;
    int visits = 0;
    uint64_t points = 0;
};

bool simple_glyph_usable(GlyphCheck& check, const Range& glyph, int contours) {
    FontBytes bytes = check.bytes;
    const uint64_t end = glyph.offset + glyph.length;
    uint64_t at = glyph.offset + 10;
    if (end - at < 2 * uint64_t(contours) + 2) {
        return false;
    }
    // Contour ends must rise, or stb_truetype writes more outline points than
    // it allocated.
    uint32_t previous = 0;
    for (int k = 0; k < contours; ++k) {
        const uint32_t last = be16(bytes, at + 2 * k);
        if (k > 0 && last <= previous) {
            return false;
        }
        previous = last;
    }
    const uint64_t points = uint64_t{previous} + 1;
    check.points += points + 2 * uint64_t(contours);
    if (check.points > kMaxGlyphPoints) {
        return false;
    }
    at += 2 * uint64_t(contours);
    at += 2 + be16(bytes, at);
    if (at > end) {
        return false;
    }
    std::vector<uint8_t> flags(points);
    uint8_t flag = 0;
    int repeat = 0;
    for (uint64_t i = 0; i < points; ++i) {
        if (repeat == 0) {
            if (at >= end) {
                return false;
            }
            flag = bytes[at++];
            if ((flag & 8) != 0) {
                if (at >= end) {
                    return false;
                }
                repeat = bytes[at++];
            }
        } else {
            --repeat;
        }
        flags[i] = flag;
    }
    uint64_t coordinates = 0;
    for (const uint8_t f : flags) {
        coordinates += (f & 2) != 0 ? 1 : (f & 16) != 0 ? 0 : 2;
        coordinates += (f & 4) != 0 ? 1 : (f & 32) != 0 ? 0 : 2;
    }
    if (end - at < coordinates) {
        return false;
    }
    // A last contour that starts off the curve makes stb_truetype look at the
    // point after it, which does not exist.
    const uint32_t last_start = contours > 1 ? be16(bytes, glyph.offset + 10 + 2 * (contours - 2)) + 1 : 0;
    return (flags[last_start] & 1) != 0 || last_start + 1 < points;
}

bool glyph_usable(GlyphCheck& check, uint32_t glyph, int depth) {
    if (++check.visits > kMaxComponentVisits || depth > kMaxCompositeDepth) {
        return false;
    }
    const std::optional<Range> range = glyph_range(check.bytes, check.face, glyph);
    if (!range) {
        return false;
    }
    if (range->length == 0) {
        return true;
    }
    FontBytes bytes = check.bytes;
    const int contours = static_cast<int16_t>(be16(bytes, range->offset));
    if (contours > 0) {
        return simple_glyph_usable(check, *range, contours);
    }
    if (contours == 0) {
        return true;
    }
    const uint64_t end = range->offset + range->length;
    uint64_t at = range->offset + 10;
    for (bool more = true; more;) {
        if (end - at < 4) {
            return false;
        }
        const uint32_t flags = be16(bytes, at);
        const uint32_t part = be16(bytes, at + 2);
        at += 4;
        uint64_t extra = (flags & 2) != 0 ? ((flags & 1) != 0 ? 4 : 2) : 0;
        extra += (flags & 8) != 0 ? 2 : (flags & 64) != 0 ? 4 : (flags & 128) != 0 ? 8 : 0;
        if (end - at < extra) {
            return false;
        }
        at += extra;
        if (!glyph_usable(check, part, depth + 1)) {
            return false;
        }
        more = (flags & 32) != 0;
    }
    return true;
}

}  // namespace

bool init_face(FontBytes bytes, int32_t index, stbtt_fontinfo& face) {
    face = stbtt_fontinfo{};
    // Nothing smaller than a table directory's header is a font.
    if (index < 0 || bytes.size() < 12) {
        return false;
    }
    if (std::memcmp(bytes.data(), "ttcf", 4) == 0 && !fits(bytes, 12, 4 * (uint64_t(index) + 1))) {
        return false;
    }
    const int start = stbtt_GetFontOffsetForIndex(bytes.data(), index);
    if (start < 0 || !fits(bytes, uint64_t(start), 12) ||
        !fits(bytes, uint64_t(start) + 12, 16 * uint64_t{be16(bytes, uint64_t(start) + 4)})) {
        return false;
    }
    const uint64_t at = uint64_t(start);
    const std::optional<Range> cmap = table(bytes, at, "cmap");
    const std::optional<Range> head = table(bytes, at, "head");
    const std::optional<Range> hhea = table(bytes, at, "hhea");
    const std::optional<Range> hmtx = table(bytes, at, "hmtx");
    const std::optional<Range> maxp = table(bytes, at, "maxp");
    if (!cmap || !head || !hhea || !hmtx || !maxp || head->length < 54 || hhea->length < 36 ||
        maxp->length < 6 || be16(bytes, head->offset + 18) == 0) {
        return false;
    }
    const uint32_t glyphs = be16(bytes, maxp->offset + 4);
    const uint32_t long_metrics = be16(bytes, hhea->offset + 34);
    if (long_metrics == 0 ||
        hmtx->length < 4 * uint64_t{long_metrics} + (glyphs > long_metrics ? 2 * uint64_t{glyphs - long_metrics} : 0)) {
        return false;
    }
    uint32_t index_map = 0;
    if (!cmap_usable(bytes, *cmap, index_map)) {
        return false;
    }
    if (table(bytes, at, "glyf")) {
        const std::optional<Range> loca = table(bytes, at, "loca");
        const uint32_t format = be16(bytes, head->offset + 50);
        if (!loca || (format < 2 && loca->length < (uint64_t{glyphs} + 1) * (format == 0 ? 2 : 4))) {
            return false;
        }
    } else {
        const std::optional<Range> cff = table(bytes, at, "CFF ");
        if (!cff || !cff_usable(bytes, *cff, glyphs)) {
            return false;
        }
    }
    return stbtt_InitFont(&face, const_cast<uint8_t*>(bytes.data()), start) != 0;
}

uint32_t units_per_em(const stbtt_fontinfo& face) {
    return (uint32_t{face.data[face.head + 18]} << 8) | face.data[face.head + 19];
}

uint32_t glyph_count(const stbtt_fontinfo& face) {
    return static_cast<uint32_t>(face.numGlyphs);
}

int find_glyph(FontBytes bytes, const stbtt_fontinfo& face, uint32_t code) {
    if (code > 0x7FFFFFFF) {
        return 0;
    }
    const int glyph = stbtt_FindGlyphIndex(&face, static_cast<int>(code));
    if (glyph <= 0 || static_cast<uint32_t>(glyph) >= glyph_count(face)) {
        return 0;
    }
    if (face.glyf != 0) {
        GlyphCheck check{bytes, face};
        if (!glyph_usable(check, static_cast<uint32_t>(glyph), 0)) {
            return 0;
        }
    }
    return glyph;
}

std::optional<std::span<const uint8_t>> name_record(FontBytes bytes, const stbtt_fontinfo& face,
                                                    int platform, int encoding, int language,
                                                    int name_id) {
    const std::optional<Range> names = table(bytes, uint64_t(face.fontstart), "name");
    if (!names || !fits(bytes, names->offset, 6) ||
        !fits(bytes, names->offset + 6, 12 * uint64_t{be16(bytes, names->offset + 2)})) {
        return std::nullopt;
    }
    int length = 0;
    const char* text = stbtt_GetFontNameString(&face, &length, platform, encoding, language, name_id);
    if (text == nullptr) {
        return std::nullopt;
    }
    const uint64_t offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(text) - bytes.data());
    if (length < 0 || !fits(bytes, offset, uint64_t(length))) {
        return std::nullopt;
    }
    return bytes.subspan(offset, static_cast<size_t>(length));
}

}  // namespace kelvane::fonts
