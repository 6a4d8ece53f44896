// The checked reading of a font file's tables. stb_truetype trusts every
// offset and count of the file it is given; font files come from the
// player's folders, so everything it will read is checked here first, against
// the size of the mapped file: the collection header, the table directory,
// the tables the face needs, the character map, the name records, the CFF
// structures and, glyph by glyph, the outlines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <stb/stb_truetype.h>

namespace kelvane::fonts {

using FontBytes = std::span<const uint8_t>;

// Initialises `face` on face `index` of the file when its tables hold
// together; false, leaving `face` unusable, otherwise (or for a face the file
// does not have).
bool init_face(FontBytes bytes, int32_t index, stbtt_fontinfo& face);

// The font's design units per em (head table), never 0 for a face that
// init_face accepted.
uint32_t units_per_em(const stbtt_fontinfo& face);

// Glyphs of the face, from its maxp table.
uint32_t glyph_count(const stbtt_fontinfo& face);

// The glyph of a code point: 0 when the face has none or its outline cannot
// be read safely.
int find_glyph(FontBytes bytes, const stbtt_fontinfo& face, uint32_t code);

// The bytes of a record of the name table (platform, encoding, language,
// name ID), when the face has it and it lies inside the file.
std::optional<std::span<const uint8_t>> name_record(FontBytes bytes, const stbtt_fontinfo& face,
                                                    int platform, int encoding, int language,
                                                    int name_id);

}  // namespace kelvane::fonts
