// The save list dialog that the savedata utility's list requests open: its
// refusal without an interface, its icons' decoding and cache, and in a
// window the phases, the questions, focus, confirm and back from keys, the
// mouse and the gamepad, the callback and the log lines, read back from
// captures where it matters.
#include <gtest/gtest.h>
#include <imgui.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/scoped_process_state.h"
#include "ui/layer.h"
#include "ui/save_icons.h"
#include "ui/save_list.h"
#include "menu/saves_screen.h"
#include "menu/texture_pack_screen.h"
#include "tests/ui/ui_fixture.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace ui_test {
namespace {

using kelvane::ui::SaveListEntry;
using kelvane::ui::SaveListMode;
using kelvane::ui::SaveListOutcome;
using kelvane::ui::SaveListRequest;

// A PNG of one colour (RGBA), made at test time.
std::vector<uint8_t> png_of(int width, int height, uint32_t rgba) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = rgba >> 24;
        pixels[i + 1] = (rgba >> 16) & 0xFF;
        pixels[i + 2] = (rgba >> 8) & 0xFF;
        pixels[i + 3] = rgba & 0xFF;
    }
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::vector<uint8_t>*>(context);
            bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, width, height, 4, pixels.data(), width * 4);
    return out;
}

SaveListEntry stored(const std::string& name) {
    SaveListEntry entry;
    entry.name = name;
    entry.exists = true;
    entry.title = "Title " + name;
    entry.save_title = "Slot " + name;
    entry.detail = "100% done %s %n";
    entry.date = "2026-01-02   03:04";
    entry.size_kb = 5;
    return entry;
}

SaveListEntry free_slot(const std::string& name) {
    SaveListEntry entry;
    entry.name = name;
    return entry;
}

struct Record {
    std::vector<uint64_t> acts;
    std::vector<std::optional<uint64_t>> closes;
    kelvane::ui::SaveListClosed closed() {
        return [this](std::optional<uint64_t> row) { closes.push_back(row); };
    }
};

SaveListRequest request_of(SaveListMode mode, std::vector<SaveListEntry> entries, uint64_t focus, Record& record) {
    SaveListRequest request;
    request.mode = mode;
    request.entries = std::move(entries);
    request.focus = focus;
    request.act = [&record, mode](uint64_t row) {
        record.acts.push_back(row);
        SaveListOutcome outcome;
        outcome.ok = true;
        outcome.message = mode == SaveListMode::Save ? "Save completed." : "Load completed.";
        if (mode == SaveListMode::Save) {
            outcome.updated = stored("NEW");
        }
        return outcome;
    };
    return request;
}

TEST(SaveList, ShowsNothingWithoutAnInterfaceOrRows) {
    kelvane::ui::Layer::get().shell = nullptr;
    Record record;
    EXPECT_FALSE(kelvane::ui::open_game_save_list(request_of(SaveListMode::Load, {stored("A")}, 0, record),
                                                  record.closed()));
    EXPECT_FALSE(kelvane::ui::save_list_open());
    kelvane::ui::cancel_save_list();
    EXPECT_TRUE(record.closes.empty());
    EXPECT_STREQ(kelvane::ui::save_list_mode_label(SaveListMode::Load), "Load");
    EXPECT_STREQ(kelvane::ui::save_list_mode_label(SaveListMode::Save), "Save");
    EXPECT_STREQ(kelvane::ui::save_list_mode_label(SaveListMode::Delete), "Delete");
    EXPECT_STREQ(kelvane::ui::save_list_mode_label(static_cast<SaveListMode>(7)), "");

    // No saves screen is open, so it draws nothing and no restart was asked
    // for; the texture-pack screen is not there yet.
    EXPECT_FALSE(kelvane::ui::save_screen(false));
    EXPECT_FALSE(kelvane::ui::save_screen_open());
    EXPECT_FALSE(kelvane::ui::take_restart_request());
    EXPECT_FALSE(kelvane::ui::texture_pack_screen(true));
    EXPECT_FALSE(kelvane::ui::texture_pack_screen_open());
    EXPECT_FALSE(kelvane::ui::texture_pack_import_busy());
}

// After a key cap the confirm hint names its action, never the key again.
TEST(SaveList, TheFooterWordsFollowTheirGlyph) {
    struct Case {
        bool confirm;
        bool gamepad;
        const char* label;
    };
    for (const Case& c : {Case{true, false, "Select"}, Case{false, false, "Back"}, Case{true, true, "Enter"},
                          Case{false, true, "Back"}}) {
        EXPECT_STREQ(kelvane::ui::save_list_hint_label(c.confirm, c.gamepad), c.label)
            << "confirm " << c.confirm << ", gamepad " << c.gamepad;
    }
}

TEST(SaveIcons, AreDecodedOnlyWithinTheirLimits) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool decoded;
        uint32_t width;
        uint32_t height;
    };
    std::vector<uint8_t> padded = png_of(8, 8, 0xFF0000FF);
    padded.resize(kelvane::ui::kMaxIconBytes + 1);
    const std::vector<uint8_t> whole = png_of(16, 16, 0xFF);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 40);
    const std::vector<Case> cases = {
        {"an icon", png_of(144, 80, 0x00FF00FF), true, 144, 80},
        {"the largest side", png_of(512, 4, 0x00FF00FF), true, 512, 4},
        {"too wide", png_of(513, 4, 0x00FF00FF), false, 0, 0},
        {"too tall", png_of(4, 600, 0x00FF00FF), false, 0, 0},
        {"over a mebibyte", padded, false, 0, 0},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, false, 0, 0},
        {"a cut PNG", cut, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgba;
        uint32_t width = 0;
        uint32_t height = 0;
        EXPECT_EQ(kelvane::ui::decode_icon(c.bytes, rgba, width, height), c.decoded) << c.what;
        if (c.decoded) {
            EXPECT_EQ(width, c.width) << c.what;
            EXPECT_EQ(height, c.height) << c.what;
            ASSERT_EQ(rgba.size(), size_t(width) * height * 4) << c.what;
            EXPECT_EQ(rgba[1], 0xFF) << c.what;
        }
    }
}

int textures_made = 0;
void* counting_maker(const uint8_t*, uint32_t, uint32_t) {
    ++textures_made;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + textures_made));
}

TEST(SaveIcons, EachIconIsMadeOnceAndTheCacheHoldsThirtyTwo) {
    EXPECT_EQ(kelvane::ui::icon_hash({}), 0xcbf29ce484222325ull);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(kelvane::ui::icon_hash(a), 0xaf63dc4c8601ec8cull);
    const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(kelvane::ui::icon_hash(foobar), 0x85944171f73967e8ull);

    kelvane::ui::reset_save_icons_for_tests();
    kelvane::ui::set_icon_texture_maker(counting_maker);
    textures_made = 0;
    const std::vector<uint8_t> broken = {'n', 'o', 'p', 'e'};
    const kelvane::ui::IconTexture* failed = kelvane::ui::save_icon(broken);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->texture, nullptr);
    EXPECT_EQ(kelvane::ui::save_icon(broken), failed) << "a failed decode is not retried";
    EXPECT_EQ(kelvane::ui::save_icon({}), nullptr);
    std::vector<std::vector<uint8_t>> icons;
    for (int i = 0; i < 32; ++i) {
        icons.push_back(png_of(2, 2, 0x01020300u + static_cast<uint32_t>(i)));
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 31; ++i) {
            const kelvane::ui::IconTexture* icon = kelvane::ui::save_icon(icons[i]);
            ASSERT_NE(icon, nullptr) << i;
            EXPECT_NE(icon->texture, nullptr) << i;
            EXPECT_EQ(icon->width, 2u);
        }
    }
    EXPECT_EQ(textures_made, 31) << "each distinct icon once";
    EXPECT_EQ(kelvane::ui::save_icon_count(), 32u);
    // The 33rd distinct icon is neither decoded nor remembered.
    EXPECT_EQ(kelvane::ui::save_icon(icons[31]), nullptr);
    EXPECT_EQ(textures_made, 31);
    EXPECT_EQ(kelvane::ui::save_icon_count(), 32u);
    kelvane::ui::set_icon_texture_maker(nullptr);
    kelvane::ui::reset_save_icons_for_tests();
}

class SaveListWindow : public WindowedLayer {
protected:
    // The Esc rule waits 100 ms of the layer's clock before it backs out; a
    // guest frame's 1/60 s per frame here, so an unthrottled window on a
    // quiet machine resolves it at the same frame as a loaded one.
    static inline int64_t frame_clock_ns = 0;
    static int64_t frame_clock() { return frame_clock_ns; }

    void SetUp() override {
        WindowedLayer::SetUp();
        kelvane::ui::reset_save_icons_for_tests();
        frame_clock_ns = kelvane::ui::Layer::steady_now();
        layer().clock = &frame_clock;
    }
    void TearDown() override {
        kelvane::ui::cancel_save_list();
        kelvane::ui::reset_save_icons_for_tests();
        layer().clock = &kelvane::ui::Layer::steady_now;
        WindowedLayer::TearDown();
    }
    // Guest frames, as the display flip runs them, while the list is open
    // (`frames` at most); the window is captured into `capture` at frame
    // `capture_at`, and `each` runs after every frame.
    void run_while_open(int frames, const std::filesystem::path& capture = {}, int capture_at = 2,
                        const std::function<void(int)>& each = {}) {
        for (int frame = 0; frame < frames && kelvane::ui::save_list_open(); ++frame) {
            if (frame == capture_at && !capture.empty()) {
                shell_->capture_window(capture.string());
            }
            frame_clock_ns += 16'666'667;
            layer().overlay_frame();
            present_red();
            EXPECT_TRUE(shell_->pump_events());
            if (each) {
                each(frame);
            }
        }
    }
};

TEST_F(SaveListWindow, LoadsTheRowAKeyPressConfirmsAndKeepsTheOutcomeUntilConfirmed) {
    // Down on the last row stays; Up moves; Return loads; the outcome stays
    // until the second Return.
    environment_.set("VESK_INPUT_SCRIPT", "3: key Down 1;6: key Up 1;9: key Return 1;30: key Return 1");
    START_RENDERER_OR_SKIP();
    Record record;
    std::string out;
    {
        test_support::Captured cout(std::cout);
        ASSERT_TRUE(kelvane::ui::open_game_save_list(
            request_of(SaveListMode::Load, {stored("A"), stored("B"), stored("C")}, 7, record), record.closed()));
        std::vector<kelvane::ui::SaveListView> views;
        run_while_open(60, {}, 2, [&](int) { views.push_back(kelvane::ui::save_list_view()); });
        out = cout.str();
        ASSERT_GE(views.size(), 25u);
        EXPECT_EQ(views[0].focus, 2u) << "the focus asked for lies past the last row";
        EXPECT_EQ(views[4].focus, 2u) << "no wrapping past the last row";
        EXPECT_EQ(views[7].focus, 1u);
        EXPECT_EQ(views[20].phase, 2) << "the outcome is shown";
    }
    EXPECT_NE(out.find("[ui] save list open: Load, 3 entries, on C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ui] save list: Load completed.\n"), std::string::npos) << out;
    EXPECT_EQ(record.acts, std::vector<uint64_t>{1});
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1}));
    EXPECT_FALSE(kelvane::ui::save_list_open());
    EXPECT_FALSE(layer().interactive) << "the game has its input back";
}

TEST_F(SaveListWindow, AsksWithNoHighlightedBeforeOverwritingAndDeleting) {
    // Save onto the stored row: the question with No; Return on No goes
    // back; Return asks again, Left picks Yes, Return saves, Return closes.
    // Then a delete list: Up on the first row stays, Return asks, Esc goes
    // back, Esc backs out.
    environment_.set("VESK_INPUT_SCRIPT",
                     "3: key Return 1;6: key Return 1;9: key Return 1;12: key Left 1;15: key Return 1;"
                     "18: key Return 1;40: key Up 1;43: key Return 1;46: key Escape 1;70: key Escape 1");
    START_RENDERER_OR_SKIP();
    Record record;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Save, {stored("A"), free_slot("B")}, 0, record), record.closed()));
    std::vector<kelvane::ui::SaveListView> views;
    run_while_open(40, {}, 2, [&](int) { views.push_back(kelvane::ui::save_list_view()); });
    ASSERT_GE(views.size(), 16u);
    EXPECT_EQ(views[3].phase, 1);
    EXPECT_FALSE(views[3].answer_yes) << "No is highlighted";
    EXPECT_EQ(views[6].phase, 0) << "No returns to the list";
    EXPECT_EQ(views[6].focus, 0u);
    EXPECT_EQ(views[9].phase, 1);
    EXPECT_TRUE(views[12].answer_yes);
    EXPECT_EQ(views[15].phase, 2);
    EXPECT_EQ(record.acts, std::vector<uint64_t>{0});
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{0}));

    std::string out;
    {
        test_support::Captured cout(std::cout);
        ASSERT_TRUE(kelvane::ui::open_game_save_list(
            request_of(SaveListMode::Delete, {stored("A"), stored("B")}, 0, record), record.closed()));
        views.clear();
        run_while_open(60, {}, 2, [&](int) { views.push_back(kelvane::ui::save_list_view()); });
        out = cout.str();
    }
    EXPECT_EQ(record.acts, std::vector<uint64_t>{0}) << "nothing was deleted";
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{0, std::nullopt}));
    EXPECT_NE(out.find("[ui] save list: backed out\n"), std::string::npos) << out;
}

TEST_F(SaveListWindow, ANewSaveRowActsAtOnceAndTheCallbackRunsLast) {
    environment_.set("VESK_INPUT_SCRIPT", "3: key Down 1;6: key Return 1;9: key Return 1");
    START_RENDERER_OR_SKIP();
    Record record;
    bool reopened = false;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Save, {stored("A"), free_slot("B")}, 0, record), [&](std::optional<uint64_t> row) {
            record.closes.push_back(row);
            EXPECT_FALSE(kelvane::ui::save_list_open()) << "closed before its callback";
            EXPECT_FALSE(layer().interactive);
            // The callback may open the next list.
            reopened = kelvane::ui::open_game_save_list(
                request_of(SaveListMode::Load, {stored("A")}, 0, record), record.closed());
        }));
    run_while_open(20);
    EXPECT_EQ(record.acts, std::vector<uint64_t>{1}) << "a new save is written without a question";
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(kelvane::ui::save_list_open());

    // A second open closes the first with no row; a cancel closes without
    // a line, and only once.
    ASSERT_TRUE(kelvane::ui::open_game_save_list(request_of(SaveListMode::Load, {stored("C")}, 0, record),
                                                 record.closed()));
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1, std::nullopt}));
    test_support::Captured cout(std::cout);
    kelvane::ui::cancel_save_list();
    kelvane::ui::cancel_save_list();
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1, std::nullopt, std::nullopt}));
    EXPECT_EQ(cout.str(), "");
}

TEST_F(SaveListWindow, TheGamepadConfirmsWithTheButtonTheGameAskedFor) {
    // input.confirm is east by default, so the cross is the south button:
    // with cross_confirms the south button confirms and east backs out.
    environment_.set("VESK_INPUT_SCRIPT", "8: pad dpdown 2;14: pad a 2;20: pad b 2;40: pad a 2;60: pad a 2");
    START_RENDERER_OR_SKIP();
    Record record;
    SaveListRequest request = request_of(SaveListMode::Load, {stored("A"), stored("B")}, 0, record);
    ASSERT_TRUE(kelvane::ui::open_game_save_list(std::move(request), record.closed()));
    run_while_open(35);
    EXPECT_EQ(record.acts, std::vector<uint64_t>{1});
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1}));
    EXPECT_EQ(layer().using_gamepad, 1);

    // Circle confirms: the south button now backs out.
    SaveListRequest circle = request_of(SaveListMode::Load, {stored("A"), stored("B")}, 0, record);
    circle.cross_confirms = false;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(std::move(circle), record.closed()));
    run_while_open(40);
    EXPECT_EQ(record.acts, std::vector<uint64_t>{1}) << "nothing loaded";
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1, std::nullopt}));
}

TEST_F(SaveListWindow, IconsAndPlaceholdersAreDrawnOverTheGame) {
    START_RENDERER_OR_SKIP();
    Record record;
    SaveListEntry with_icon = stored("A");
    with_icon.icon_png = png_of(144, 80, 0x00FF00FF);
    SaveListEntry without = stored("B");
    SaveListEntry broken = stored("C");
    broken.icon_png = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        // The broken icon's tile above the focused one, where it is whole.
        request_of(SaveListMode::Load, {std::move(broken), std::move(with_icon), std::move(without)}, 1, record),
        record.closed()));
    const std::filesystem::path first = folder_ / "icon.bmp";
    run_while_open(4, first, 3);
    ASSERT_TRUE(kelvane::ui::save_list_open());
    // 960 x 544: two pixels a virtual unit. The focused icon fills its box
    // at (27, 97)-(171, 177) in green; the row below, without an icon, is
    // the grey placeholder over the red game at (58.5, 190)-(139.5, 235).
    const test_support::BmpPicture picture = test_support::read_bmp(first);
    ASSERT_EQ(picture.width, 960u);
    const auto icon = picture.at(2 * 60, 2 * 150);
    EXPECT_LT(icon[0], 40);
    EXPECT_GT(icon[1], 200);
    EXPECT_LT(icon[2], 40);
    const auto placeholder = picture.at(2 * 70, 2 * 225);
    EXPECT_GT(placeholder[0], 140) << "grey at 0x88 over red";
    EXPECT_GT(placeholder[1], 40);
    EXPECT_LT(placeholder[1], 90);
    const auto game = picture.at(2 * 300, 2 * 60);
    EXPECT_GT(game[0], 200) << "the game shows around the dialog";
    EXPECT_LT(game[1], 40);
    EXPECT_EQ(kelvane::ui::save_icon_count(), 2u) << "the icon and the failed one";
}

// Each list, with the focus on its first, middle and last save, at the
// game's own 480x272 (Window size x1) and at twice it: no two tiles touch
// or cover each other, and none reaches into the header strip and its
// mode's name.
TEST_F(SaveListWindow, TheTilesKeepApartAndBelowTheHeaderInEveryList) {
    START_RENDERER_OR_SKIP();
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        for (const SaveListMode mode : {SaveListMode::Load, SaveListMode::Save, SaveListMode::Delete}) {
            for (uint64_t focus : {0, 1, 2, 5}) {
                Record record;
                std::vector<SaveListEntry> rows;
                for (const char* name : {"A", "B", "C", "D", "E", "F"}) {
                    rows.push_back(stored(name));
                }
                if (mode == SaveListMode::Save) {
                    rows.push_back(free_slot("NEW"));
                }
                ASSERT_TRUE(kelvane::ui::open_game_save_list(request_of(mode, std::move(rows), focus, record),
                                                             record.closed()));
                run_while_open(3);
                const std::vector<kelvane::ui::SaveListTile> tiles = kelvane::ui::save_list_tiles();
                const std::string name = "x" + std::to_string(scale) + " " + kelvane::ui::save_list_mode_label(mode) +
                                         " focused on " + std::to_string(focus);
                ASSERT_GE(tiles.size(), 2u) << name;
                for (size_t i = 0; i < tiles.size(); ++i) {
                    const kelvane::ui::SaveListTile& a = tiles[i];
                    EXPECT_GE(a.y, 23.0f) << name << ": row " << a.row << " reaches into the header";
                    EXPECT_LE(a.y + a.h, 272.0f) << name << ": row " << a.row << " runs off the foot";
                    for (size_t j = i + 1; j < tiles.size(); ++j) {
                        const kelvane::ui::SaveListTile& b = tiles[j];
                        const float apart = std::max(b.y - (a.y + a.h), a.y - (b.y + b.h));
                        EXPECT_GE(apart, 4.0f) << name << ": rows " << a.row << " and " << b.row << " touch";
                    }
                }
                kelvane::ui::cancel_save_list();
            }
        }
    }
}

TEST_F(SaveListWindow, TheFooterShowsKeyCapsAfterKeysAndPadGlyphsAfterThePad) {
    environment_.set("VESK_INPUT_SCRIPT", "10: pad dpright 2");
    START_RENDERER_OR_SKIP();
    Record record;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(request_of(SaveListMode::Load, {stored("A")}, 0, record),
                                                 record.closed()));
    const std::filesystem::path keys = folder_ / "keys.bmp";
    const std::filesystem::path pad = folder_ / "pad.bmp";
    run_while_open(3, keys, 2);
    run_while_open(20, pad, 18);
    ASSERT_TRUE(kelvane::ui::save_list_open());
    // The Enter cap's top edge runs along y = 250 from x = 183.5; the pad's
    // cross sits lower, inside the same place.
    const auto cap = test_support::read_bmp(keys).at(2 * 187, 2 * 250);
    EXPECT_GT(cap[1], 100) << "a grey key cap edge";
    const auto no_cap = test_support::read_bmp(pad).at(2 * 187, 2 * 250);
    EXPECT_LT(no_cap[1], 60) << "no key cap once the pad was used";
}

// The outcome closes on Enter as on Esc, and its footer names both keys.
TEST_F(SaveListWindow, TheOutcomeNamesBothKeysThatCloseIt) {
    environment_.set("VESK_INPUT_SCRIPT", "3: key Return 1");
    START_RENDERER_OR_SKIP();
    Record record;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Load, {stored("A"), stored("B"), stored("C")}, 0, record), record.closed()));
    const std::filesystem::path shot = folder_ / "outcome.bmp";
    std::vector<kelvane::ui::SaveListView> views;
    run_while_open(24, shot, 20, [&](int) { views.push_back(kelvane::ui::save_list_view()); });
    ASSERT_GE(views.size(), 21u);
    ASSERT_EQ(views[20].phase, 2) << "the outcome is shown";
    const test_support::BmpPicture picture = test_support::read_bmp(shot);
    // The key caps' top edges run along y = 250 from x = 183.5 (Enter) and
    // x = 261.5 (Esc).
    EXPECT_GT(picture.at(2 * 187, 2 * 250)[1], 100) << "the Enter cap";
    EXPECT_GT(picture.at(2 * 265, 2 * 250)[1], 100) << "the Esc cap";
    kelvane::ui::cancel_save_list();
}

// The pointer put on a point of the window (960 x 544, two pixels a virtual
// unit) and the left button pressed there for one frame.
class SaveListMouse : public SaveListWindow {
protected:
    void click_at(float x, float y) {
        SDL_Window* window = shell_->window();
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
        SDL_WarpMouseInWindow(window, static_cast<int>(2 * x), static_cast<int>(2 * y));
        SDL_Event down{};
        down.type = SDL_MOUSEBUTTONDOWN;
        down.button.windowID = SDL_GetWindowID(window);
        down.button.button = SDL_BUTTON_LEFT;
        down.button.state = SDL_PRESSED;
        down.button.clicks = 1;
        down.button.x = static_cast<int>(2 * x);
        down.button.y = static_cast<int>(2 * y);
        SDL_PushEvent(&down);
        pending_up_ = true;
    }
    void release() {
        if (!pending_up_) {
            return;
        }
        pending_up_ = false;
        SDL_Event up{};
        up.type = SDL_MOUSEBUTTONUP;
        up.button.windowID = SDL_GetWindowID(shell_->window());
        up.button.button = SDL_BUTTON_LEFT;
        up.button.state = SDL_RELEASED;
        SDL_PushEvent(&up);
    }
    bool pending_up_ = false;
};

TEST_F(SaveListMouse, AClickFocusesARowTheNextActsAndTheOutcomeWaitsForAnotherClick) {
    START_RENDERER_OR_SKIP();
    Record record;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Load, {stored("A"), stored("B")}, 0, record), record.closed()));
    std::vector<kelvane::ui::SaveListView> views;
    test_support::Captured cout(std::cout);
    run_while_open(40, {}, 2, [&](int frame) {
        views.push_back(kelvane::ui::save_list_view());
        release();
        if (frame == 4) {
            click_at(99, 212);  // the row below the focused one
        } else if (frame == 10) {
            click_at(99, 137);  // the focused row, now B
        } else if (frame == 20) {
            click_at(400, 60);  // anywhere, on the outcome
        }
    });
    ASSERT_GE(views.size(), 20u);
    EXPECT_EQ(views[8].focus, 1u) << "the click moved the focus";
    EXPECT_EQ(views[8].phase, 0);
    EXPECT_EQ(views[15].phase, 2) << "the click on the focused row loaded it and the outcome stays";
    EXPECT_EQ(record.acts, std::vector<uint64_t>{1});
    EXPECT_EQ(record.closes, (std::vector<std::optional<uint64_t>>{1}));
    EXPECT_EQ(cout.str().find("[ui] save list: Load completed."), std::string::npos) << "a click closes quietly";
}

}  // namespace
}  // namespace ui_test
