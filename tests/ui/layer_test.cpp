#include "ui/layer.h"
#include "ui/text_entry.h"

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "tests/ui/ui_fixture.h"
#include "ui/kit.h"
#include "ui/theme.h"

// Last: it brings Xlib's header, whose macros the others' names collide with.
#include <SDL_syswm.h>

namespace ui_test {
namespace {

using kelvane::ui::Layer;

int64_t fake_now = 0;
int64_t fake_clock() {
    return fake_now;
}
constexpr int64_t kMs = 1'000'000;

SDL_Event key_event(SDL_Keycode key, bool down, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = key;
    // The key map needs SDL's video; the cases here need only A.
    e.key.keysym.scancode = key == SDLK_a ? SDL_SCANCODE_A : SDL_SCANCODE_UNKNOWN;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}

SDL_Event pad_button(uint8_t button) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.button = button;
    e.cbutton.which = -1;
    return e;
}

// The layer's rules on events handed straight to it, on a clock of the
// test's own; no window is needed for them.
class LayerRules : public ::testing::Test {
protected:
    void SetUp() override {
        layer().detach();
        layer().clock = fake_clock;
        fake_now = 1000 * kMs;
    }
    void TearDown() override {
        layer().detach();
        layer().clock = Layer::steady_now;
    }
    Layer& layer() { return Layer::get(); }
};

TEST_F(LayerRules, EscActsAHundredMillisecondsLateAsTheModeSays) {
    for (const bool interactive : {false, true}) {
        layer().set_interactive(interactive);
        EXPECT_TRUE(layer().handle_event(key_event(SDLK_ESCAPE, true)));
        EXPECT_TRUE(layer().handle_event(key_event(SDLK_ESCAPE, false))) << "Esc never reaches the game";
        fake_now += 99 * kMs;
        EXPECT_FALSE(layer().take_menu_toggle());
        EXPECT_FALSE(layer().take_back());
        fake_now += kMs;
        EXPECT_EQ(layer().take_menu_toggle(), !interactive);
        EXPECT_EQ(layer().take_back(), interactive);
        EXPECT_FALSE(layer().take_menu_toggle());
        EXPECT_FALSE(layer().take_back());
        fake_now += 500 * kMs;
    }
}

TEST_F(LayerRules, EscNearAGamepadButtonIsDropped) {
    struct Case {
        int64_t button_offset_ms;  // button time minus Esc time
        bool acts;
    };
    for (const Case c : {Case{-50, false}, Case{50, false}, Case{-99, false}, Case{-101, true}, Case{120, true}}) {
        layer().detach();
        layer().clock = fake_clock;
        const int64_t esc = fake_now;
        if (c.button_offset_ms < 0) {
            fake_now = esc + c.button_offset_ms * kMs;
            layer().handle_event(pad_button(SDL_CONTROLLER_BUTTON_A));
        }
        fake_now = esc;
        layer().handle_event(key_event(SDLK_ESCAPE, true));
        if (c.button_offset_ms > 0) {
            fake_now = esc + c.button_offset_ms * kMs;
            if (c.button_offset_ms >= 100) {
                layer().resolve_escape();
            }
            layer().handle_event(pad_button(SDL_CONTROLLER_BUTTON_A));
        }
        fake_now = esc + 200 * kMs;
        EXPECT_EQ(layer().take_menu_toggle(), c.acts) << c.button_offset_ms;
        fake_now += 1000 * kMs;
    }
}

TEST_F(LayerRules, HeldEscRepeatsNothingAndEachPressActsOnItsOwn) {
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 60 * kMs;
    layer().handle_event(key_event(SDLK_ESCAPE, true, true));
    fake_now += 60 * kMs;
    EXPECT_TRUE(layer().take_menu_toggle()) << "a repeat does not move the time";
    EXPECT_FALSE(layer().take_menu_toggle()) << "a repeat is no press";
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    layer().handle_event(key_event(SDLK_ESCAPE, false));
    fake_now += 60 * kMs;
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    layer().handle_event(key_event(SDLK_ESCAPE, false));
    fake_now += 60 * kMs;
    EXPECT_TRUE(layer().take_menu_toggle()) << "the first press, 100 ms after it";
    EXPECT_FALSE(layer().take_menu_toggle()) << "the second waits for its own delay";
    EXPECT_TRUE(layer().escape_pending);
    fake_now += 40 * kMs;
    EXPECT_TRUE(layer().take_menu_toggle()) << "the second press";
    EXPECT_FALSE(layer().escape_pending);
    // Both due at once: one request each time it is taken.
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 10 * kMs;
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 500 * kMs;
    EXPECT_TRUE(layer().take_menu_toggle());
    EXPECT_TRUE(layer().take_menu_toggle());
    EXPECT_FALSE(layer().take_menu_toggle());
}

// An Esc still waiting when the mode changes asks what it asked when it was
// pressed: the second of two quick presses in the game closes the menu the
// first one opened, and a gamepad button drops every press it came with.
TEST_F(LayerRules, AWaitingEscKeepsTheRequestOfItsMode) {
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 30 * kMs;
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 70 * kMs;
    EXPECT_TRUE(layer().take_menu_toggle());
    layer().set_interactive(true);
    fake_now += 30 * kMs;
    EXPECT_FALSE(layer().take_back());
    EXPECT_TRUE(layer().take_menu_toggle()) << "the toggle closes the menu it opened";
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 20 * kMs;
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    fake_now += 50 * kMs;
    layer().handle_event(pad_button(SDL_CONTROLLER_BUTTON_A));
    EXPECT_FALSE(layer().escape_pending) << "both came within 100 ms of the button";
    fake_now += 500 * kMs;
    EXPECT_FALSE(layer().take_back());
}

TEST_F(LayerRules, BindingCaptureCodes) {
    SDL_Event mouse4{};
    mouse4.type = SDL_MOUSEBUTTONDOWN;
    mouse4.button.button = 4;
    SDL_Event mouse9 = mouse4;
    mouse9.button.button = 9;
    struct Case {
        SDL_Event event;
        std::optional<uint16_t> code;
    };
    const Case cases[] = {{key_event(SDLK_ESCAPE, true), 0},
                          {pad_button(SDL_CONTROLLER_BUTTON_X), 0},
                          {mouse4, 516},
                          {key_event(SDLK_a, true), 4},
                          {mouse9, std::nullopt},
                          {key_event(SDLK_a, true, true), std::nullopt}};
    layer().set_interactive(true);
    for (const Case& c : cases) {
        layer().begin_binding_capture();
        const bool consumed = layer().handle_event(c.event);
        EXPECT_EQ(layer().take_captured_binding(), c.code);
        if (c.code.has_value()) {
            EXPECT_TRUE(consumed);
            EXPECT_FALSE(layer().capturing);
        }
    }
    EXPECT_FALSE(layer().take_back()) << "the Esc that ended a capture is not a back request";
    layer().set_interactive(false);
    layer().begin_binding_capture();
    EXPECT_FALSE(layer().handle_event(key_event(SDLK_a, true))) << "captures only while interactive";
    EXPECT_EQ(layer().take_captured_binding(), std::nullopt);
}

TEST_F(LayerRules, OnlyTheLastDroppedFileRemains) {
    for (const char* name : {"/tmp/first.iso", "/tmp/second.iso"}) {
        SDL_Event drop{};
        drop.type = SDL_DROPFILE;
        drop.drop.file = SDL_strdup(name);
        EXPECT_TRUE(layer().handle_event(drop));
    }
    EXPECT_EQ(layer().take_dropped_file(), std::filesystem::path("/tmp/second.iso"));
    EXPECT_EQ(layer().take_dropped_file(), std::nullopt);
}

TEST_F(LayerRules, InputKindAndTheGamesShareOfEvents) {
    layer().handle_event(pad_button(SDL_CONTROLLER_BUTTON_A));
    EXPECT_EQ(layer().using_gamepad, 1);
    EXPECT_FALSE(layer().handle_event(key_event(SDLK_LEFT, true))) << "not interactive: the game's";
    EXPECT_EQ(layer().using_gamepad, 0);
    SDL_Event axis{};
    axis.type = SDL_CONTROLLERAXISMOTION;
    axis.caxis.value = 16000;
    layer().handle_event(axis);
    EXPECT_EQ(layer().using_gamepad, 0);
    axis.caxis.value = -16001;
    layer().handle_event(axis);
    EXPECT_EQ(layer().using_gamepad, 1);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    layer().handle_event(quit);
    EXPECT_TRUE(layer().quit);
}

TEST_F(LayerRules, ChangingModeLeavesNoRequestBehind) {
    layer().handle_event(key_event(SDLK_ESCAPE, true));
    layer().begin_binding_capture();
    layer().menu_toggle = true;
    layer().back = true;
    layer().nav_armed = true;
    layer().set_interactive(true);
    fake_now += 200 * kMs;
    EXPECT_FALSE(layer().take_back());
    EXPECT_FALSE(layer().take_menu_toggle());
    EXPECT_FALSE(layer().capturing);
    EXPECT_FALSE(layer().nav_armed);
    layer().menu_toggle = true;
    layer().set_interactive(true);
    EXPECT_TRUE(layer().take_menu_toggle()) << "an unchanged mode changes nothing";
}

TEST(LayerSize, FontSizeFollowsTheDisplayHeightWithinItsClamps) {
    struct Case {
        float height;
        float px;
    };
    for (const Case c : {Case{720, 24}, Case{300, 16}, Case{2200, 72}, Case{1080, 37}, Case{0, 16}}) {
        EXPECT_EQ(Layer::font_size_for(c.height), c.px) << c.height;
    }
}

TEST(LayerTheme, StyleScalesItsSizesAndTakesThePalette) {
    ImGuiContext* context = ImGui::CreateContext();
    const ImGuiStyle style = kelvane::ui::make_style(1.2f, 24);
    // Dear ImGui rounds the scaled sizes down to whole pixels.
    EXPECT_FLOAT_EQ(style.WindowPadding.x, 31.0f);
    EXPECT_FLOAT_EQ(style.WindowPadding.y, 24.0f);
    EXPECT_FLOAT_EQ(style.WindowRounding, 14.0f);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), kelvane::ui::colour::ink);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), kelvane::ui::colour::text);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_NavHighlight]), 0u);
    ImGui::DestroyContext(context);
}

int64_t windowed_now = 0;
int64_t windowed_clock() {
    return windowed_now;
}

TEST_F(WindowedLayer, ScriptedEscOpensTheMenuAHundredMillisecondsLate) {
    environment_.set("VESK_INPUT_SCRIPT", "1: key Escape 2");
    START_RENDERER_OR_SKIP();
    layer().clock = windowed_clock;
    windowed_now = 5000 * kMs;
    EXPECT_TRUE(run_frames(4));
    EXPECT_TRUE(layer().escape_pending);
    windowed_now += 99 * kMs;
    EXPECT_FALSE(layer().take_menu_toggle());
    windowed_now += kMs;
    EXPECT_TRUE(layer().take_menu_toggle());
    EXPECT_FALSE(layer().take_menu_toggle());
    layer().clock = Layer::steady_now;
}

TEST_F(WindowedLayer, BothStickClicksOfTheScriptedGamepadToggleTheMenu) {
    environment_.set("VESK_INPUT_SCRIPT", "2: pad leftstick+rightstick 3");
    START_RENDERER_OR_SKIP();
    EXPECT_TRUE(run_frames(8));
    EXPECT_TRUE(layer().take_menu_toggle());
    EXPECT_EQ(layer().using_gamepad, 1);
}

TEST_F(WindowedLayer, AScriptedKeyBecomesTheCapturedBinding) {
    environment_.set("VESK_INPUT_SCRIPT", "1: key A");
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    layer().begin_binding_capture();
    EXPECT_TRUE(run_frames(3));
    EXPECT_EQ(layer().take_captured_binding(), std::optional<uint16_t>(4));
}

TEST_F(WindowedLayer, ADropReachesTheLayerOnlyForAnExistingFile) {
    const std::filesystem::path game = folder_ / "game.iso";
    std::ofstream(game) << "disc";
    environment_.set("VESK_INPUT_SCRIPT", "1: drop " + game.string() + ";2: drop " + (folder_ / "none.iso").string());
    START_RENDERER_OR_SKIP();
    test_support::Captured out(std::cout);
    EXPECT_TRUE(run_frames(4));
    EXPECT_EQ(layer().take_dropped_file(), game);
    EXPECT_EQ(layer().take_dropped_file(), std::nullopt);
    EXPECT_NE(out.str().find("[script] drop needs an existing file or folder: " + (folder_ / "none.iso").string()),
              std::string::npos);
}

TEST_F(WindowedLayer, QuitEndsTheModalLoopAndAFinishedFrameEndsItAtOnce) {
    START_RENDERER_OR_SKIP();
    int calls = 0;
    EXPECT_TRUE(layer().run([&] { return ++calls < 1; }, false));
    EXPECT_EQ(calls, 1);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(layer().run([] { return true; }, false));
    EXPECT_TRUE(layer().quit);
}

TEST_F(WindowedLayer, FontsFollowTheWindowHeightAndTheInterfaceIsDrawnOverTheGame) {
    START_RENDERER_OR_SKIP();
    EXPECT_TRUE(run_frames(1));
    EXPECT_EQ(layer().font_px, 18.0f) << "a 960x544 window";
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 18.0f);

    SDL_SetWindowSize(shell_->window(), 1000, 600);
    for (int i = 0; i < 50; ++i) {
        int height = 0;
        shell_->pump_events();
        SDL_GetWindowSize(shell_->window(), nullptr, &height);
        if (height == 600) {
            break;
        }
        SDL_Delay(10);
    }
    present_red();

    const std::filesystem::path path = folder_ / "window.bmp";
    shell_->capture_window(path.string());
    EXPECT_TRUE(run_frames(1, [] {
        ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {40, 40}, IM_COL32(0, 255, 0, 255));
        ImGui::Begin("Paused");
        ImGui::Text("Resume");
        ImGui::End();
    }));
    EXPECT_EQ(layer().font_px, 20.0f) << "a 600-pixel window";
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 20.0f);
    const test_support::BmpPicture picture = test_support::read_bmp(path);
    ASSERT_EQ(picture.height, 600u);
    EXPECT_EQ(picture.at(20, 20), (std::array<int, 3>{0, 255, 0}));
    const std::array<int, 3> game = picture.at(900, 500);
    EXPECT_GT(game[0], 200);
    EXPECT_LT(game[1], 30);
}

TEST_F(WindowedLayer, AMissingOrBrokenInterfaceFontIsReportedAndReplaced) {
    const std::filesystem::path broken = folder_ / "broken.ttf";
    std::ofstream(broken) << "not a font, but long enough to look at";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {{(folder_ / "none.ttf").string(), "[ui] VESK_UI_FONT " + (folder_ / "none.ttf").string() +
                                                                " not found\n"},
                          {broken.string(), "[ui] cannot read " + broken.string() + "\n"}};
    if (!display_.error().empty()) {
        GTEST_SKIP() << display_.error();
    }
    for (const Case& c : cases) {
        environment_.set("VESK_UI_FONT", c.path);
        test_support::Captured out(std::cout);
        if (!start()) {
            if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
            return;
        }
        EXPECT_NE(out.str().find(c.message), std::string::npos) << out.str();
        EXPECT_TRUE(run_frames(1, [] {
            ImGui::Begin("##font");
            ImGui::Text("Resume");
            ImGui::End();
        }));
        layer().detach();
        shell_.reset();
    }
}

bool overlay_shown() {
    return true;
}
void overlay_rectangle() {
    ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {30, 30}, IM_COL32(0, 0, 255, 255));
}

TEST_F(WindowedLayer, EachGuestFrameTicksTheScriptAndDrawsAShownStatusOverlay) {
    environment_.set("VESK_INPUT_SCRIPT", "1: key Escape");
    START_RENDERER_OR_SKIP();
    layer().overlay_frame();
    EXPECT_TRUE(shell_->pump_events());
    EXPECT_TRUE(layer().escape_pending) << "the script ticked with the guest frame";

    kelvane::ui::set_status_overlay(overlay_shown, overlay_rectangle);
    const std::filesystem::path path = folder_ / "overlay.bmp";
    layer().overlay_frame();
    shell_->capture_window(path.string());
    present_red();
    kelvane::ui::set_status_overlay(nullptr, nullptr);
    const test_support::BmpPicture picture = test_support::read_bmp(path);
    ASSERT_EQ(picture.width, 960u);
    EXPECT_EQ(picture.at(10, 10), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(picture.at(500, 300), (std::array<int, 3>{255, 0, 0}));
}

// The check every interface test runs at each frame's end: what draws into
// a window of ours, or straight onto the screen's own lists, passes; a
// widget or a drawing outside every window is caught in its frame, and the
// frame after it, clean, passes again.
TEST_F(WindowedLayer, DrawingOutsideEveryWindowIsCaughtInItsFrame) {
    START_RENDERER_OR_SKIP();
    int caught = 0;
    layer().on_drawing_outside_windows = [&] { ++caught; };
    const auto in_window = [](const std::function<void()>& draw) {
        ImGui::Begin("##check");
        draw();
        ImGui::End();
    };
    const kelvane::ui::Hint hint[] = {{4, "Settings and pause"}};
    struct Case {
        const char* what;
        std::function<void()> draw;
        bool caught;
    };
    const Case cases[] = {
        {"nothing", [] {}, false},
        {"a text in a window", [&] { in_window([] { ImGui::TextUnformatted("Resume"); }); }, false},
        {"a kit hint line in a window", [&] { in_window([&] { kelvane::ui::hints(std::begin(hint), std::end(hint)); }); },
         false},
        {"a hint line measured before its window",
         [&] {
             const float width = kelvane::ui::hints_width(std::begin(hint), std::end(hint));
             in_window([&] { ImGui::Dummy(ImVec2(width, 1)); });
         },
         false},
        {"the screen's own lists",
         [] {
             ImGui::GetBackgroundDrawList()->AddRectFilled({0, 0}, {8, 8}, IM_COL32(0, 0, 255, 255));
             ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {8, 8}, IM_COL32(0, 0, 255, 255));
         },
         false},
        {"a text outside", [] { ImGui::TextUnformatted("Resume"); }, true},
        {"a text after a window", [&] {
             in_window([] {});
             ImGui::TextUnformatted("Resume");
         },
         true},
        {"the current window's list outside",
         [] { ImGui::GetWindowDrawList()->AddRectFilled({0, 0}, {8, 8}, IM_COL32(0, 0, 255, 255)); }, true},
        {"a hint line outside", [&] { kelvane::ui::hints(std::begin(hint), std::end(hint)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        caught = 0;
        EXPECT_TRUE(run_frames(1, c.draw));
        EXPECT_EQ(caught, c.caught ? 1 : 0);
        caught = 0;
        EXPECT_TRUE(run_frames(1));
        EXPECT_EQ(caught, 0) << "the next frame drew nothing";
    }
}

TEST_F(WindowedLayer, AKitPanelIsDrawnOverTheGameInTheWindow) {
    START_RENDERER_OR_SKIP();
    present_red();
    const std::filesystem::path path = folder_ / "panel.bmp";
    shell_->capture_window(path.string());
    bool sound = true;
    EXPECT_TRUE(run_frames(1, [&] {
        kelvane::ui::begin_panel("menu", "Paused", "", true);
        kelvane::ui::begin_content();
        kelvane::ui::focus_next_row();
        sound = sound != kelvane::ui::toggle_row("Sound", sound);
        kelvane::ui::begin_footer();
        kelvane::ui::hints({{0, "Select"}, {1, "Back"}});
        kelvane::ui::end_panel();
    }));
    const test_support::BmpPicture picture = test_support::read_bmp(path);
    ASSERT_EQ(picture.width, 960u);
    // The panel (18 px font: 828x496, centred) in ink over the dimmed game.
    const std::array<int, 3> inside = picture.at(480, 400);
    EXPECT_LT(inside[0], 60);
    const std::array<int, 3> outside = picture.at(20, 20);
    EXPECT_GT(outside[0], 60) << "dimmed, not covered";
    EXPECT_LT(outside[0], 120);
}

TEST_F(WindowedLayer, TheScriptTypesIntoTheDrawnKeyboardOverTheGame) {
    environment_.set("VESK_INPUT_SCRIPT", "2: text Ada;6: key Return");
    START_RENDERER_OR_SKIP();
    kelvane::ui::TextInputRequest request;
    request.title = "Name";
    request.initial_text = "Ren";
    std::optional<std::string> answer;
    ASSERT_TRUE(kelvane::ui::open_game_text_input(std::move(request),
                                                  [&](std::optional<std::string> text) { answer = text; }));
    EXPECT_TRUE(layer().interactive);
    const std::filesystem::path path = folder_ / "keyboard.bmp";
    // Guest frames, as the display flip runs them.
    for (int frame = 0; frame < 10 && kelvane::ui::text_input_open(); ++frame) {
        if (frame == 4) {
            shell_->capture_window(path.string());
        }
        layer().overlay_frame();
        present_red();
        EXPECT_TRUE(shell_->pump_events());
    }
    EXPECT_FALSE(kelvane::ui::text_input_open());
    EXPECT_EQ(answer, std::optional<std::string>("RenAda"));
    EXPECT_FALSE(layer().interactive) << "the game has its input back";

    const test_support::BmpPicture picture = test_support::read_bmp(path);
    ASSERT_EQ(picture.width, 960u);
    // The game dimmed by the backdrop, the keyboard's window in ink.
    const std::array<int, 3> outside = picture.at(10, 10);
    EXPECT_GT(outside[0], 60);
    EXPECT_LT(outside[0], 120);
    EXPECT_LT(picture.at(480, 272)[0], 60);
}

// The drawn keyboard titled in Japanese, as a game's dialog asks: the kanji
// of the title are baked into the atlas once they are shown, so the window
// shows glyphs where the same title shows "?" for characters the interface
// has no glyph for. The two captures differ only where the kanji stand.
TEST_F(WindowedLayer, AJapaneseKeyboardTitleIsDrawnWithItsGlyphs) {
    if (!std::filesystem::exists("/usr/share/fonts/truetype/fonts-japanese-gothic.ttf")) {
        GTEST_SKIP() << "no Japanese font (scripts/setup installs fonts-vlgothic)";
    }
    START_RENDERER_OR_SKIP();
    // Keyboard captures of a title: the window after a few guest frames.
    auto capture = [&](const std::string& title, const std::string& name) {
        kelvane::ui::TextInputRequest request;
        request.title = title;
        std::optional<std::string> answer;
        EXPECT_TRUE(kelvane::ui::open_game_text_input(std::move(request),
                                                      [&](std::optional<std::string> text) { answer = text; }));
        const std::filesystem::path path = folder_ / (name + ".bmp");
        for (int frame = 0; frame < 5; ++frame) {
            if (frame == 4) {
                shell_->capture_window(path.string());
            }
            layer().overlay_frame();
            present_red();
            EXPECT_TRUE(shell_->pump_events());
        }
        kelvane::ui::cancel_text_input();
        layer().overlay_frame();
        present_red();
        return test_support::read_bmp(path);
    };
    const test_support::BmpPicture question = capture("??\xE3\x82\x92??", "question_marks");
    const test_support::BmpPicture japanese =
        capture("\xE5\x90\x8D\xE5\x89\x8D\xE3\x82\x92\xE5\x85\xA5\xE5\x8A\x9B", "japanese");
    ASSERT_EQ(japanese.width, question.width);
    ASSERT_EQ(japanese.height, question.height);
    // Every kanji of the title is in the atlas now.
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    for (const ImWchar c : {0x540D, 0x524D, 0x5165, 0x529B}) {
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
    // The pixels where the captures differ: the title's two pairs of
    // characters, within one text row, each a glyph's worth of ink.
    uint32_t differing = 0;
    uint32_t top = japanese.height;
    uint32_t bottom = 0;
    for (uint32_t y = 0; y < japanese.height; ++y) {
        for (uint32_t x = 0; x < japanese.width; ++x) {
            if (japanese.at(x, y) != question.at(x, y)) {
                ++differing;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    EXPECT_GT(differing, 100u) << "the kanji drew what the question marks draw";
    EXPECT_LT(bottom - top, 60u) << "only the title differs, rows " << top << " to " << bottom;
}

// Shown characters are baked up to the budget; past it the interface says
// once that the rest shows as "?", and the atlas keeps its size.
TEST_F(WindowedLayer, ShownCharactersAreBakedUpToTheirBudget) {
    if (!std::filesystem::exists("/usr/share/fonts/truetype/fonts-japanese-gothic.ttf")) {
        GTEST_SKIP() << "no Japanese font (scripts/setup installs fonts-vlgothic)";
    }
    START_RENDERER_OR_SKIP();
    // Ideographs from U+4E00 on, as UTF-8, 100 more than the budget.
    std::string text;
    const uint32_t count = static_cast<uint32_t>(Layer::kMaxShownGlyphs) + 100;
    for (uint32_t c = 0x4E00; c < 0x4E00 + count; ++c) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    test_support::Captured out(std::cout);
    layer().note_text(text.c_str());
    layer().note_text(text.c_str());
    EXPECT_TRUE(run_frames(1));
    const std::string said = out.str();
    const std::string line = "[ui] more than 1024 characters beyond the kana shown; the others show as ?\n";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << "said once";
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    uint32_t baked = 0;
    for (uint32_t c = 0x4E00; c < 0x4E00 + count; ++c) {
        baked += font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr ? 1 : 0;
    }
    EXPECT_LE(baked, Layer::kMaxShownGlyphs);
    EXPECT_GT(baked, 500u) << "the face has most of the first ideographs";
}

TEST_F(WindowedLayer, TheScriptedGamepadWalksAndPressesTheDrawnKeys) {
    const std::string confirm = Layer::confirm_south() ? "a" : "b";
    // Right to "w", type it, shift once, type "W", then Start confirms.
    environment_.set("VESK_INPUT_SCRIPT", "3: pad dpright 2;8: pad " + confirm + " 2;13: pad x 2;18: pad " + confirm +
                                              " 2;23: pad start 2");
    START_RENDERER_OR_SKIP();
    std::optional<std::string> answer;
    kelvane::ui::TextInputRequest request;
    request.initial_text = "Ren";
    ASSERT_TRUE(kelvane::ui::open_game_text_input(std::move(request),
                                                  [&](std::optional<std::string> text) { answer = text; }));
    for (int frame = 0; frame < 40 && kelvane::ui::text_input_open(); ++frame) {
        layer().overlay_frame();
        present_red();
        EXPECT_TRUE(shell_->pump_events());
    }
    EXPECT_FALSE(kelvane::ui::text_input_open());
    EXPECT_EQ(answer, std::optional<std::string>("RenwW"));
    EXPECT_EQ(layer().using_gamepad, 1);
}

// Display mode switches that the desktop does not carry out (this server
// has no window manager, so the window keeps its size whatever is asked):
// after each one the interface is laid out for the swap chain's picture,
// its size and its font, as a capture of the window shows it.
TEST_F(WindowedLayer, TheLayoutFollowsTheDrawnSizeThroughEveryDisplayModeSwitch) {
    START_RENDERER_OR_SKIP();
    const std::filesystem::path path = folder_ / "mode.bmp";
    for (const bool fullscreen : {true, false, true, false}) {
        SCOPED_TRACE(fullscreen ? "full screen asked" : "window asked");
        shell_->set_fullscreen(fullscreen);
        for (int i = 0; i < 5; ++i) {
            shell_->pump_events();
            EXPECT_TRUE(run_frames(1));
        }
        shell_->capture_window(path.string());
        EXPECT_TRUE(run_frames(1));
        const test_support::BmpPicture picture = test_support::read_bmp(path);
        ASSERT_GT(picture.height, 0u);
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        EXPECT_EQ(size.x, static_cast<float>(picture.width));
        EXPECT_EQ(size.y, static_cast<float>(picture.height));
        EXPECT_EQ(layer().font_px, kelvane::ui::Layer::font_size_for(static_cast<float>(picture.height)));
    }
}


// The pointer where the interface finds it is where it stands in the
// window, in the window and in full screen and after every switch between
// them, whatever SDL last heard of where the window is on the desktop: one
// moved in the window, and one that stood still while the window changed
// around it, which takes no lead from the keys: the gold stays on the focus.
TEST_F(WindowedLayer, ThePointerFollowsTheWindowThroughEveryDisplayModeSwitch) {
    START_RENDERER_OR_SKIP();
    // The window's place on the screen as the X server has it.
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(xlib, nullptr);
    using Open = void* (*)(const char*);
    using Root = unsigned long (*)(void*);
    using Translate = int (*)(void*, unsigned long, unsigned long, int, int, int*, int*, unsigned long*);
    using Close = int (*)(void*);
    const auto open = reinterpret_cast<Open>(::dlsym(xlib, "XOpenDisplay"));
    const auto root = reinterpret_cast<Root>(::dlsym(xlib, "XDefaultRootWindow"));
    const auto translate = reinterpret_cast<Translate>(::dlsym(xlib, "XTranslateCoordinates"));
    const auto close = reinterpret_cast<Close>(::dlsym(xlib, "XCloseDisplay"));
    ASSERT_TRUE(open != nullptr && root != nullptr && translate != nullptr && close != nullptr);
    void* x = open(nullptr);
    ASSERT_NE(x, nullptr);
    SDL_Window* window = shell_->window();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11);
    const auto window_origin = [&] {
        int left = 0;
        int top = 0;
        unsigned long child = 0;
        translate(x, info.info.x11.window, root(x), 0, 0, &left, &top, &child);
        return ImVec2(static_cast<float>(left), static_cast<float>(top));
    };
    // The pointer the interface sees, once the frames have caught up with
    // the pointer at `screen`, or after a second's worth of them.
    const auto seen_for = [&](ImVec2 screen) {
        ImVec2 seen;
        ImVec2 want;
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(run_frames(1));
            seen = ImGui::GetIO().MousePos;
            const ImVec2 origin = window_origin();
            want = ImVec2(screen.x - origin.x, screen.y - origin.y);
            if (seen.x == want.x && seen.y == want.y) {
                break;
            }
            SDL_Delay(10);
        }
        return std::pair<ImVec2, ImVec2>(seen, want);
    };
    layer().set_interactive(true);
    // Away from the desktop's origin, where full screen puts it.
    SDL_SetWindowPosition(window, 150, 90);
    for (int i = 0; i < 50 && window_origin().x != 150; ++i) {
        shell_->pump_events();
        EXPECT_TRUE(run_frames(1));
        SDL_Delay(10);
    }
    int step = 0;
    for (const bool fullscreen : {false, true, false, true, false}) {
        SCOPED_TRACE(fullscreen ? "full screen" : "window");
        // The pointer stands still in the window while the mode changes.
        const ImVec2 in_window(40.0f + static_cast<float>(7 * step), 30.0f + static_cast<float>(5 * step));
        ++step;
        SDL_WarpMouseInWindow(window, static_cast<int>(in_window.x), static_cast<int>(in_window.y));
        const ImVec2 before = window_origin();
        const ImVec2 still(in_window.x + before.x, in_window.y + before.y);
        seen_for(still);
        // The keys lead, as after a press that moved the focus.
        ImGui::GetCurrentContext()->NavDisableMouseHover = true;
        shell_->set_fullscreen(fullscreen);
        for (int i = 0; i < 5; ++i) {
            shell_->pump_events();
            EXPECT_TRUE(run_frames(1));
        }
        const auto [seen, want] = seen_for(still);
        EXPECT_EQ(seen.x, want.x) << "the pointer that stood still";
        EXPECT_EQ(seen.y, want.y) << "the pointer that stood still";
        EXPECT_TRUE(ImGui::GetCurrentContext()->NavDisableMouseHover)
            << "a pointer the window moved under takes no lead from the keys";
        for (const ImVec2 spot : {ImVec2(37, 23), ImVec2(121, 88)}) {
            SDL_WarpMouseInWindow(window, static_cast<int>(spot.x), static_cast<int>(spot.y));
            const ImVec2 origin = window_origin();
            const auto [moved, there] = seen_for(ImVec2(spot.x + origin.x, spot.y + origin.y));
            EXPECT_EQ(moved.x, spot.x);
            EXPECT_EQ(moved.y, spot.y);
            EXPECT_EQ(there.x, spot.x);
            EXPECT_FALSE(ImGui::GetCurrentContext()->NavDisableMouseHover) << "a pointer moved leads";
        }
    }
    // The window moved under a pointer that stands still, as a desktop that
    // carries a switch out moves it.
    SDL_WarpMouseInWindow(window, 60, 40);
    const ImVec2 before = window_origin();
    const ImVec2 still(60 + before.x, 40 + before.y);
    seen_for(still);
    ImGui::GetCurrentContext()->NavDisableMouseHover = true;
    SDL_SetWindowPosition(window, 220, 140);
    for (int i = 0; i < 50 && window_origin().x == before.x; ++i) {
        shell_->pump_events();
        EXPECT_TRUE(run_frames(1));
        SDL_Delay(10);
    }
    ASSERT_NE(window_origin().x, before.x);
    const auto [seen, want] = seen_for(still);
    EXPECT_EQ(seen.x, want.x);
    EXPECT_EQ(seen.y, want.y);
    EXPECT_NE(seen.x, 60.0f) << "the pointer stands elsewhere in the moved window";
    EXPECT_TRUE(ImGui::GetCurrentContext()->NavDisableMouseHover)
        << "a pointer the window moved under takes no lead from the keys";
    close(x);
    ::dlclose(xlib);
}

}  // namespace
}  // namespace ui_test


namespace ui_test {
namespace {

// A key event of `scancode` at `ms` on the events' clock.
SDL_Event timed_key(SDL_Scancode scancode, bool down, uint32_t ms, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    e.key.repeat = repeat ? 1 : 0;
    e.key.timestamp = ms;
    return e;
}

// Presses of one key that come between two frames each act in a frame of
// their own, in their order: also a press whose release SDL dropped, taking
// the two for the window system's autorepeat, and a second press of a key
// still held. A held key's own autorepeat is no press: Dear ImGui repeats
// it itself.
TEST_F(WindowedLayer, EveryPressBetweenTwoFramesActsInTheInterface) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    constexpr SDL_Scancode kDown = SDL_SCANCODE_DOWN;
    struct Case {
        const char* what;
        std::vector<SDL_Event> events;
        int presses;
    };
    const Case cases[] = {
        {"pressed and released twice",
         {timed_key(kDown, true, 1000), timed_key(kDown, false, 1004), timed_key(kDown, true, 1008),
          timed_key(kDown, false, 1012)},
         2},
        {"the release dropped for an autorepeat",
         {timed_key(kDown, true, 2000), timed_key(kDown, true, 2005, true), timed_key(kDown, false, 2010)}, 2},
        {"pressed twice without a release",
         {timed_key(kDown, true, 3000), timed_key(kDown, true, 3001), timed_key(kDown, false, 3002),
          timed_key(kDown, false, 3003)},
         2},
        {"held, with its autorepeat",
         {timed_key(kDown, true, 4000), timed_key(kDown, true, 4000 + kelvane::ui::kSoonestAutoRepeatMs, true),
          timed_key(kDown, true, 4600, true), timed_key(kDown, false, 4700)},
         1},
        {"a repeat of a key the interface never saw go down", {timed_key(kDown, true, 5000, true)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const SDL_Event& e : c.events) {
            EXPECT_TRUE(layer().handle_event(e));
        }
        int presses = 0;
        EXPECT_TRUE(run_frames(8, [&] { presses += ImGui::IsKeyPressed(kDown, false) ? 1 : 0; }));
        EXPECT_EQ(presses, c.presses);
        EXPECT_FALSE(ImGui::IsKeyDown(kDown));
    }
}

// The same through the X server: two presses of Down given to it at once,
// as a tool or a fast keyboard gives them, which SDL reads as a press and
// its autorepeat, both act.
TEST_F(WindowedLayer, TwoPressesTheXServerGivesAtOnceBothAct) {
    START_RENDERER_OR_SKIP();
    // Through the X libraries themselves: their header's macros and the
    // test framework's names do not mix.
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xtest = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xlib == nullptr || xtest == nullptr) {
        GTEST_SKIP() << "no XTest library";
    }
    using Open = void* (*)(const char*);
    using Keycode = unsigned char (*)(void*, unsigned long);
    using FakeKey = int (*)(void*, unsigned int, int, unsigned long);
    using Sync = int (*)(void*, int);
    using Close = int (*)(void*);
    const auto open = reinterpret_cast<Open>(::dlsym(xlib, "XOpenDisplay"));
    const auto keycode = reinterpret_cast<Keycode>(::dlsym(xlib, "XKeysymToKeycode"));
    const auto sync = reinterpret_cast<Sync>(::dlsym(xlib, "XSync"));
    const auto close = reinterpret_cast<Close>(::dlsym(xlib, "XCloseDisplay"));
    const auto fake_key = reinterpret_cast<FakeKey>(::dlsym(xtest, "XTestFakeKeyEvent"));
    ASSERT_TRUE(open != nullptr && keycode != nullptr && sync != nullptr && close != nullptr && fake_key != nullptr);
    layer().set_interactive(true);
    SDL_RaiseWindow(shell_->window());
    SDL_SetWindowInputFocus(shell_->window());
    for (int i = 0; i < 50 && (SDL_GetWindowFlags(shell_->window()) & SDL_WINDOW_INPUT_FOCUS) == 0; ++i) {
        run_frames(1);
        SDL_Delay(10);
    }
    ASSERT_NE(SDL_GetWindowFlags(shell_->window()) & SDL_WINDOW_INPUT_FOCUS, 0u);
    void* x = open(nullptr);
    ASSERT_NE(x, nullptr);
    constexpr unsigned long kKeysymDown = 0xFF54;
    const unsigned int down = keycode(x, kKeysymDown);
    for (int i = 0; i < 2; ++i) {
        fake_key(x, down, 1, 0);
        fake_key(x, down, 0, 0);
    }
    sync(x, 0);
    close(x);
    int presses = 0;
    // Until both have come and a few frames more: the events reach the
    // window by the X server's pace.
    for (int i = 0; i < 100 && (presses < 2 || i < 10); ++i) {
        run_frames(1, [&] { presses += ImGui::IsKeyPressed(SDL_SCANCODE_DOWN, false) ? 1 : 0; });
        SDL_Delay(2);
    }
    EXPECT_EQ(presses, 2);
    ::dlclose(xtest);
    ::dlclose(xlib);
}

}  // namespace
}  // namespace ui_test
