/*
 * Turns code points into measured and rendered glyphs from a chosen font backed by a fallback. The
 * first call that needs the engine loads both fonts, derives one baseline from the font shown
 * first and scales both to it. find_glyph_info() picks the font, shrinks and places the glyph in
 * the cell and caches the outcome; render() adds the sub-pixel position and caches the bitmap.
 * Cached glyphs point into the loaded fonts, so reload() must empty the caches before it replaces
 * a font. None of this state is locked except that the generation counter is atomic.
 */
#include "system/font_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "config/env.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "platform/line_writer.h"
#include "system/font_files.h"

namespace kelvane::fonts {

namespace {

constexpr int32_t kCell = 20;
// Glyph tops are reported against this row whatever baseline the fonts were fitted to;
// find_glyph_info() converts between the two.
constexpr int32_t kReportedBaseline = 16;
constexpr int kMaxFitReductions = 8;

// Tried in order; the first file that opens becomes the fallback.
constexpr const char* kSystemFontPaths[] = {
    "/System/Library/Fonts/ヒラギノ角ゴシック W4.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/AquaKana.ttc",
    "/Library/Fonts/Arial Unicode.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
    "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
    "C:/Windows/Fonts/msgothic.ttc",
    "C:/Windows/Fonts/meiryo.ttc",
};

// Latin capitals, ascenders and descenders, digits, kana and tall kanji: the
// glyphs whose extremes set the baseline and the em size.
constexpr uint32_t kFitSamples[] = {
    0x41, 'H', 'M', 'W', 'b', 'd', 'f', 'g', 'h', 'j', 'k', 'l', 'p', 'q', 'y',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
    0x3042, 0x30A2, 0x304C, 0x30AE, 0x88C5, 0x5099, 0x5263, 0x7ADC, 0x9F8D,
};

// How one code point is drawn. `font` is borrowed from the engine and stays null when no font has
// the code point, which rasterise() answers with an empty bitmap.
struct GlyphInfo {
    const LoadedFont* font = nullptr;
    int glyph = 0;
    int32_t weight = 0;
    float scale_x = 0.0f;
    float scale_y = 0.0f;
    GlyphMetrics metrics;
    // Origin of the glyph's pixel box at no sub-pixel shift; rasterise() subtracts it to get the
    // bitmap's offsets.
    int32_t box_x = 0;
    int32_t box_y = 0;
};

struct FontEngine {
    bool loaded = false;
    std::unique_ptr<LoadedFont> chosen;
    // Kept across reload(); it is opened again only while it is null.
    std::unique_ptr<LoadedFont> fallback;
    std::string problem;
    int32_t weight = 0;
    int32_t baseline = kReportedBaseline;
    std::unordered_map<uint32_t, GlyphInfo> glyph_infos;
    std::unordered_map<uint64_t, GlyphBitmap> bitmaps;
};

std::unique_ptr<FontEngine>& engine_slot() {
    static std::unique_ptr<FontEngine> engine;
    return engine;
}

// Lives outside the engine, so resetting the engine does not set it back.
std::atomic<uint64_t> g_generation{0};
void (*g_reload_hook)() = nullptr;
std::optional<std::vector<std::string>>& candidates_override() {
    static std::optional<std::vector<std::string>> paths;
    return paths;
}

// Code points already named as missing; kept for the whole process.
std::unordered_set<uint32_t>& reported() {
    static std::unordered_set<uint32_t> set;
    return set;
}

void report_missing(uint32_t code) {
    std::unordered_set<uint32_t>& seen = reported();
    // The size test comes first, so nothing is inserted once the cap is reached and the closing
    // message is printed only once.
    if (seen.size() >= kMaxReportedMissing || !seen.insert(code).second) {
        return;
    }
    std::ostringstream line;
    line << "[font] no font has U+" << std::hex << code << "; it is left blank";
    platform::write_line(std::cout, line.str());
    if (seen.size() == kMaxReportedMissing) {
        platform::write_line(std::cout, "[font] more code points have no font; they are left blank without a report");
    }
}

struct Extent {
    float ascent = 0.0f;
    float descent = 0.0f;
};

// The tallest and deepest of the samples the font has, in ems.
Extent sample_extent(const LoadedFont& font) {
    Extent extent;
    const float units = static_cast<float>(units_per_em(font.face));
    for (const uint32_t code : kFitSamples) {
        const int glyph = find_glyph(font.bytes(), font.face, code);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // The box is in font units with y pointing up: y1 is the height above the baseline and -y0
        // the depth below it.
        if (glyph == 0 || stbtt_GetGlyphBox(&font.face, glyph, &x0, &y0, &x1, &y1) == 0) {
            continue;
        }
        extent.ascent = std::max(extent.ascent, static_cast<float>(y1) / units);
        extent.descent = std::max(extent.descent, static_cast<float>(-y0) / units);
    }
    return extent;
}

// Picks the largest em between 8 and 19 pixels that leaves half a pixel free above and below. With
// baseline 16, ascent 0.8 and descent 0.2, the top allows 19.375, capped to 19, and the four rows
// below allow 3.5 / 0.2 = 17.5, so the em is 17.5. The floor of 8 wins even if the samples then
// overflow; find_glyph_info() shrinks such glyphs one by one.
void fit_em_size(LoadedFont& font, int32_t baseline) {
    const Extent extent = sample_extent(font);
    float em = 19.0f;
    if (extent.ascent > 0.0f) {
        em = std::min((static_cast<float>(baseline) - 0.5f) / extent.ascent, 19.0f);
    }
    if (extent.descent > 0.0f) {
        em = std::min(em, (static_cast<float>(kCell - baseline) - 0.5f) / extent.descent);
    }
    em = std::max(em, 8.0f);
    font.em_px = em;
    font.scale = em / static_cast<float>(units_per_em(font.face));
}

std::unique_ptr<LoadedFont> open_fallback() {
    std::string ignored;
    // An override replaces the system paths and the bundled fonts alike, so an empty list means no
    // fallback.
    if (candidates_override()) {
        for (const std::string& path : *candidates_override()) {
            if (auto font = open_font_file(path, 0, ignored)) {
                return font;
            }
        }
        return nullptr;
    }
    for (const char* path : kSystemFontPaths) {
        if (auto font = open_font_file(path, 0, ignored)) {
            return font;
        }
    }
    for (const std::filesystem::path& path : bundled_fonts()) {
        if (auto font = open_font_file(install::path_to_utf8(path), 0, ignored)) {
            return font;
        }
    }
    return nullptr;
}

void load_fonts(FontEngine& e) {
    // Set even if no font is found below, so a failed load is not repeated at every call.
    e.loaded = true;
    e.chosen.reset();
    e.problem.clear();
    const settings::Settings& config = settings::current();
    e.weight = static_cast<int32_t>(std::min<uint32_t>(config.weight, 2));
    if (!e.fallback) {
        e.fallback = open_fallback();
    }
    if (!config.font.empty()) {
        std::string path;
        int32_t face = 0;
        parse_value(config.font, path, face);
        std::string error;
        e.chosen = open_font_file(path, face, error);
        // When the setting names the very face the fallback already holds, the second copy is
        // dropped and the fallback serves alone.
        if (e.chosen && e.fallback && e.fallback->path == e.chosen->path &&
            e.fallback->face_index == e.chosen->face_index) {
            e.chosen.reset();
        } else if (!e.chosen) {
            e.problem = error;
            platform::print_line(std::cout, "[font] ", error, "; using the default font");
        }
    }
    LoadedFont* display = e.chosen ? e.chosen.get() : e.fallback.get();
    if (display == nullptr) {
        platform::print_line(
            std::cout, "[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set ",
            env_name("FONT"), "=<path to a .ttf, .otf or .ttc>");
        return;
    }
    const Extent extent = sample_extent(*display);
    const float total = extent.ascent + extent.descent;
    e.baseline = kReportedBaseline;
    if (total > 0.0f) {
        // Splits the 20 rows in the ratio of ascent to descent: 0.9 and 0.3 give 0.9 * 20 / 1.2 =
        // 15. Both fonts are fitted to this one baseline, so substituted glyphs line up with their
        // neighbours.
        e.baseline = std::clamp(static_cast<int32_t>(std::lround(extent.ascent * kCell / total)), 10, 17);
    }
    if (e.chosen) {
        fit_em_size(*e.chosen, e.baseline);
    }
    if (e.fallback) {
        fit_em_size(*e.fallback, e.baseline);
    }
    std::ostringstream line;
    line << "Fonts: game text from " << display->name << " (" << display->path << "), " << display->em_px
         << " px em, baseline " << e.baseline;
    if (e.chosen && e.fallback) {
        line << "; missing glyphs from " << e.fallback->name;
    }
    platform::write_line(std::cout, line.str());
}

FontEngine& loaded_engine() {
    std::unique_ptr<FontEngine>& slot = engine_slot();
    if (!slot) {
        slot = std::make_unique<FontEngine>();
    }
    if (!slot->loaded) {
        load_fonts(*slot);
    }
    return *slot;
}

// The reference points into the cache and dies when the cache is emptied, so use or copy it before
// looking up another code point.
const GlyphInfo& find_glyph_info(FontEngine& e, uint32_t code) {
    if (const auto found = e.glyph_infos.find(code); found != e.glyph_infos.end()) {
        return found->second;
    }
    if (e.glyph_infos.size() >= kMaxCachedGlyphs) {
        e.glyph_infos.clear();
    }
    GlyphInfo info;
    for (const LoadedFont* font : {e.chosen.get(), e.fallback.get()}) {
        if (font != nullptr) {
            if (const int glyph = find_glyph(font->bytes(), font->face, code); glyph != 0) {
                info.font = font;
                info.glyph = glyph;
                break;
            }
        }
    }
    if (info.font == nullptr) {
        report_missing(code);
        // Misses are cached as well, so a missing code point does not search both fonts again.
        return e.glyph_infos.emplace(code, info).first->second;
    }
    const stbtt_fontinfo& face = info.font->face;
    float t = info.font->scale;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Shrinks the glyph until its pixel box fits, leaving room for the bold columns. At weight 2
    // the limit is 16 columns, so a box 20 wide and 18 high is scaled by 16 / 20 = 0.8. The factor
    // 0.97 guarantees progress when the box is barely too large.
    for (int reductions = 0;;) {
        stbtt_GetGlyphBitmapBox(&face, info.glyph, t, t, &x0, &y0, &x1, &y1);
        const int w = x1 - x0;
        const int h = y1 - y0;
        if (w <= 18 - e.weight && h <= kCell) {
            break;
        }
        t *= std::min({0.97f, static_cast<float>(18 - e.weight) / static_cast<float>(std::max(w, 1)),
                       static_cast<float>(kCell) / static_cast<float>(std::max(h, 1))});
        if (++reductions == kMaxFitReductions) {
            break;
        }
    }
    const int w = x1 - x0;
    const int h = y1 - y0;
    int advance_units = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&face, info.glyph, &advance_units, &bearing);
    GlyphMetrics& m = info.metrics;
    m.found = true;
    m.width = w > 0 ? w + e.weight : 0;
    m.height = h;
    m.advance = static_cast<float>(advance_units) * t;
    if (m.width == 0 || h <= 0) {
        // A glyph without ink, such as a space, keeps its advance and still counts as found.
        m.width = m.height = m.left = m.top = 0;
    } else {
        const int32_t ink_above = -y0;
        // Moves the ink up or down to stay inside the cell. With baseline 15, 18 rows of ink and
        // 12 above the baseline, it is raised to 18 + 15 - 20 = 13 so the last row fits; the
        // reported top is then 13 - 15 + 16 = 14.
        const int32_t placed = std::max(std::min(ink_above, e.baseline), h + e.baseline - kCell);
        m.top = placed - e.baseline + kReportedBaseline;
        // Keeps the ink within columns 1 to 18. For a width of 10, a left edge of 12 becomes 9, 0
        // becomes 1, and 5 stays.
        m.left = x0 > 19 - m.width ? 19 - m.width : x0 < 2 ? 1 : x0;
        // The pen never stops short of the ink's right edge, which the bold columns or the shift
        // above may have moved.
        m.advance = std::max(m.advance, static_cast<float>(m.left + m.width));
    }
    info.weight = e.weight;
    info.scale_x = info.scale_y = t;
    info.box_x = x0;
    info.box_y = y0;
    return e.glyph_infos.emplace(code, info).first->second;
}

int32_t subpixel(float position) {
    // Written as a negation so that NaN also gives 0. The result is 0 to 63, 0.5 giving 32, which
    // fits the six bits render() reserves for it.
    if (!(position > 0.0f)) {
        return 0;
    }
    return position >= 1.0f ? 63 : std::min(static_cast<int32_t>(position * 64.0f), 63);
}

GlyphBitmap rasterise(const GlyphInfo& info, int32_t sx, int32_t sy) {
    GlyphBitmap bitmap;
    if (info.font == nullptr || info.metrics.width <= 0) {
        return bitmap;
    }
    const stbtt_fontinfo& face = info.font->face;
    const float shift_x = static_cast<float>(sx) / 64.0f;
    const float shift_y = static_cast<float>(sy) / 64.0f;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Measured again with the shift, since moving the outline by part of a pixel can make it touch
    // another row or column.
    stbtt_GetGlyphBitmapBoxSubpixel(&face, info.glyph, info.scale_x, info.scale_y, shift_x, shift_y, &x0, &y0,
                                    &x1, &y1);
    bitmap.width = std::max(x1 - x0, 0);
    bitmap.height = std::max(y1 - y0, 0);
    bitmap.offset_x = x0 - info.box_x;
    bitmap.offset_y = y0 - info.box_y;
    bitmap.pixels.assign(static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height), 0);
    if (bitmap.pixels.empty()) {
        return bitmap;
    }
    stbtt_MakeGlyphBitmapSubpixel(&face, bitmap.pixels.data(), bitmap.width, bitmap.height, bitmap.width,
                                  info.scale_x, info.scale_y, shift_x, shift_y, info.glyph);
    if (info.weight > 0) {
        // Each column takes the strongest of itself and the `weight` columns
        // to its left, so strokes thicken to the right.
        const int32_t wide = bitmap.width + info.weight;
        std::vector<uint8_t> bold(static_cast<size_t>(wide) * static_cast<size_t>(bitmap.height), 0);
        for (int32_t r = 0; r < bitmap.height; ++r) {
            const uint8_t* in = bitmap.pixels.data() + static_cast<size_t>(r) * bitmap.width;
            uint8_t* out = bold.data() + static_cast<size_t>(r) * wide;
            for (int32_t c = 0; c < wide; ++c) {
                uint8_t v = 0;
                // The window is clipped at both ends of the row. At weight 1 the row 0, 200, 50
                // becomes 0, 200, 200, 50.
                for (int32_t k = std::max(c - info.weight, 0); k <= std::min(c, bitmap.width - 1); ++k) {
                    v = std::max(v, in[k]);
                }
                out[c] = v;
            }
        }
        bitmap.pixels = std::move(bold);
        bitmap.width = wide;
    }
    return bitmap;
}

}  // namespace

bool ready() {
    const FontEngine& e = loaded_engine();
    return e.chosen != nullptr || e.fallback != nullptr;
}

GlyphMetrics metrics(uint32_t code) {
    FontEngine& e = loaded_engine();
    return find_glyph_info(e, code).metrics;
}

GlyphBitmap render(uint32_t code, float x, float y) {
    FontEngine& e = loaded_engine();
    const int32_t sx = subpixel(x);
    const int32_t sy = subpixel(y);
    // Code point, then six bits each for x and y: U+0041 at x 0.5 and y 0 gives 0x41800.
    const uint64_t key = (uint64_t{code} << 12) | (uint64_t(sx) << 6) | uint64_t(sy);
    if (const auto found = e.bitmaps.find(key); found != e.bitmaps.end()) {
        return found->second;
    }
    GlyphBitmap bitmap = rasterise(find_glyph_info(e, code), sx, sy);
    if (e.bitmaps.size() >= kMaxCachedBitmaps) {
        e.bitmaps.clear();
    }
    // The cache keeps its own copy, so the caller's bitmap outlives any clearing.
    e.bitmaps.emplace(key, bitmap);
    return bitmap;
}

void reload() {
    FontEngine& e = loaded_engine();
    // Cleared before the load, because the entries hold pointers to the chosen font that
    // load_fonts() destroys.
    e.glyph_infos.clear();
    e.bitmaps.clear();
    load_fonts(e);
    // Raised before the hook runs, so the hook already sees the new generation and the new fonts.
    g_generation.fetch_add(1);
    if (g_reload_hook != nullptr) {
        g_reload_hook();
    }
}

void set_reload_hook(void (*hook)()) {
    g_reload_hook = hook;
}

uint64_t generation() {
    return g_generation.load();
}

std::string active_name() {
    const FontEngine& e = loaded_engine();
    if (e.chosen) {
        return e.chosen->name;
    }
    return e.fallback ? e.fallback->name : std::string();
}

std::string fallback_name() {
    const FontEngine& e = loaded_engine();
    return e.fallback ? e.fallback->name : std::string();
}

std::string problem() {
    return loaded_engine().problem;
}

// Has no effect on a fallback that is already open; reset_engine_for_tests() makes the next use
// read the new list.
void set_fallback_candidates_for_tests(std::optional<std::vector<std::string>> paths) {
    candidates_override() = std::move(paths);
}

// Destroys the fonts and caches together; the override, the reload hook and the reported code
// points stay.
void reset_engine_for_tests() {
    engine_slot().reset();
}

void forget_reported_missing_for_tests() {
    reported().clear();
}

void drop_glyph_caches_for_tests() {
    FontEngine& e = loaded_engine();
    e.glyph_infos.clear();
    e.bitmaps.clear();
}

CacheSizes cache_sizes_for_tests() {
    const FontEngine& e = loaded_engine();
    return {e.glyph_infos.size(), e.bitmaps.size()};
}

}  // namespace kelvane::fonts
