/*
 * Turns a font path and face number into a loaded face, and splits the setting text that carries
 * both. Opening maps the file, checks the number against the face count, sets up the stb_truetype
 * face over the mapped bytes, then looks for a display name. The face points into the mapping, so
 * the mapping is handed to the result along with it. A failed step returns null with the error
 * text set, and the partly built objects free themselves.
 */
#include "system/font_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/user_data_folder.h"
#include "platform/line_writer.h"

namespace kelvane::fonts {

namespace {

// The language IDs tried for a Windows Unicode name, in order: English (US),
// Japanese, Chinese (PRC), Chinese (Taiwan), Korean.
constexpr int kNameLanguages[] = {1033, 1041, 2052, 1028, 1042};
constexpr int kFullNameId = 4;

// The first byte's high bits give the sequence length and each later byte carries six bits: 0xE9
// becomes C3 A9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 big-endian; a high surrogate takes the next unit as its low half
// without checking it, and a trailing odd byte is dropped.
std::string utf16be_to_utf8(std::span<const uint8_t> text) {
    std::string out;
    size_t i = 0;
    while (i + 1 < text.size()) {
        uint32_t code = (uint32_t{text[i]} << 8) | text[i + 1];
        i += 2;
        // i is already past the unit, so text[i - 2] is its high byte; D8 to DB marks a high
        // surrogate.
        if (text[i - 2] >= 0xD8 && text[i - 2] <= 0xDB && i + 1 < text.size()) {
            const uint32_t low = (uint32_t{text[i]} << 8) | text[i + 1];
            i += 2;
            // One subtraction removes both surrogate bases and adds 0x10000: D83D DE00 gives
            // 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
            code = (code << 10) + low - 0x35FDC00;
        }
        append_utf8(out, code);
    }
    return out;
}

}  // namespace

int32_t face_count(FontBytes bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "ttcf", 4) != 0) {
        return 1;
    }
    const uint32_t version = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) |
                             (uint32_t{bytes[6]} << 8) | bytes[7];
    if (version != 0x00010000 && version != 0x00020000) {
        return 1;
    }
    const int32_t count = static_cast<int32_t>((uint32_t{bytes[8]} << 24) | (uint32_t{bytes[9]} << 16) |
                                               (uint32_t{bytes[10]} << 8) | bytes[11]);
    // Each face needs a four-byte entry in the offset table after the header.
    const uint64_t room = (bytes.size() - 12) / 4;
    // A header count above INT32_MAX turns negative in the cast and lands here too.
    if (count <= 0) {
        return 1;
    }
    // A 20-byte collection claiming 5 faces has room for (20 - 12) / 4 = 2 entries, so 2 is
    // returned.
    if (static_cast<uint64_t>(count) > room) {
        return room > 0 ? static_cast<int32_t>(room) : 1;
    }
    return count;
}

std::unique_ptr<LoadedFont> open_font_file(const std::string& path, int32_t face_index,
                                           std::string& error) {
    auto file = std::make_shared<MappedFile>();
    if (!file->open(install::path_from_utf8(path))) {
        error = "cannot open " + platform::excerpt(path);
        return nullptr;
    }
    if (face_index < 0 || face_index >= face_count(file->bytes())) {
        error = platform::excerpt(path) + " has no face " + std::to_string(face_index);
        return nullptr;
    }
    auto font = std::make_unique<LoadedFont>();
    if (!init_face(file->bytes(), face_index, font->face)) {
        error = platform::excerpt(path) + " is not a TrueType or OpenType font stb_truetype can read";
        return nullptr;
    }
    // The name must be read before file is moved into the result below, which leaves the local
    // pointer null.
    font->name = font_family_name(file->bytes(), font->face);
    if (font->name.empty()) {
        font->name = install::path_to_utf8(install::path_from_utf8(path).filename());
    }
    font->file = std::move(file);
    font->path = path;
    font->face_index = face_index;
    return font;
}

std::string font_family_name(FontBytes bytes, const stbtt_fontinfo& face) {
    // The first language with a record wins, even if its text is empty; the Mac Roman record is
    // tried only when none matches.
    for (const int language : kNameLanguages) {
        if (const auto text = name_record(bytes, face, STBTT_PLATFORM_ID_MICROSOFT,
                                          STBTT_MS_EID_UNICODE_BMP, language, kFullNameId)) {
            return utf16be_to_utf8(*text);
        }
    }
    if (const auto text = name_record(bytes, face, STBTT_PLATFORM_ID_MAC, STBTT_MAC_EID_ROMAN, 0,
                                      kFullNameId)) {
        return std::string(text->begin(), text->end());
    }
    return {};
}

void parse_value(const std::string& value, std::string& path, int32_t& index) {
    // These defaults stand on both early returns, so "a.ttf#" and "a#b.ttf" stay whole paths with
    // face 0.
    path = value;
    index = 0;
    // Searching from the end lets the path itself contain '#': "a#1#2" gives path "a#1" and face
    // 2.
    const size_t hash = value.rfind('#');
    if (hash == std::string::npos || hash + 1 == value.size()) {
        return;
    }
    for (size_t i = hash + 1; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') {
            return;
        }
    }
    path = value.substr(0, hash);
    index = static_cast<int32_t>(std::atol(value.c_str() + hash + 1));
}

}  // namespace kelvane::fonts
