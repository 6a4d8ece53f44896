// Font files and their faces: a read-only mapping of the file, the count of
// faces in a file or collection, one opened face, its display name, and the
// text form of the game-text font setting (a path, optionally "#" and a face
// number).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mapped_file.h"
#include "system/font_tables.h"

namespace kelvane::fonts {

using MappedFile = platform::MappedFile;

// One opened face. The mapping stays alive as long as the face uses it.
struct LoadedFont {
    std::shared_ptr<const MappedFile> file;
    stbtt_fontinfo face{};
    std::string name;  // the face's full name, or the file name
    std::string path;  // exactly as passed to open_font_file
    int32_t face_index = 0;
    float scale = 0.0f;  // pixels per font unit, once fitted
    float em_px = 0.0f;

    FontBytes bytes() const { return file->bytes(); }
};

// The faces of a file: 1 for a single font, the header's count for a
// collection (at least 1, and no more than its offset table can hold inside
// the file).
int32_t face_count(FontBytes bytes);

// Null with `error` set when the file cannot be mapped ("cannot open <path>"),
// lacks the face ("<path> has no face <index>") or cannot be read ("<path> is
// not a TrueType or OpenType font stb_truetype can read"). Prints nothing.
std::unique_ptr<LoadedFont> open_font_file(const std::string& path, int32_t face_index,
                                           std::string& error);

// The full name of the face (name ID 4) as UTF-8; empty when it has none.
std::string font_family_name(FontBytes bytes, const stbtt_fontinfo& face);

// Splits a text.font value into its path and face number: "a.ttc#2" is face 2
// of a.ttc; a value without a number after its last "#" is all path, face 0.
void parse_value(const std::string& value, std::string& path, int32_t& index);

}  // namespace kelvane::fonts
