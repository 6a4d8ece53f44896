#include "system/font_tables.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// stb_truetype asserts on some malformed data; a bad font file must not end
// the process, and every such case is rejected before stb_truetype reads it.
#define STBTT_assert(x) ((void)0)
// With the rectangle packer's own header stb_truetype packs through the
// shared packer library instead of a private stand-in of another layout:
// Dear ImGui's font atlas calls the packer directly on the same context.
#include <stb/stb_rect_pack.h>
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
// Outline coordinates stb_truetype stores in 16 bits; a composite glyph
// whose parts would be moved or scaled past them is not drawn.
constexpr double kMaxCoordinate = 32000.0;
// A CFF charstring runs at most this many operators and numbers, subroutine
// calls included, and its numbers add up to at most this much: stb_truetype
// runs charstrings without a budget and turns their sums into integers.
constexpr uint64_t kMaxCharstringSteps = 200000;
constexpr double kMaxCharstringMagnitude = 1.0e8;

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

// The first directory entry of the tag, as stb_truetype finds it; an offset
// of 0 means absent there too.
std::optional<Range> entry(FontBytes bytes, uint64_t start, const char* tag) {
    const uint32_t count = be16(bytes, start + 4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = start + 12 + 16 * uint64_t{i};
        if (std::memcmp(bytes.data() + at, tag, 4) == 0) {
            const Range range{be32(bytes, at + 8), be32(bytes, at + 12)};
            return range.offset != 0 ? std::optional<Range>(range) : std::nullopt;
        }
    }
    return std::nullopt;
}

// A table of the face that lies inside the file.
std::optional<Range> table(FontBytes bytes, uint64_t start, const char* tag) {
    const std::optional<Range> range = entry(bytes, start, tag);
    if (!range || !fits(bytes, range->offset, range->length)) {
        return std::nullopt;
    }
    return range;
}

// Every table stb_truetype takes as present for a face lies inside the file.
bool used_tables_fit(FontBytes bytes, uint64_t start) {
    for (const char* tag : {"cmap", "loca", "head", "glyf", "hhea", "hmtx", "maxp", "CFF "}) {
        if (entry(bytes, start, tag) && !table(bytes, start, tag)) {
            return false;
        }
    }
    return true;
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
    double extent = 0.0;  // the largest coordinate of the glyph last checked
};

float f2dot14(FontBytes bytes, uint64_t at) {
    return static_cast<float>(static_cast<int16_t>(be16(bytes, at))) / 16384.0f;
}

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
    // The coordinates as stb_truetype accumulates them: in a 32-bit sum that
    // must not overflow, each point kept in 16 bits.
    int32_t extent = 0;
    for (const int axis : {0, 1}) {
        const uint8_t short_bit = axis == 0 ? 2 : 4;
        const uint8_t same_bit = axis == 0 ? 16 : 32;
        int64_t value = 0;
        for (const uint8_t f : flags) {
            if ((f & short_bit) != 0) {
                if (at >= end) {
                    return false;
                }
                const int32_t delta = bytes[at++];
                value += (f & same_bit) != 0 ? delta : -delta;
            } else if ((f & same_bit) == 0) {
                if (end - at < 2) {
                    return false;
                }
                value += static_cast<int16_t>(be16(bytes, at));
                at += 2;
            }
            if (value > INT32_MAX || value < INT32_MIN) {
                return false;
            }
            extent = std::max(extent, std::abs(static_cast<int32_t>(static_cast<int16_t>(value))));
        }
    }
    check.extent = extent;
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
    check.extent = 0.0;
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
    double extent = 0.0;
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
        // The part's placement as stb_truetype reads it.
        float m[6] = {1, 0, 0, 1, 0, 0};
        if ((flags & 2) != 0) {
            const bool words = (flags & 1) != 0;
            m[4] = words ? static_cast<int16_t>(be16(bytes, at)) : static_cast<int8_t>(bytes[at]);
            m[5] = words ? static_cast<int16_t>(be16(bytes, at + 2)) : static_cast<int8_t>(bytes[at + 1]);
            at += words ? 4 : 2;
        }
        if ((flags & 8) != 0) {
            m[0] = m[3] = f2dot14(bytes, at);
        } else if ((flags & 64) != 0) {
            m[0] = f2dot14(bytes, at);
            m[3] = f2dot14(bytes, at + 2);
        } else if ((flags & 128) != 0) {
            for (int i = 0; i < 4; ++i) {
                m[i] = f2dot14(bytes, at + 2 * i);
            }
        }
        at += extra - ((flags & 2) != 0 ? ((flags & 1) != 0 ? 4 : 2) : 0);
        if (!glyph_usable(check, part, depth + 1)) {
            return false;
        }
        const double e = check.extent;
        const double sx = std::sqrt(double{m[0]} * m[0] + double{m[1]} * m[1]);
        const double sy = std::sqrt(double{m[2]} * m[2] + double{m[3]} * m[3]);
        const double x = sx * ((std::fabs(m[0]) + std::fabs(m[2])) * e + std::fabs(m[4]));
        const double y = sy * ((std::fabs(m[1]) + std::fabs(m[3])) * e + std::fabs(m[5]));
        if (x > kMaxCoordinate || y > kMaxCoordinate) {
            return false;
        }
        extent = std::max({extent, x, y});
        more = (flags & 32) != 0;
    }
    check.extent = extent;
    return true;
}

// Runs the control flow of a glyph's charstring as stb_truetype does (its
// numbers, stems, hint masks and subroutine calls), without drawing, within
// the step and magnitude budgets.
bool charstring_usable(const stbtt_fontinfo& face, int glyph) {
    int in_header = 1, maskbits = 0, depth = 0, sp = 0;
    bool has_subrs = false;
    float stack[48];
    stbtt__buf callers[10];
    stbtt__buf subrs = face.subrs;
    stbtt__buf b = stbtt__cff_index_get(face.charstrings, glyph);
    uint64_t steps = 0;
    double magnitude = 0.0;
    while (b.cursor < b.size) {
        if (++steps > kMaxCharstringSteps) {
            return false;
        }
        bool clear = true;
        const int op = stbtt__buf_get8(&b);
        switch (op) {
        case 0x13:
        case 0x14:
            if (in_header) {
                maskbits += sp / 2;
            }
            in_header = 0;
            stbtt__buf_skip(&b, (maskbits + 7) / 8);
            break;
        case 0x01:
        case 0x03:
        case 0x12:
        case 0x17:
            maskbits += sp / 2;
            break;
        case 0x0A:
            if (!has_subrs) {
                if (face.fdselect.size) {
                    subrs = stbtt__cid_get_glyph_subrs(&face, glyph);
                }
                has_subrs = true;
            }
            [[fallthrough]];
        case 0x1D: {
            if (sp < 1 || depth >= 10) {
                return true;  // stb_truetype stops there
            }
            const int index = static_cast<int>(stack[--sp]);
            callers[depth++] = b;
            b = stbtt__get_subr(op == 0x0A ? subrs : face.gsubrs, index);
            if (b.size == 0) {
                return true;
            }
            b.cursor = 0;
            clear = false;
            break;
        }
        case 0x0B:
            if (depth <= 0) {
                return true;
            }
            b = callers[--depth];
            clear = false;
            break;
        case 0x0E:
            return true;
        case 0x0C:
            stbtt__buf_get8(&b);
            break;
        default:
            if (op != 255 && op != 28 && op < 32) {
                in_header = op == 0x15 || op == 0x04 || op == 0x16 ? 0 : in_header;
                break;  // a drawing operator, or one stb_truetype stops at
            }
            {
                float value;
                if (op == 255) {
                    value = static_cast<float>(static_cast<int32_t>(stbtt__buf_get32(&b))) / 0x10000;
                } else {
                    stbtt__buf_skip(&b, -1);
                    value = static_cast<float>(static_cast<int16_t>(stbtt__cff_int(&b)));
                }
                if (sp >= 48) {
                    return true;
                }
                magnitude += std::fabs(value);
                if (magnitude > kMaxCharstringMagnitude) {
                    return false;
                }
                stack[sp++] = value;
                clear = false;
            }
            break;
        }
        if (clear) {
            sp = 0;
        }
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
    if (!used_tables_fit(bytes, at)) {
        return false;
    }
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
    if (face.cff.size != 0) {
        return charstring_usable(face, glyph) ? glyph : 0;
    }
    GlyphCheck check{bytes, face};
    return glyph_usable(check, static_cast<uint32_t>(glyph), 0) ? glyph : 0;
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
