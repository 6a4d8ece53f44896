// Opens damaged font files with the font-file reader and uses what it lets
// through the way the font engine and the catalog do: faces, names, glyph
// lookups, boxes, metrics and small renders. The file is a sound collection
// of two faces, one with TrueType and one with CFF outlines, with the input
// XORed onto it from its start (the collection header, the table
// directories, the tables); the first two bytes of the input cut it short.
// An empty input is the sound collection itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/font_files.h"
#include "tests/system/font_builder.h"

namespace {

using font_test::Bytes;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "font_file_fuzz: %s\n", what);
    std::abort();
}

// Few glyphs, so that the input reaches into both faces.
font_test::FontRecipe small_face(const std::u16string& name) {
    font_test::FontRecipe recipe;
    font_test::add_range(recipe, 'A', 'C');
    recipe.glyphs['g'] = {40, -200, 500, 500, 560};
    recipe.glyphs[0x3042] = {0, -100, 900, 800, 1000};
    recipe.names.push_back(font_test::windows_name(name));
    return recipe;
}

Bytes sound_collection() {
    font_test::FontRecipe first = small_face(u"First Face");
    first.names.push_back(font_test::mac_name({'M', 'a', 'c'}));
    font_test::FontRecipe second = small_face(u"Second \xD83D\xDE00");
    second.units_per_em = 2048;
    second.cff = true;
    return font_test::build_collection({first, second});
}

const std::string& file_path(int& fd) {
    static int handle = -1;
    static std::string path;
    if (handle < 0) {
        handle = memfd_create("font_file_fuzz", 0);
        if (handle < 0) {
            fail("memfd_create failed");
        }
        path = "/proc/self/fd/" + std::to_string(handle);
    }
    fd = handle;
    return path;
}

void use_face(const kelvane::fonts::LoadedFont& font) {
    const kelvane::fonts::FontBytes bytes = font.bytes();
    const stbtt_fontinfo& face = font.face;
    const uint32_t units = kelvane::fonts::units_per_em(face);
    if (units == 0) {
        fail("a face without units per em was opened");
    }
    const float scale = 16.0f / static_cast<float>(units);
    for (const uint32_t code : {0x41u, 0x67u, 0x3042u, 0xFFFFu, 0x10000u, 0x1F600u}) {
        const int glyph = kelvane::fonts::find_glyph(bytes, face, code);
        if (glyph == 0) {
            continue;
        }
        if (static_cast<uint32_t>(glyph) >= kelvane::fonts::glyph_count(face)) {
            fail("a glyph index past the glyph count");
        }
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, bearing = 0;
        stbtt_GetGlyphBox(&face, glyph, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&face, glyph, &advance, &bearing);
        stbtt_GetGlyphBitmapBoxSubpixel(&face, glyph, scale, scale, 0.5f, 0.25f, &x0, &y0, &x1, &y1);
        const int w = x1 - x0;
        const int h = y1 - y0;
        if (w > 0 && h > 0 && w <= 64 && h <= 64) {
            std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
            stbtt_MakeGlyphBitmapSubpixel(&face, pixels.data(), w, h, w, scale, scale, 0.5f, 0.25f, glyph);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) {
        return 0;
    }
    static const Bytes sound = sound_collection();
    Bytes bytes = sound;
    if (size >= 2) {
        const size_t cut = (data[0] | size_t{data[1]} << 8) % (bytes.size() + 1);
        bytes.resize(bytes.size() - cut);
        for (size_t i = 2; i < size; ++i) {
            if (i - 2 >= bytes.size()) {
                bytes.resize(i - 1);
            }
            bytes[i - 2] ^= data[i];
        }
    }
    int fd = -1;
    const std::string& path = file_path(fd);
    if (ftruncate(fd, 0) != 0 ||
        (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))) {
        fail("cannot write the font file");
    }
    const int32_t faces = kelvane::fonts::face_count(bytes);
    if (faces < 1 || (bytes.size() >= 12 && static_cast<uint64_t>(faces) > (bytes.size() - 12) / 4 + 1)) {
        fail("a face count beyond the file");
    }
    for (int32_t index = 0; index < faces && index < 4; ++index) {
        std::string error;
        const auto font = kelvane::fonts::open_font_file(path, index, error);
        if (!font) {
            if (error.empty()) {
                fail("a failed open without an error text");
            }
            continue;
        }
        if (font->name.empty()) {
            fail("a face without a name");
        }
        use_face(*font);
    }
    return 0;
}
