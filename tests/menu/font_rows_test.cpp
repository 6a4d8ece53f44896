// The Text rows and the font picker in real UI frames: the Font and Weight
// rows, the picker's focus and back rules, and the preview strip read back
// from window captures for a DejaVu face.
#include "menu/font_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "system/font_catalog.h"
#include "system/font_engine.h"
#include "tests/menu/menu_fixture.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;

// The catalog test looks an entry up by this path, while the other tests store the path itself as
// the font setting.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class FontRows : public MenuPage {
protected:
    // The font setting outlives a test, so it is cleared and the fonts reloaded before the base
    // class takes the window down.
    void TearDown() override {
        kelvane::settings::current().font.clear();
        kelvane::fonts::reload();
        MenuPage::TearDown();
    }
    // The Video page's use of the rows: the picker first, else the rows.
    void page() override {
        // The request is copied and cleared before the picker runs, so one `back_ = true` reaches
        // exactly one frame, even when a test draws several.
        const bool back = back_;
        back_ = false;
        if (!font_list(back)) {
            font_rows();
        }
        // Where the preview's image lies in this frame.
        const ImDrawList* list = ImGui::GetWindowDrawList();
        image_ = {};
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Dear ImGui draws text and plain shapes with the font atlas, so a command with
            // another texture and some indices is taken for the preview.
            if (cmd.TextureId == nullptr || cmd.TextureId == ImGui::GetIO().Fonts->TexID || cmd.ElemCount == 0) {
                continue;
            }
            // The bounds start inside out, so the first vertex sets all four sides.
            Rect r{1e9f, 1e9f, -1e9f, -1e9f};
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                // Indices count from the command's own vertex offset, and the command's indices
                // from its own index offset; leaving either out would read another command's
                // vertices.
                const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]];
                r = {std::min(r.x0, v.pos.x), std::min(r.y0, v.pos.y), std::max(r.x1, v.pos.x), std::max(r.y1, v.pos.y)};
            }
            image_ = r;
            image_texture_ = cmd.TextureId;
        }
    }
    // These frames go through the panel, so `focus_` is applied and `footer_` refreshed;
    // bare_frames() does neither.
    bool frames_of_page(int n) {
        return frames(n, [this] { page(); });
    }
    // The rows alone in a window over the whole display, so that the strip
    // is never clipped by a panel's content area.
    bool bare_frames(int n) {
        return run_frames(n, [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            page();
            ImGui::End();
        });
    }
    void use_dejavu() {
        kelvane::settings::current().font = kDejaVu;
        kelvane::fonts::reload();
    }
    // The new size may take several event rounds to arrive, so up to 100 are tried, 10 ms apart.
    // It gives up silently, and a caller that depends on the size has to check it afterwards.
    void resize(int width, int height) {
        SDL_SetWindowSize(shell_->window(), width, height);
        for (int i = 0; i < 100; ++i) {
            shell_->pump_events();
            int h = 0;
            SDL_GetWindowSize(shell_->window(), nullptr, &h);
            // The UI's display size is refreshed by drawing, so each round needs a frame before
            // the heights are compared.
            bare_frames(1);
            if (h == height && static_cast<int>(ImGui::GetIO().DisplaySize.y) == height) {
                return;
            }
            SDL_Delay(10);
        }
    }

    bool back_ = false;
    // In window pixels, from the last frame drawn; all zero when that frame had no preview.
    Rect image_;
    ImTextureID image_texture_ = nullptr;
};

TEST_F(FontRows, TheFontRowOpensThePickerAndBackGivesItTheFocusAgain) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    const std::vector<std::string> rows = dump([this] { page(); });
    EXPECT_TRUE(rows.empty()) << "the Video page records these rows as one entry";
    focus_ = "Font";
    frames_of_page(1);
    EXPECT_NE(footer_.find("come from the default: " + kelvane::fonts::fallback_name() + "."), std::string::npos)
        << footer_;
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    // While `focus_` is set, every frame forces the focus onto that label, which would hide the
    // picker's own choice of entry.
    focus_.clear();
    ASSERT_TRUE(font_list_open());

    // The picker's first frame gives the current entry (Default) the focus.
    ImGuiID default_id = 0;
    frames(1, [&] {
        // An ID depends on the window and ID stack it is asked in, so it is taken inside the
        // frame, where the picker's entries get theirs.
        default_id = ImGui::GetID("##default");
        page();
    });
    EXPECT_EQ(ImGui::GetFocusID(), default_id);

    back_ = true;
    frames_of_page(1);
    EXPECT_FALSE(font_list_open());
    // The first frame hands over the back request; this second one draws the page with the picker
    // closed, and its footer is the one checked.
    frames_of_page(1);
    EXPECT_NE(footer_.find("The font the game's text is drawn with."), std::string::npos)
        << "the Font row has the focus again: " << footer_;
}

TEST_F(FontRows, ChoosingAnEntryStoresItsValueAndClosesThePicker) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    kelvane::fonts::start_catalog();
    bool done = false;
    std::vector<kelvane::fonts::FontChoice> choices;
    // The catalog is filled in the background and polled for up to 600 × 50 ms, 30 seconds. The
    // list is used only once `done` is set.
    for (int i = 0; i < 600 && !done; ++i) {
        choices = kelvane::fonts::catalog(done);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    const auto dejavu = std::find_if(choices.begin(), choices.end(),
                                     [](const kelvane::fonts::FontChoice& c) { return c.path == kDejaVu; });
    ASSERT_NE(dejavu, choices.end());
    const size_t index = static_cast<size_t>(dejavu - choices.begin());
    kelvane::settings::current().font = dejavu->value;
    kelvane::fonts::reload();
    focus_ = "Font";
    frames_of_page(1);
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    focus_.clear();
    ASSERT_TRUE(font_list_open());
    ImGuiID entry = 0;
    frames(1, [&] {
        // The picker's entries share one label and differ by the catalog index pushed before it,
        // so the test has to push the same index to get the same ID.
        ImGui::PushID(static_cast<int>(index));
        entry = ImGui::GetID("##font");
        ImGui::PopID();
        page();
    });
    EXPECT_EQ(ImGui::GetFocusID(), entry) << "the current font's entry";

    // Enter chooses the focused entry; then the default, through its row.
    const uint64_t generation = kelvane::fonts::generation();
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    EXPECT_FALSE(font_list_open());
    EXPECT_EQ(kelvane::settings::current().font, dejavu->value);
    // The chosen font equals the one already set, yet choosing it must still reload.
    EXPECT_NE(kelvane::fonts::generation(), generation) << "reloaded";
    focus_ = "Font";
    frames_of_page(1);
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    // This entry has no index pushed around its label, so the fixture can focus it by name, unlike
    // the catalog's entries.
    focus_ = "##default";
    frames_of_page(1);
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    EXPECT_EQ(kelvane::settings::current().font, "");
}

TEST_F(FontRows, AFontSetByTheEnvironmentCannotBeChosen) {
    // The variable is in place before the settings store is reset and the fonts are reloaded.
    environment_.set("VESK_FONT", kDejaVu);
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    kelvane::fonts::reload();
    focus_ = "Font";
    frames_of_page(1);
    EXPECT_NE(footer_.find("\nSet by VESK_FONT"), std::string::npos) << footer_;
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    EXPECT_FALSE(font_list_open());
}

TEST_F(FontRows, WeightWrapsAtBothEndsAndReloadsTheFonts) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    focus_ = "Weight";
    struct Case {
        uint32_t weight;
        SDL_Scancode key;
        uint32_t next;
    };
    // Weights run from 0 to 2. The 7 stands for a stored value out of range: it steps right to 0,
    // as 2 does, where a plain (7 + 1) % 3 would give 2.
    const Case cases[] = {{2, SDL_SCANCODE_RIGHT, 0}, {0, SDL_SCANCODE_LEFT, 2}, {1, SDL_SCANCODE_RIGHT, 2},
                          {7, SDL_SCANCODE_RIGHT, 0}};
    for (const Case& c : cases) {
        kelvane::settings::current().weight = c.weight;
        // Taken after the weight is set directly, so that a change in the count can come only from
        // the key press.
        const uint64_t generation = kelvane::fonts::generation();
        press(c.key, [this] { page(); });
        EXPECT_EQ(kelvane::settings::current().weight, c.next) << c.weight;
        EXPECT_NE(kelvane::fonts::generation(), generation);
    }
}

// Each texel's picture in the window: the tint over the strip's background
// by the texel's alpha.
void expect_strip(const test_support::BmpPicture& picture, Rect image, int32_t s, uint32_t width) {
    const uint8_t* texels = font_preview_texels();
    // Texels are four bytes each with alpha last, and a row is `kPreviewWidth` texels long however
    // little of it is filled.
    const auto alpha = [&](uint32_t x, uint32_t y) { return texels[(size_t(y) * kPreviewWidth + x) * 4 + 3]; };
    // The space after "Lap" is empty: its pixels are the background.
    const uint32_t space_x = 3 * static_cast<uint32_t>(s / 2) + 1;
    // For s = 14 this samples column 3 × 7 + 1 = 22, row 7. That one pixel stands for the
    // background under the whole strip.
    const std::array<int, 3> bg = picture.at(static_cast<uint32_t>(image.x0) + space_x,
                                             static_cast<uint32_t>(image.y0) + static_cast<uint32_t>(s / 2));
    const int tint[3] = {0xF6, 0xDC, 0xAE};
    int full = 0;
    for (uint32_t y = 0; y < static_cast<uint32_t>(s); y += 1) {
        for (uint32_t x = 0; x < width; x += 1) {
            const float a = alpha(x, y) / 255.0f;
            const std::array<int, 3> got =
                picture.at(static_cast<uint32_t>(image.x0) + x, static_cast<uint32_t>(image.y0) + y);
            for (int k = 0; k < 3; ++k) {
                // A channel with background 40, tint 246 and alpha 128 should read about 40 ×
                // 0.498 + 246 × 0.502 = 143.
                const float want = static_cast<float>(bg[k]) * (1 - a) + static_cast<float>(tint[k]) * a;
                ASSERT_NEAR(got[k], want, 8.0f) << x << "," << y << " alpha " << a * 255;
            }
            full += alpha(x, y) == 255 ? 1 : 0;
        }
    }
    // A blank texture would pass every blend check above, since it leaves the background as it is;
    // this count rules that out.
    EXPECT_GT(full, 20) << "solid strokes";
}

// Columns of a glyph cell with any ink.
std::pair<int, int> ink_columns(uint32_t x0, uint32_t w, int32_t s) {
    const uint8_t* texels = font_preview_texels();
    int first = -1;
    int last = -1;
    for (uint32_t x = x0; x < x0 + w; ++x) {
        for (uint32_t y = 0; y < static_cast<uint32_t>(s); ++y) {
            if (texels[(size_t(y) * kPreviewWidth + x) * 4 + 3] != 0) {
                first = first < 0 ? static_cast<int>(x) : first;
                last = static_cast<int>(x);
            }
        }
    }
    // Both columns are inclusive and counted from the texture's left edge, not the cell's. A cell
    // without ink gives -1 for both.
    return {first, last};
}

TEST_F(FontRows, ThePreviewIsTheSampleInTheChosenFaceAtTheWindowsTextSize) {
    START_RENDERER_OR_SKIP();
    use_dejavu();
    ASSERT_TRUE(kelvane::fonts::problem().empty()) << kelvane::fonts::problem();
    struct Case {
        int width;
        int height;
        int32_t s;
        // Of the 42 code points 36 are half-width and 6 full-width. For s = 14 that is 252 + 84 =
        // 336 texels; for s = 37 the half cell rounds down to 18, giving 648 + 222 = 870.
        uint32_t filled;
    };
    // 34 half-width cells before the Japanese words, 42 code points in all.
    const Case cases[] = {{480, 272, 14, 36 * 7 + 6 * 14}, {1280, 720, 37, 36 * 18 + 6 * 37}};
    for (const Case& c : cases) {
        resize(c.width, c.height);
        bare_frames(1);
        ASSERT_EQ(preview_text_size(ImGui::GetIO().DisplaySize.y), c.s);
        EXPECT_EQ(font_preview_filled_width(), c.filled);
        const uint32_t half = static_cast<uint32_t>(c.s / 2);
        // "L" keeps to its half-width cell, as does "a" to the next.
        const auto l = ink_columns(0, half, c.s);
        EXPECT_GE(l.first, 0);
        EXPECT_LT(l.second, static_cast<int>(half));
        // U+30B9 is a katakana letter that the loaded fonts may lack, so its width is checked only
        // when a glyph is found. Its cell follows the 34 half-width ones, at column 34 × 18 = 612
        // for s = 37.
        if (kelvane::fonts::metrics(0x30B9).found) {
            const auto su = ink_columns(34 * half, static_cast<uint32_t>(c.s), c.s);
            EXPECT_GT(su.second - su.first + 1, static_cast<int>(half)) << "a full-width glyph is wider";
        }
        ASSERT_NE(image_texture_, nullptr);
        // The strip must be drawn at one pixel per texel, because expect_strip() compares them one
        // to one.
        EXPECT_FLOAT_EQ(image_.y1 - image_.y0, static_cast<float>(c.s));
        const std::filesystem::path path = folder_ / ("preview" + std::to_string(c.s) + ".bmp");
        // The capture is asked for first and the next frame fills it, so the file is read only
        // after that frame.
        shell_->capture_window(path.string());
        bare_frames(1);
        const test_support::BmpPicture picture = test_support::read_bmp(path);
        ASSERT_EQ(picture.height, static_cast<uint32_t>(c.height));
        expect_strip(picture, image_, c.s, static_cast<uint32_t>(image_.x1 - image_.x0));
    }
}

TEST_F(FontRows, AtSixtyFourTheLineEndsAtTheTextureAndTheStripShowsWhatFits) {
    START_RENDERER_OR_SKIP();
    use_dejavu();
    resize(960, 1240);
    bare_frames(1);
    // At 28 texels for 544 lines, 1234 lines come to 63.5 and round to 64, while 1233 fall short.
    // resize() does not report a height it never reached, so the test skips here.
    if (ImGui::GetIO().DisplaySize.y < 1234) {
        GTEST_SKIP() << "the X server keeps the window at " << ImGui::GetIO().DisplaySize.y << " lines";
    }
    EXPECT_EQ(preview_text_size(ImGui::GetIO().DisplaySize.y), 64);
    // The whole line would need 36 × 32 + 6 × 64 = 1536 texels, so it is cut at the texture's
    // width.
    EXPECT_EQ(font_preview_filled_width(), 1024u) << "32 half-width cells of 32 texels";
    const auto l = ink_columns(0, 32, 64);
    EXPECT_LT(l.second, 32);
    // The window is 960 wide, narrower than the filled line, so the comparison below covers just
    // the columns that are drawn.
    const float shown = image_.x1 - image_.x0;
    EXPECT_LT(shown, 1024.0f) << "at most W - u(48) texels";
    const std::filesystem::path path = folder_ / "preview64.bmp";
    shell_->capture_window(path.string());
    bare_frames(1);
    const test_support::BmpPicture picture = test_support::read_bmp(path);
    expect_strip(picture, image_, 64, static_cast<uint32_t>(shown));
}

TEST_F(FontRows, AFrameWithoutANewSizeOrFontRedrawsAndUploadsNothing) {
    START_RENDERER_OR_SKIP();
    use_dejavu();
    // The first frame does the drawing and uploading a new font needs, so the counts are taken
    // after it.
    frames_of_page(1);
    const uint64_t redraws = font_preview_redraws();
    const uint64_t uploads = renderer()->ui_texture_uploads();
    frames_of_page(5);
    EXPECT_EQ(font_preview_redraws(), redraws);
    EXPECT_EQ(renderer()->ui_texture_uploads(), uploads);
    // 550 lines round to the same 28-pixel text as 544.
    resize(960, 550);
    EXPECT_EQ(font_preview_redraws(), redraws);
    kelvane::fonts::reload();
    frames_of_page(1);
    EXPECT_EQ(font_preview_redraws(), redraws + 1);
    // Counted from before the resize, so this also shows that the resize uploaded nothing.
    EXPECT_EQ(renderer()->ui_texture_uploads(), uploads + 1);
    frames_of_page(2);
    EXPECT_EQ(renderer()->ui_texture_uploads(), uploads + 1);
}

}  // namespace
}  // namespace ui_test
