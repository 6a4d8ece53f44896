/*
 * Draws the rows that choose the game's font and stroke weight, a sample strip in that font, and
 * the list of fonts that takes over the page. A choice goes into the current settings, is saved,
 * and is then applied by fonts::reload(). The strip is composed on the CPU from glyph bitmaps,
 * then uploaded as a texture; that work is repeated only when the font generation, the text size
 * or the renderer changes, or the texture is gone. Flags at file scope carry the open list and the
 * pending focus requests from one frame to the next.
 */
#include "menu/font_rows.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/user_data_folder.h"
#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/vulkan_shell.h"
#include "system/font_catalog.h"
#include "system/font_engine.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/menu_state.h"
#include "menu/open_folder.h"

namespace kelvane::ui {

namespace {

bool picker_open = false;
bool refocus_font_row = false;
// Asks the list to focus the selected entry once, in the first frame after it opens; left set, it
// would pull the focus back there while the player moves.
bool focus_current_entry = false;


// Latin words, digits and two Japanese words, as the game's text mixes them.
constexpr char32_t kSample[] = U"Lap 3 of 5, 1280 points, 41.92 s: \u30B9\u30D4\u30FC\u30C9 \u8A18\u9332!";
// The count leaves out the terminating zero. Of the 42 characters 36 are half width and 6 full, so
// at size 40 they take 36 x 20 + 6 x 40 = 960 of the 1024 columns; from size 44 on the end is cut
// off.
static_assert(std::size(kSample) - 1 == 42);

// The strip's pixels and what they were drawn for. size and generation together tell whether the
// texels are still current; texture holds the uploaded copy and belongs to renderer.
struct Preview {
    std::vector<uint8_t> texels = std::vector<uint8_t>(size_t{kPreviewWidth} * kPreviewHeight * 4);
    int32_t size = 0;
    uint32_t filled = 0;
    // The largest value means not drawn yet: it differs from the generation the font engine
    // reports, which forces a redraw.
    uint64_t generation = std::numeric_limits<uint64_t>::max();
    uint64_t redraws = 0;
    gpu::VulkanRenderer* renderer = nullptr;
    void* texture = nullptr;
};

Preview& preview() {
    static Preview p;
    return p;
}

using Cell = std::array<float, 20 * 20>;

// Merges a glyph bitmap into the cell and clips what falls outside the 20 x 20 texels. The larger
// coverage wins instead of the sum, so overlapping drawings cannot exceed 1.
void add_bitmap(Cell& cell, const fonts::GlyphBitmap& bitmap, int32_t row0, int32_t column0) {
    for (int32_t j = 0; j < bitmap.height; ++j) {
        const int32_t row = row0 + bitmap.offset_y + j;
        if (row < 0 || row >= 20) {
            continue;
        }
        for (int32_t i = 0; i < bitmap.width; ++i) {
            const int32_t column = column0 + bitmap.offset_x + i;
            // Checked against the pixel count as well, so a bitmap with fewer pixels than its
            // width and height promise is read only as far as it goes.
            const size_t index = size_t(j) * size_t(bitmap.width) + size_t(i);
            if (column < 0 || column >= 20 || index >= bitmap.pixels.size()) {
                continue;
            }
            float& texel = cell[size_t(row) * 20 + size_t(column)];
            texel = std::max(texel, bitmap.pixels[index] / 255.0f);
        }
    }
}

// Reads zero outside the cell, which lets resample take neighbours beyond the edge and fade the
// glyph out there.
float cell_at(const Cell& cell, int32_t row, int32_t column) {
    return row < 0 || row >= 20 || column < 0 || column >= 20 ? 0.0f : cell[size_t(row) * 20 + size_t(column)];
}

// The glyph's 20 x 20 cell resampled into columns x .. x + w - 1, rows
// 0 .. s - 1 of the texture.
void resample(const Cell& cell, std::vector<uint8_t>& texels, uint32_t x, int32_t w, int32_t s) {
    for (int32_t t = 0; t < s; ++t) {
        // Spreads 22 rows over the s output rows although the cell has 20, which leaves a gap at
        // the bottom. With s = 44, t = 0 gives -0.25, a blend of row -1 (zero) and row 0 at 0.75;
        // t = 43 gives 21.25, which is blank.
        const float sy = (static_cast<float>(t) + 0.5f) * 22.0f / static_cast<float>(s) - 0.5f;
        const int32_t y0 = static_cast<int32_t>(std::floor(sy));
        const float fy = sy - static_cast<float>(y0);
        for (int32_t u = 0; u < w; ++u) {
            // Maps the 20 columns onto w, so a half-width character has its whole cell squeezed
            // into s / 2 columns.
            const float sx = (static_cast<float>(u) + 0.5f) * 20.0f / static_cast<float>(w) - 0.5f;
            const int32_t x0 = static_cast<int32_t>(std::floor(sx));
            const float fx = sx - static_cast<float>(x0);
            const float sample = (1 - fy) * ((1 - fx) * cell_at(cell, y0, x0) + fx * cell_at(cell, y0, x0 + 1)) +
                                 fy * ((1 - fx) * cell_at(cell, y0 + 1, x0) + fx * cell_at(cell, y0 + 1, x0 + 1));
            const uint8_t a = sample > 1 ? 255 : static_cast<uint8_t>(std::max(sample, 0.0f) * 255 + 0.5f);
            // Stays inside the texture because redraw stops before x + w passes 1024 and
            // preview_text_size keeps s within 64. The colour is white with the coverage in alpha,
            // so the tint given to AddImage decides the text's colour.
            uint8_t* texel = &texels[(size_t(t) * kPreviewWidth + x + size_t(u)) * 4];
            texel[0] = 255;
            texel[1] = 255;
            texel[2] = 255;
            texel[3] = a;
        }
    }
}

// Composes the sample from left to right, one cell per character, and stops at the first that no
// longer fits. It changes only the CPU copy; draw_preview uploads it. The texels are cleared first
// because a smaller size would leave parts of the old text behind.
void redraw(Preview& p, int32_t s) {
    std::fill(p.texels.begin(), p.texels.end(), uint8_t{0});
    uint32_t x = 0;
    for (const char32_t* c = kSample; *c != 0; ++c) {
        // Code points below U+0250 and the half-width katakana U+FF61 to U+FF9F advance by s / 2,
        // the others by s. At size 37, "L" takes 18 columns and U+30B9 takes 37.
        const bool half = *c < 0x250 || (*c >= 0xFF61 && *c <= 0xFF9F);
        const int32_t w = half ? s / 2 : s;
        if (x + static_cast<uint32_t>(w) > kPreviewWidth) {
            break;
        }
        if (*c != U' ') {
            Cell cell{};
            const fonts::GlyphMetrics metrics = fonts::metrics(*c);
            // A glyph that is not found or has no width leaves an empty cell, but the text still
            // advances past it.
            if (metrics.width > 0 && metrics.found) {
                const int32_t row0 = 16 - metrics.top;
                // Half-width glyphs are centred in the cell: a width of 9 starts at column 5.
                // Full-width ones keep their own left offset.
                const int32_t column0 = half ? (20 - metrics.width) / 2 : metrics.left;
                add_bitmap(cell, fonts::render(*c, 0, 0), row0, column0);
                // A second drawing one column to the left is merged with the first, which widens
                // the strokes before the squeeze to half width thins them.
                if (half) {
                    add_bitmap(cell, fonts::render(*c, 33.0f / 64, 0), row0, column0 - 1);
                }
            }
            resample(cell, p.texels, x, w, s);
        }
        x += static_cast<uint32_t>(w);
    }
    p.size = s;
    p.filled = x;
    p.generation = fonts::generation();
    ++p.redraws;
}

// Works in a fixed order: drop a stale texture, redraw the texels if they are out of date, upload
// them, then place the image.
void draw_preview() {
    Preview& p = preview();
    const int32_t s = preview_text_size(ImGui::GetIO().DisplaySize.y);
    Layer& layer = Layer::get();
    gpu::VulkanRenderer* renderer = layer.shell != nullptr ? host::vulkan_renderer(layer.shell) : nullptr;
    // The texture is set only while p.renderer is a live pointer equal to renderer, so a null
    // renderer already differs here and has_ui_texture is not called on it. The same rule covers
    // update_ui_texture below.
    if (renderer != p.renderer || (p.texture != nullptr && !renderer->has_ui_texture(p.texture))) {
        // A new interface has none of the old texture's texels.
        p.renderer = renderer;
        p.texture = nullptr;
        // Textures are created only in the redraw branch, so the generation must be made stale for
        // a new one to appear.
        p.generation = std::numeric_limits<uint64_t>::max();
    }
    if (p.generation != fonts::generation() || p.size != s) {
        redraw(p, s);
        if (p.texture != nullptr) {
            renderer->update_ui_texture(p.texture, p.texels.data());
        } else if (renderer != nullptr) {
            // A new texture takes its first texels as it is made.
            p.texture = renderer->create_ui_texture(kPreviewWidth, kPreviewHeight, p.texels.data());
        }
    }
    const float font = std::round(px());
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, font + static_cast<float>(s)));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(o.x + u(16), o.y + u(4)), ImVec2(o.x + width - u(16), o.y + font + s - u(4)),
                        0x5A000000, u(6));
    if (p.texture != nullptr) {
        // Crops instead of shrinking: the same width sets the image size and the texture
        // coordinate, so 512 pixels show the left half of the 1024 texels at one texel per pixel.
        // A very narrow window makes this negative, and the image is left out.
        const float iw = std::min(width - u(48), static_cast<float>(p.filled));
        if (iw > 0) {
            const ImVec2 at(o.x + u(24), o.y + u(10));
            list->AddImage(p.texture, at, ImVec2(at.x + iw, at.y + s), ImVec2(0, 0),
                           ImVec2(iw / kPreviewWidth, static_cast<float>(s) / kPreviewHeight), kLabelColour);
        }
    }
}

const char* weight_name(uint32_t w) {
    static constexpr const char* kNames[] = {"Regular", "Bold", "Heavy"};
    return kNames[std::min<uint32_t>(w, 2)];
}

}  // namespace

// A height of 720 gives 37.06, so 37; 1080 gives 56; 1440 gives 74 and is held at 64, the height
// of the texture that resample writes to.
int32_t preview_text_size(float display_height) {
    const auto s = static_cast<int32_t>(std::lround(display_height / 272.0f * 14.0f));
    return std::clamp(s, 8, 64);
}

void font_rows() {
    fonts::start_catalog();
    settings::Settings& current = settings::current();
    section("Text");

    std::string help = "The font the game's text is drawn with. Characters it lacks, such as Japanese in a Latin "
                       "font, come from the default: " +
                       fonts::fallback_name() + ".";
    const std::string problem = fonts::problem();
    if (!problem.empty()) {
        help += "\n" + problem;
    }
    // The request must come before the Font row is drawn, as it applies to the next row.
    if (refocus_font_row) {
        focus_next_row();
        refocus_font_row = false;
    }
    const std::string value = current.font.empty()    ? "Default"
                              : !problem.empty()      ? "Default (chosen font unreadable)"
                                                      : fonts::active_name();
    if (value_row("Font", value, settings_row_options("text.font", std::move(help)))) {
        picker_open = true;
        focus_current_entry = true;
    }

    // A stored weight above 2 counts as Heavy, both for the name and for stepping: one step up
    // from it wraps to Regular.
    const uint32_t w = std::min<uint32_t>(current.weight, 2);
    const int step = choice_row("Weight", weight_name(w),
                                settings_row_options("text.weight",
                                                     "Thickens the strokes of the game's text. The game squeezes "
                                                     "Latin letters to half width, which thins them; Bold makes up "
                                                     "for it."));
    if (step != 0) {
        current.weight = static_cast<uint32_t>(wrap_index(static_cast<int>(w), step, 3));
        settings::save();
        fonts::reload();
    }

    draw_preview();

    const std::string folder = fonts::user_font_folder();
    RowOptions folder_options;
    folder_options.help = "Fonts put in this folder (.ttf, .otf, .ttc) are listed first under Font: " + folder;
    if (button_row("Open the fonts folder", folder_options, kLabelColour)) {
        open_folder(install::path_from_utf8(folder));
    }
    open_folder_note(install::path_from_utf8(folder));
}

// Closing on back still returns true, so the page beneath is first drawn in the next frame, when
// refocus_font_row puts the focus on its Font row.
bool font_list(bool back) {
    if (!picker_open) {
        return false;
    }
    if (back) {
        picker_open = false;
        refocus_font_row = true;
        return true;
    }
    settings::Settings& current = settings::current();
    heading("Font");
    ImGui::Indent(u(16));
    paragraph("The game's text changes as soon as you choose. Characters a font lacks come from the default; fonts "
              "in the fonts folder are listed first.",
              kMutedColour);
    ImGui::Unindent(u(16));
    ImGui::Dummy(ImVec2(0, u(4)));

    bool done = false;
    // A local vector for the whole call, so the pointer kept in chosen stays valid until the
    // choice is applied below.
    const std::vector<fonts::FontChoice> choices = fonts::catalog(done);
    const std::string* chosen = nullptr;
    static const std::string kDefault;

    const bool default_selected = current.font.empty();
    if (default_selected && focus_current_entry) {
        focus_next_row();
        focus_current_entry = false;
    }
    if (list_row("##default", "Default: " + fonts::fallback_name(), "Japanese", ListIcon::none, default_selected)) {
        chosen = &kDefault;
    }
    for (size_t i = 0; i < choices.size(); ++i) {
        const fonts::FontChoice& choice = choices[i];
        const bool selected = choice.value == current.font;
        const char* detail = choice.user_font ? (choice.japanese ? "Your font, Japanese" : "Your font")
                                              : (choice.japanese ? "Japanese" : "Latin");
        // The entries share the label "##font"; the index keeps their ImGui ids apart.
        ImGui::PushID(static_cast<int>(i));
        if (selected && focus_current_entry) {
            focus_next_row();
            focus_current_entry = false;
        }
        if (list_row("##font", choice.name, detail, ListIcon::none, selected)) {
            chosen = &choice.value;
        }
        ImGui::PopID();
    }
    // Dropped even if the selected font was not listed, so an entry that the search finds later
    // does not take the focus.
    focus_current_entry = false;
    if (!done) {
        ImGui::Indent(u(16));
        paragraph("Looking for installed fonts\xE2\x80\xA6", kMutedColour);
        ImGui::Unindent(u(16));
    }
    // Applied after the loop, so the selected mark is judged against one setting for the whole
    // frame.
    if (chosen != nullptr) {
        current.font = *chosen;
        settings::save();
        fonts::reload();
        picker_open = false;
        refocus_font_row = true;
    }
    return true;
}

bool font_list_open() {
    return picker_open;
}

// The vector is never resized, so the pointer stays valid; later redraws change what it points to.
const uint8_t* font_preview_texels() {
    return preview().texels.data();
}

uint32_t font_preview_filled_width() {
    return preview().filled;
}

uint64_t font_preview_redraws() {
    return preview().redraws;
}

// Leaves the redraw count running, so tests must compare it before and after.
void reset_font_rows_for_tests() {
    picker_open = false;
    refocus_font_row = false;
    focus_current_entry = false;
    Preview& p = preview();
    p.size = 0;
    p.filled = 0;
    p.generation = std::numeric_limits<uint64_t>::max();
    p.renderer = nullptr;
    p.texture = nullptr;
}

}  // namespace kelvane::ui
