/*
 * Draws the kit's panels, rows, buttons, hints and on-screen keyboard in a real Dear ImGui context
 * without a renderer, and judges them by the vertices in the draw lists and by ImGui's focus and
 * scroll state. start() makes the context, frame() runs a drawing callback between NewFrame() and
 * Render(), and box_of() then finds a shape by its exact colour, so it needs a finished frame.
 * Input is written straight into ImGuiIO between frames. Focus and scrolling often show a frame
 * after they are asked for, hence the repeated frames. The kit and Layer::get() outlive a test, so
 * TearDown() resets them.
 */
#include "ui/kit.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <functional>
#include <utility>

#include "ui/layer.h"
#include "ui/text_entry.h"
#include "ui/theme.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;

// Starts inside out, so the first vertex taken in sets all four sides. A box around a single point
// has width 0 and is not empty; the width and height of an empty box mean nothing, so empty() has
// to be asked first.
struct Box {
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    bool empty() const { return x0 > x1; }
    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
};

// The kit's drawing at a font size, read back from the draw lists of one
// frame on a 1280x720 display; anti-aliasing is off so that every shape's
// vertices lie on its edges.
class Kit : public ::testing::Test {
protected:
    void start(float px) {
        // ImGui makes a new context current only when there is none yet. A test that calls start()
        // in a loop must therefore destroy the old context first, or the settings below would go
        // to the old one.
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a settings file no window position or size is carried over from an earlier run.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 720);
        // A fixed step keeps everything that depends on time the same on every machine.
        io.DeltaTime = 1.0f / 60;
        // The gamepad's part of the navigation works only with both this flag and HasGamepad
        // below; the tab bar test feeds NavInputs and relies on it.
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        // Keys by SDL scancode, as the SDL backend maps them.
        const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
            {ImGuiKey_Tab, SDL_SCANCODE_TAB},          {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
            {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
            {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
            {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
            {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
            {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
            {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
            {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
            {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
            {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
            {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z}};
        // ImGui looks its own keys up through this map, so tests press a key by writing KeysDown
        // at the SDL scancode.
        for (const auto& [key, scancode] : keys) {
            io.KeyMap[key] = scancode;
        }
        ImFontConfig config;
        config.SizePixels = px;
        io.Fonts->AddFontDefault(&config);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // Called for its side effect: it builds the font atlas, without which NewFrame() asserts.
        // The pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        // The whole style is replaced here, so the two anti-aliasing switches have to be cleared
        // afterwards. The scale is relative to a font size of 20: 24 gives 1.2.
        ImGui::GetStyle() = make_style(px / 20, px);
        ImGui::GetStyle().AntiAliasedFill = false;
        ImGui::GetStyle().AntiAliasedLines = false;
        // u() and the kit's sizes are measured from this value, so it has to match the font loaded
        // above.
        Layer::get().font_px = px;
        reset_kit_for_tests();
    }
    void TearDown() override {
        // Null when a test ran through several font sizes and destroyed the last context itself.
        if (context_ != nullptr) {
            ImGui::DestroyContext(context_);
        }
        Layer::get().detach();
        reset_kit_for_tests();
    }

    void frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        draw();
        // Asked before Render(), while the frame's windows are still open to inspection. Every
        // test that draws through frame() makes this check too.
        EXPECT_FALSE(drew_outside_windows()) << "a widget was drawn outside every window";
        ImGui::Render();
    }
    // A frame with the key down, then one with it up.
    void press(int key, const std::function<void()>& draw) {
        // The frame with the key up matters as much as the one with it down: without it the next
        // press() of the same key would look like one long hold.
        ImGui::GetIO().KeysDown[key] = true;
        frame(draw);
        ImGui::GetIO().KeysDown[key] = false;
        frame(draw);
    }

    // The bounds of the vertices of `colour` left of `right`.
    static Box box_of(ImU32 colour, float right = FLT_MAX) {
        Box box;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
                if (v.col == colour && v.pos.x < right) {
                    box.x0 = std::min(box.x0, v.pos.x);
                    box.y0 = std::min(box.y0, v.pos.y);
                    box.x1 = std::max(box.x1, v.pos.x);
                    box.y1 = std::max(box.y1, v.pos.y);
                }
            }
        }
        return box;
    }

    // The gold vertices of the last frame at or below `top` that lie outside
    // the focused item's box `min`..`max`.
    static int gold_away_from(ImVec2 min, ImVec2 max, float top) {
        int outside = 0;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
                // The edges count as inside, because without anti-aliasing the focus ring's own
                // vertices lie right on them.
                const bool on_focus = v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y;
                if (v.col == colour::gold && v.pos.y >= top && !on_focus) {
                    ++outside;
                }
            }
        }
        return outside;
    }

    static void panel(const std::function<void()>& rows) {
        // The calls have to come in this order. `rows` runs between begin_content() and
        // begin_footer(), so the current window inside it is the scrolling content and not the
        // panel, which several tests use to get at the scroll position.
        begin_panel("panel", "Settings", "v1", false);
        begin_content();
        rows();
        begin_footer();
        end_panel();
    }

    ImGuiContext* context_ = nullptr;
};

TEST_F(Kit, UnitsAreTwentiethsOfTheFontSize) {
    start(20);
    // At a font size of 20 one unit is one pixel, so only the rounding is left to see: 1.5 becomes
    // 2.
    for (float n : {1.0f, 1.5f, 6.0f, 16.0f}) {
        EXPECT_EQ(u(n), std::round(n)) << n;
    }
    // At 24 a unit is 1.2 pixels: 16 gives 19.2 and so 19, 6 gives 7.2 and so 7, and 2 gives 2.4
    // and so 2. Only font_px is changed, which shows that u() reads it at each call.
    Layer::get().font_px = 24;
    EXPECT_EQ(u(16), 19);
    EXPECT_EQ(u(6), 7);
    EXPECT_EQ(u(2), 2);
}

TEST_F(Kit, PanelAndRowsScaleWithTheFontSize) {
    struct Case {
        float px;
        float panel_width;
        float panel_height;
    };
    // The width is 46 font sizes, 1104 and 920. The height would be 31 font sizes: 620 fits at 20,
    // but 744 at 24 does not fit the display's 720 and is held to 676, which leaves 22 free above
    // and below.
    for (const Case c : {Case{24, 1104, 676}, Case{20, 920, 620}}) {
        start(c.px);
        frame([] {
            panel([] {
                focus_next_row();
                toggle_row("Sound", false);
            });
        });
        const ImGuiWindow* window = ImGui::FindWindowByName("panel");
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->Size.x, c.panel_width) << c.px;
        EXPECT_EQ(window->Size.y, c.panel_height) << c.px;
        EXPECT_EQ(window->Pos.x, (1280 - c.panel_width) / 2);

        const Box row = box_of(colour::focus_fill);
        ASSERT_FALSE(row.empty()) << "the focused row is filled";
        EXPECT_EQ(row.height(), std::round(1.9f * c.px));
        // The switch is off, which is when its track has this colour. At a font size of 20 the
        // knob measures 19 and the track 1.9 times that, 36.1, ending 16 before the row's right
        // edge and centred on the row's 38 pixels.
        const Box track = box_of(colour::track);
        const float knob = 0.95f * c.px;
        EXPECT_NEAR(track.height(), knob, 0.01);
        EXPECT_NEAR(track.width(), 1.9f * knob, 0.01);
        EXPECT_NEAR(track.x1, row.x1 - u(16), 0.01);
        EXPECT_NEAR((track.y0 + track.y1) / 2, (row.y0 + row.y1) / 2, 0.01);
        // Has to happen before the next start(), and the pointer is cleared so that TearDown()
        // does not destroy the context a second time.
        ImGui::DestroyContext(context_);
        context_ = nullptr;
    }
}

TEST_F(Kit, SliderDraggedToAShareOfItsTrackSnapsToTheStep) {
    start(20);
    int value = 50;
    const auto draw = [&] {
        panel([&] {
            focus_next_row();
            slider_row("Volume", value, 5, 100, 5, "%d%%");
        });
    };
    frame(draw);
    const Box row = box_of(colour::focus_fill);
    // Repeats the slider's own measure, 38 % of the row but at most ten font sizes, here 200
    // pixels, to find where the track begins. If the row's layout changes, this has to follow or
    // the click lands on another value.
    const float w = std::min(0.38f * row.width(), 10 * 20.0f);
    const float track_start = row.x1 - u(16) - w;
    ImGuiIO& io = ImGui::GetIO();
    // A share of 0.31 in the range from 5 to 100 is 5 + 0.31 * 95 = 34.45, and the nearest step of
    // 5 is 35.
    io.MousePos = ImVec2(track_start + 0.31f * w, (row.y0 + row.y1) / 2);
    // The pointer rests on the track for a frame before the button goes down, so the press starts
    // on a row that is already hovered.
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    EXPECT_EQ(value, 35);
    io.MouseDown[0] = false;
    // Letting go must leave the dragged value as it is.
    frame(draw);
    EXPECT_EQ(value, 35);

    int fixed = 7;
    // Least and greatest value are the same, so the range has no length to take a share of. The
    // row reports no change and leaves the value alone.
    frame([&] { panel([&] { EXPECT_FALSE(slider_row("Fixed", fixed, 7, 7, 1, "%d")); }); });
    EXPECT_EQ(fixed, 7);
}

TEST_F(Kit, ToggleAndChoiceAnswerTheArrowsOnlyWhenEnabled) {
    start(20);
    ImGuiIO& io = ImGui::GetIO();
    bool flipped_on = true;
    // Starts at a value that is neither the 0 of an unchanged row nor a step to either side, so
    // the 0 expected at the end must have come from choice_row().
    int choice_disabled = 5;
    bool first = true;
    const auto draw = [&] {
        panel([&] {
            // The focus is asked for once only; asking in every frame would pull it back to this
            // row whatever the keys did.
            if (first) {
                focus_next_row();
            }
            // The row is told that it is on in every frame, since the test never stores the flip.
            // The track seen in the off colour after Left is therefore the row drawing its own new
            // state within the same frame.
            flipped_on = toggle_row("Sound", true);
            choice_disabled = choice_row("Camera", "Fast", RowOptions{true, "Analog camera is off", ""});
        });
    };
    frame(draw);
    first = false;
    io.KeysDown[SDL_SCANCODE_RIGHT] = true;
    frame(draw);
    EXPECT_FALSE(flipped_on) << "Right on a switch that is on does nothing";
    // A frame with Right released separates the two presses, so that Left is judged on its own.
    io.KeysDown[SDL_SCANCODE_RIGHT] = false;
    frame(draw);
    io.KeysDown[SDL_SCANCODE_LEFT] = true;
    frame(draw);
    EXPECT_TRUE(flipped_on);
    EXPECT_FALSE(box_of(colour::track).empty()) << "already drawn off while the flip is returned";
    EXPECT_EQ(choice_disabled, 0);
}

TEST_F(Kit, TabBarFollowsTheShouldersAndTheLetterKeys) {
    start(20);
    const char* labels[] = {"Game", "Display", "Input"};
    int current = 0;
    bool changed = false;
    ImGuiIO& io = ImGui::GetIO();
    const auto draw = [&] { panel([&] { changed = tab_bar(labels, 3, current); }); };
    frame(draw);
    // ImGui clears NavInputs at the end of each frame, so holding a shoulder button means setting
    // it again for each one. Going back from tab 0 wraps round to tab 2.
    io.NavInputs[ImGuiNavInput_FocusPrev] = 1;
    frame(draw);
    EXPECT_TRUE(changed);
    EXPECT_EQ(current, 2);
    io.NavInputs[ImGuiNavInput_FocusPrev] = 1;
    frame(draw);
    EXPECT_EQ(current, 2) << "no repeat";
    // Nothing is set for this frame, which is the release; only after it would another press
    // count.
    frame(draw);
    // W steps to the next tab, and from the last one, 2, that wraps to 0. W and Q are not in the
    // key map filled by start() and are pressed by their scancodes alone.
    io.KeysDown[SDL_SCANCODE_W] = true;
    frame(draw);
    EXPECT_EQ(current, 0);
    io.KeysDown[SDL_SCANCODE_W] = false;
    frame(draw);
    // Q asks for the tab before and the shoulder for the one after, so the tab stays at 0 and the
    // bar must not report a change.
    io.KeysDown[SDL_SCANCODE_Q] = true;
    io.NavInputs[ImGuiNavInput_FocusNext] = 1;
    frame(draw);
    EXPECT_EQ(current, 0) << "both in one frame cancel out";
    EXPECT_FALSE(changed);
}

// With the focus on a row under the tabs, gold is drawn only in the title's
// rule and on the focused row; the current tab is marked by a bar of the
// current-choice colour, inset 18 % of its cell on both sides, u(3) high.
TEST_F(Kit, GoldMarksTheFocusAloneAndTheCurrentTabHasAMarkOfItsOwn) {
    start(20);
    const char* labels[] = {"Game", "Display"};
    int current = 1;
    ImVec2 row_min;
    ImVec2 row_max;
    ImVec2 cells;
    bool first = true;
    const auto draw = [&] {
        panel([&] {
            const ImVec2 top = ImGui::GetCursorScreenPos();
            tab_bar(labels, 2, current);
            // Holds two heights and no point: x is the top of the tab bar and y its bottom. The
            // checks below measure from cells.x.
            cells = ImVec2(top.y, ImGui::GetCursorScreenPos().y);
            button_row("First", {}, colour::text);
            // Placed after the first row, so that the focus goes to the second and the first lies
            // between the tabs and the focus without any gold.
            if (first) {
                focus_next_row();
            }
            button_row("Second", {}, colour::text);
            row_min = ImGui::GetItemRectMin();
            row_max = ImGui::GetItemRectMax();
        });
    };
    frame(draw);
    first = false;
    // The second frame shows the focus where it was asked for in the first; the rectangles kept in
    // row_min and row_max are those of this last frame.
    frame(draw);
    // The title rule above the tabs is gold by design.
    EXPECT_EQ(gold_away_from(row_min, row_max, cells.x), 0) << "gold vertices away from the focus";
    const ImDrawData* data = ImGui::GetDrawData();
    Box bar;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
            // Looks only at the strip the bar should fill. The tabs are 1.9 * 20 = 38 high and the
            // bar takes the last 3, so it lies from 35 to 38 below the top, with half a pixel
            // allowed on both sides. Other uses of the colour higher up, such as a label, stay
            // out.
            if (v.col == colour::current && v.pos.y >= cells.x + 1.9f * 20 - u(3) - 0.5f &&
                v.pos.y <= cells.x + 1.9f * 20 + 0.5f) {
                bar.x0 = std::min(bar.x0, v.pos.x);
                bar.x1 = std::max(bar.x1, v.pos.x);
                bar.y0 = std::min(bar.y0, v.pos.y);
                bar.y1 = std::max(bar.y1, v.pos.y);
            }
        }
    }
    ASSERT_FALSE(bar.empty()) << "the current tab's bar";
    EXPECT_EQ(bar.height(), u(3));
    // The panel is centred on a display 1280 wide, so the second of two equal tabs begins at the
    // middle, 640.
    EXPECT_GT(bar.x0, 640) << "under the second of two tabs";
}

// Focus on the second of two big buttons: the primary one beside it is told
// by its outline and label, in no gold; the focused one alone is gold.
TEST_F(Kit, APrimaryButtonWithoutTheFocusHasNoGold) {
    start(20);
    ImVec2 focused_min;
    ImVec2 focused_max;
    float top = 0;
    bool first = true;
    const auto draw = [&] {
        panel([&] {
            // Taken below the title, so that the title's gold rule is not counted as gold away
            // from the focus.
            top = ImGui::GetCursorScreenPos().y;
            big_button("Quit", 200, true, false);
            ImGui::SameLine(0, 12);
            if (first) {
                focus_next_row();
            }
            big_button("Cancel", 200, false, false);
            focused_min = ImGui::GetItemRectMin();
            focused_max = ImGui::GetItemRectMax();
        });
    };
    frame(draw);
    first = false;
    frame(draw);
    EXPECT_EQ(gold_away_from(focused_min, focused_max, top), 0);
    EXPECT_FALSE(box_of(colour::gold, focused_max.x).empty()) << "the focused button's fill";
}

// A row that only informs is passed by: the focus asked for before it goes
// to the next row that acts, and the arrows never stop on it. Past the last
// row that acts, Down scrolls the rows below into view; past the first, Up
// scrolls back to the top.
TEST_F(Kit, ARowThatOnlyInformsTakesNoFocus) {
    start(20);
    bool first = true;
    ImGuiID act = 0;
    ImGuiWindow* content = nullptr;
    const auto draw = [&] {
        panel([&] {
            // The content window is remembered from inside the callback, because its scroll
            // position is read after the frame has ended.
            content = ImGui::GetCurrentWindow();
            if (first) {
                focus_next_row();
                first = false;
            }
            info_row("Connected", "No gamepad; the keyboard and mouse drive the game");
            button_row("Act", {}, colour::text);
            act = ImGui::GetItemID();
            for (int i = 0; i < 30; ++i) {
                // The rows share one label, and ImGui makes its IDs from labels; the pushed number
                // keeps them distinct.
                ImGui::PushID(i);
                info_row("Detail", "Read only");
                ImGui::PopID();
            }
        });
    };
    // The request made in the first frame has settled by the second, so the focus is read only
    // then.
    frame(draw);
    frame(draw);
    EXPECT_EQ(ImGui::GetFocusID(), act) << "the focus opens on the row that acts";
    ASSERT_NE(content, nullptr);
    ASSERT_GT(content->ScrollMax.y, 0) << "the informing rows reach below the view";
    EXPECT_EQ(content->Scroll.y, 0);
    // The limit of 60 presses keeps the test from hanging if scrolling gets stuck; the comparison
    // after the loop then fails instead.
    for (int i = 0; i < 60 && content->Scroll.y < content->ScrollMax.y; ++i) {
        press(SDL_SCANCODE_DOWN, draw);
    }
    EXPECT_EQ(ImGui::GetFocusID(), act) << "Down finds no row to stop on";
    EXPECT_EQ(content->Scroll.y, content->ScrollMax.y) << "the last rows came into view";
    for (int i = 0; i < 60 && content->Scroll.y > 0; ++i) {
        press(SDL_SCANCODE_UP, draw);
    }
    EXPECT_EQ(ImGui::GetFocusID(), act);
    EXPECT_EQ(content->Scroll.y, 0) << "and the first ones again";
}

// A path too long for its line keeps its head and its tail around an
// ellipsis, within the width, and never splits a code point.
TEST_F(Kit, ALongTextIsCutInItsMiddle) {
    start(20);
    const std::string ellipsis = "\xE2\x80\xA6";
    // The work is done inside a frame because measuring text needs a current font, which ImGui
    // sets in NewFrame().
    frame([&] {
        struct Case {
            std::string text;
            float width;
        };
        // In turn: a path that must be cut, the same path with room to spare, one of two-byte
        // letters where a careless cut would fall inside a letter, and a width too small for any
        // text.
        const Case cases[] = {
            {"/home/ada/.local/share/tolvary/VeskNative/save-backups/2026-12-29_10-00-00", 300},
            {"/home/ada/.local/share/tolvary/VeskNative/save-backups/2026-12-29_10-00-00", 2000},
            {"/home/\xC3\xA5sa/\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5/"
             "\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5\xC3\xA5/saves",
             120},
            {"/a/b", 5},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
            const std::string cut = cut_in_middle(c.text, px(), c.width);
            const bool fits = text_size(px(), c.text.c_str()).x <= c.width;
            if (fits) {
                EXPECT_EQ(cut, c.text);
                continue;
            }
            const size_t at = cut.find(ellipsis);
            // An assert leaves only this lambda, so the frame is still finished properly by
            // Render() and the test ends with the failure recorded.
            ASSERT_NE(at, std::string::npos);
            const std::string head = cut.substr(0, at);
            const std::string tail = cut.substr(at + ellipsis.size());
            EXPECT_EQ(c.text.compare(0, head.size(), head), 0) << cut;
            EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0) << cut;
            // At a width of 5 even the ellipsis may not fit, so its own width is the least that is
            // allowed; in the wider cases the limit is the width asked for.
            EXPECT_LE(text_size(px(), cut.c_str()).x, std::max(c.width, text_size(px(), ellipsis.c_str()).x)) << cut;
            for (const std::string& part : {head, tail}) {
                // In UTF-8 the bytes after the first of a code point have the form 10xxxxxx. A
                // part that begins with one has lost its first byte.
                EXPECT_TRUE(part.empty() || (static_cast<unsigned char>(part.front()) & 0xC0) != 0x80) << cut;
                // The last byte has to be ASCII or a following byte. The letter in the third case
                // is C3 A5, so a head that ended in C3 would be half a letter and fail here.
                EXPECT_TRUE(part.empty() || (static_cast<unsigned char>(part.back()) & 0x80) == 0 ||
                            (static_cast<unsigned char>(part.back()) & 0xC0) == 0x80)
                    << cut;
            }
            // Leaves out the width of 5, where nothing but the ellipsis can be expected. The tail
            // must keep more than four bytes, so that the end of the path can still be recognised.
            if (c.width >= 100) {
                EXPECT_FALSE(head.empty()) << "the head shows";
                EXPECT_GT(tail.size(), 4u) << "the tail shows";
            }
        }
    });
}

// A greyed row takes no focus: the flag passes on to the next row that
// acts, and Down passes it by.
TEST_F(Kit, ADisabledRowTakesNoFocus) {
    start(20);
    bool first = true;
    ImGuiID top = 0;
    ImGuiID greyed = 0;
    ImGuiID below = 0;
    const auto draw = [&] {
        panel([&] {
            if (first) {
                focus_next_row();
                first = false;
            }
            RowOptions off;
            off.disabled = true;
            int volume = 50;
            // The request for the focus stands right before this greyed row, which has to leave it
            // for "Top" and not use it up.
            slider_row("Greyed first", volume, 0, 100, 5, "%d%%", off);
            button_row("Top", {}, colour::text);
            top = ImGui::GetItemID();
            toggle_row("Greyed", true, off);
            greyed = ImGui::GetItemID();
            button_row("Below", {}, colour::text);
            below = ImGui::GetItemID();
        });
    };
    frame(draw);
    frame(draw);
    EXPECT_EQ(ImGui::GetFocusID(), top) << "the first row that acts";
    // From "Top" a single Down has to reach "Below", past the greyed switch between them.
    press(SDL_SCANCODE_DOWN, draw);
    EXPECT_NE(ImGui::GetFocusID(), greyed);
    EXPECT_EQ(ImGui::GetFocusID(), below);
}

// A page shown at its top after one scrolled far down: its focused row,
// in view at the top, keeps it there; the scroll of the page before does
// not carry over.
TEST_F(Kit, ANewPageOpensAtItsTopWithItsFocusedRow) {
    start(20);
    int page = 0;
    bool opened = false;
    ImGuiWindow* content = nullptr;
    const auto draw = [&] {
        panel([&] {
            content = ImGui::GetCurrentWindow();
            // Runs once, in the first frame of the new page: the scroll is set back and the focus
            // asked for before any row is drawn, so both apply to the new page's rows.
            if (opened) {
                ImGui::SetScrollY(0);
                focus_next_row();
                opened = false;
            }
            // The row that acts comes after 40 informing rows on the first page and after 3 on the
            // second. Both pages are drawn in the same window, which is why its scroll could carry
            // over at all.
            for (int i = 0; i < (page == 0 ? 40 : 3); ++i) {
                ImGui::PushID(i);
                info_row("Detail", "Read only");
                ImGui::PopID();
            }
            button_row(page == 0 ? "Far down" : "Near the top", {}, colour::text);
            for (int i = 0; i < 30; ++i) {
                ImGui::PushID(100 + i);
                info_row("More", "Read only");
                ImGui::PopID();
            }
        });
    };
    frame(draw);
    frame([&] {
        draw();
        // Set after the page has been drawn, when ScrollMax is known. ImGui applies the request
        // when the window next begins, so one more frame has to pass before the scroll can be
        // read.
        ImGui::SetScrollY(content, content->ScrollMax.y);
    });
    frame(draw);
    ASSERT_GT(content->Scroll.y, 0);
    page = 1;
    opened = true;
    // Several frames, so that a late scroll towards the focused row would show as well, not only
    // the state right after the change.
    for (int i = 0; i < 4; ++i) {
        frame(draw);
    }
    EXPECT_EQ(content->Scroll.y, 0) << "the new page opens at its top";
}

// Rows that only inform above the page's one action under the region: the
// focus stays on the action and the arrows scroll the rows.
TEST_F(Kit, ReadOnlyRowsAboveTheActionScrollWithTheArrows) {
    start(20);
    bool first = true;
    ImGuiID done = 0;
    ImGuiWindow* content = nullptr;
    const auto draw = [&] {
        panel([&] {
            // Has to be taken before begin_actions(), since the rows that scroll and the action
            // under them do not share a region.
            content = ImGui::GetCurrentWindow();
            for (int i = 0; i < 30; ++i) {
                ImGui::PushID(i);
                info_row("Detail", "Read only");
                ImGui::PopID();
            }
            begin_actions();
            if (first) {
                focus_next_row();
                first = false;
            }
            button_row("Done", {}, colour::text);
            done = ImGui::GetItemID();
        });
    };
    frame(draw);
    frame(draw);
    ASSERT_NE(content, nullptr);
    ASSERT_GT(content->ScrollMax.y, 0);
    // Unlike the test with the action among the rows, here the focused row is outside the region
    // that scrolls, and the arrows have to move that region all the same. The count again only
    // guards against an endless loop.
    for (int i = 0; i < 80 && content->Scroll.y < content->ScrollMax.y; ++i) {
        press(SDL_SCANCODE_DOWN, draw);
    }
    EXPECT_EQ(content->Scroll.y, content->ScrollMax.y) << "the last rows came into view";
    EXPECT_EQ(ImGui::GetFocusID(), done);
    for (int i = 0; i < 80 && content->Scroll.y > 0; ++i) {
        press(SDL_SCANCODE_UP, draw);
    }
    EXPECT_EQ(content->Scroll.y, 0);
    EXPECT_EQ(ImGui::GetFocusID(), done);
}

TEST_F(Kit, ProgressFillIsAtLeastItsHeightAndHiddenBelowAPixel) {
    start(20);
    frame([] {
        ImGui::Begin("bar");
        progress_bar(0.001f, "");
        ImGui::End();
    });
    EXPECT_TRUE(box_of(colour::gold).empty());
    frame([] {
        ImGui::SetNextWindowSize(ImVec2(800, 200));
        ImGui::Begin("bar");
        // One per cent of a window 800 wide is at most 8 pixels, less than the bar's height, so
        // the fill is widened to that height: 1.6 * 20 = 32.
        progress_bar(0.01f, "");
        ImGui::End();
    });
    const Box fill = box_of(colour::gold);
    ASSERT_FALSE(fill.empty());
    EXPECT_EQ(fill.width(), 32.0f) << "h = 1.6 px rounded";
}

TEST_F(Kit, ATouchDragScrollsTheContentInsteadOfPressingARow) {
    start(20);
    SDL_Event touch{};
    touch.type = SDL_MOUSEMOTION;
    // This ID is how SDL marks mouse events it makes from touches; it switches the layer to
    // treating the pointer as a finger, which the assert confirms before the drag.
    touch.motion.which = SDL_TOUCH_MOUSEID;
    Layer::get().handle_event(touch);
    ASSERT_TRUE(Layer::get().touch_pointer());
    int pressed = 0;
    float scroll = 0;
    const auto draw = [&] {
        panel([&] {
            for (int i = 0; i < 40; ++i) {
                // Adds up over every frame, so a press reported at any point of the drag is
                // caught, not only one at its end.
                pressed += button_row(("Row " + std::to_string(i)).c_str(), {}, colour::text) ? 1 : 0;
            }
            scroll = ImGui::GetScrollY();
        });
    };
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(640, 400);
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    for (int step = 1; step <= 5; ++step) {
        // Five steps of 10 pixels upwards move the finger by 50. The check below allows one step
        // of difference, since the scroll is read while drawing and may trail the pointer.
        io.MousePos = ImVec2(640, 400 - 10.0f * step);
        frame(draw);
    }
    io.MouseDown[0] = false;
    frame(draw);
    EXPECT_NEAR(scroll, 50, 10.01);
    EXPECT_GT(scroll, 30);
    EXPECT_EQ(pressed, 0) << "the drag pressed nothing";
}

// One highlight: the focused row while the keyboard leads, the row under
// the pointer once the mouse moves, the focus again after a key.
TEST_F(Kit, TheFocusAndThePointerNeverLightTwoRows) {
    start(20);
    ImGuiIO& io = ImGui::GetIO();
    bool first = true;
    ImVec2 second_row;
    const auto draw = [&] {
        panel([&] {
            if (first) {
                focus_next_row();
                first = false;
            }
            button_row("First", {}, colour::text);
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            // The middle of the second row worked out from the first: half a row below its lower
            // edge, with 2 pixels for the gap between them.
            second_row = ImVec2((min.x + max.x) / 2, max.y + (max.y - min.y) / 2 + 2);
            button_row("Second", {}, colour::text);
            button_row("Third", {}, colour::text);
        });
    };
    // Gives two answers as a pair: whether a row has the focus fill, and whether one has the hover
    // fill.
    const auto lit = [&] {
        return std::make_pair(!box_of(colour::focus_fill).empty(), !box_of(colour::hover_fill).empty());
    };
    frame(draw);
    frame(draw);
    EXPECT_EQ(lit(), std::make_pair(true, false)) << "the focus alone";

    io.MousePos = second_row;
    frame(draw);
    // ImGui reports no movement for the first position it is given, so it takes a second one, 3
    // pixels on, for the mouse to count as moved. The row under the pointer stays the same.
    io.MousePos = ImVec2(second_row.x + 3, second_row.y);
    frame(draw);
    frame(draw);
    EXPECT_EQ(lit(), std::make_pair(false, true)) << "the pointer's row alone";

    io.KeysDown[SDL_SCANCODE_DOWN] = true;
    frame(draw);
    io.KeysDown[SDL_SCANCODE_DOWN] = false;
    frame(draw);
    // One more frame, so that the result of the key is what is drawn when the fills are looked
    // for.
    frame(draw);
    EXPECT_EQ(lit(), std::make_pair(true, false)) << "a key gives the lead back to the focus";
}

TEST_F(Kit, HintsForTheGamepadOnlyTakeNoRoomWhileTheKeyboardIsUsed) {
    start(20);
    Layer::get().using_gamepad = 0;
    // Draws the hints in a window at a fixed place, so that the boxes of two different lists can
    // be compared edge by edge.
    const auto labels_box = [&](std::initializer_list<Hint> list) {
        // A new window sizing itself is hidden in its first frame.
        for (int i = 0; i < 2; ++i) {
            frame([&] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::Begin("hints");
                hints(list);
                ImGui::End();
            });
        }
        return box_of(colour::muted);
    };
    const Box with_hidden = labels_box({{10, "Symbols"}, {0, "Select"}, {9, "Space"}});
    const Box without = labels_box({{0, "Select"}});
    // Equal edges on both sides mean that the hint hidden before "Select" and the one hidden after
    // it leave no gap behind.
    EXPECT_EQ(with_hidden.x0, without.x0);
    EXPECT_EQ(with_hidden.x1, without.x1);
    Layer::get().using_gamepad = 1;
    const Box shown = labels_box({{10, "Symbols"}, {0, "Select"}});
    // "Symbols" now stands before "Select" and pushes it to the right, so the end of the labels
    // moves out.
    EXPECT_GT(shown.x1, without.x1) << "on a gamepad the hint is drawn";
    EXPECT_FALSE(box_of(colour::gold).empty()) << "the confirm button's face glyph";
}

TEST_F(Kit, ListRowIconsSitAtTheRowsLeftInTheSelectionColour) {
    for (const float px : {20.0f, 24.0f}) {
        start(px);
        frame([] {
            panel([] {
                focus_next_row();
                list_row("##game", "Game.iso", "1.2 GB", ListIcon::folder, false);
            });
        });
        const Box row = box_of(colour::focus_fill);
        const float e = 0.5f * px;
        // The limit of 100 pixels from the row's left edge keeps muted drawing further right out
        // of the icon's box.
        const Box icon = box_of(colour::muted, row.x0 + 100);
        const float mid = (row.y0 + row.y1) / 2;
        // The icon is 2e wide and 1.8e high, with e half the font size. At 20 it runs from 18 to
        // 38 pixels into the row, and from 10 above the row's middle to 8 below it. At 24 the
        // inset u(18) is 21.6 rounded to 22.
        EXPECT_NEAR(icon.x0, row.x0 + u(18), 0.01) << px;
        EXPECT_NEAR(icon.x1, row.x0 + u(18) + 2 * e, 0.01) << px;
        EXPECT_NEAR(icon.y0, mid - e, 0.01) << px;
        EXPECT_NEAR(icon.y1, mid + 0.8f * e, 0.01) << px;
        ImGui::DestroyContext(context_);
        context_ = nullptr;
    }
}


// The drawn keyboard of the text entry, as the layer's frame draws it.
class DrawnKeyboard : public Kit {
protected:
    void open(float px, TextInputRequest request) {
        start(px);
        // The entry asks for its input through this function, so a test sets input_ and the next
        // frame sees it.
        set_text_input_source([this] { return input_; });
        open_text_input(std::move(request), [this](std::optional<std::string> text) {
            // An entry that ends without a text is recorded as "(none)", which keeps it apart from
            // one confirmed while empty.
            answer_ = text.value_or("(none)");
        });
    }
    void TearDown() override {
        // Has to come first: the callback and the input source both hold this object, and closing
        // the entry and clearing the source drops them before the context and the fixture go.
        cancel_text_input();
        set_text_input_source({});
        Kit::TearDown();
    }
    void entry_frames(int count) {
        for (int i = 0; i < count; ++i) {
            frame([] { text_input_frame(); });
            // Cleared after each frame, so what a test puts into input_ lasts for exactly one
            // frame and a button is not seen as held.
            input_ = {};
        }
    }
    // Presses and releases the mouse over a point, one frame each.
    void click(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        entry_frames(1);
        io.MouseDown[0] = true;
        entry_frames(1);
        io.MouseDown[0] = false;
        entry_frames(1);
    }

    EntryInput input_;
    std::string answer_;
};

TEST_F(DrawnKeyboard, BoxAndKeysFollowTheFontSize) {
    for (const float px : {20.0f, 40.0f}) {
        TextInputRequest request;
        request.title = "Name";
        request.initial_text = "Ren";
        request.max_length = 8;
        open(px, std::move(request));
        // A new window of fitted height shows from its second frame.
        entry_frames(2);
        const Box backdrop = box_of(0xAA05080C);
        EXPECT_EQ(backdrop.x0, 0);
        EXPECT_EQ(backdrop.x1, 1280);
        EXPECT_EQ(backdrop.y1, 720);

        const ImGuiWindow* window = ImGui::FindWindowByName("##keyboard");
        ASSERT_NE(window, nullptr);
        // The window is 34 font sizes wide but keeps 22 pixels free on each side: 680 at a font
        // size of 20, while 1360 at 40 is held to 1236.
        EXPECT_EQ(window->Size.x, std::min(34 * px, 1280.0f - 2 * 22)) << px;
        EXPECT_NEAR(window->Pos.x + window->Size.x / 2, 640, 0.5);
        EXPECT_NEAR(window->Pos.y + window->Size.y / 2, 360, 0.5);
        const float content = window->ContentRegionRect.GetWidth();

        const Box text_box = box_of(0x96030508);
        EXPECT_EQ(text_box.width(), content) << px;
        EXPECT_EQ(text_box.height(), std::round(2.3f * px)) << px;

        const float h = std::round(2 * px);
        const float g = u(6);
        // Ten columns and nine gaps fill the content. Adding one more gap makes ten equal shares,
        // so a key is a share less its gap.
        const float unit = (content + g) / 10;
        const Box characters = box_of(0x0AD2F0FF);
        EXPECT_EQ(characters.x0, text_box.x0);
        EXPECT_NEAR(characters.width(), content, 0.01) << px;
        // Four rows of keys with three gaps between them: 4 * 40 + 3 * 6 = 178 at a font size of
        // 20.
        EXPECT_NEAR(characters.height(), 4 * h + 3 * g, 0.01) << px;
        EXPECT_EQ(characters.y0, text_box.y1 + u(10));

        // The selection starts on "q" and is filled and outlined.
        const Box selected = box_of(colour::focus_fill);
        EXPECT_NEAR(selected.width(), unit - g, 0.01) << px;
        EXPECT_EQ(selected.height(), h);
        // "q" is in the second row, so its top lies one key and one gap below that of the
        // character block.
        EXPECT_EQ(selected.y0, characters.y0 + h + g);
        // The entry is closed while its context still exists, which also lets the next round open
        // a new one.
        cancel_text_input();
        ImGui::DestroyContext(context_);
        context_ = nullptr;
    }
}

// Gold marks the selected key alone: OK is drawn as the other control keys
// while the selection is on "q", and gets the selection's marks once it is
// selected; a key that is on (Shift) has a bar under its label instead.
TEST_F(DrawnKeyboard, GoldMarksTheSelectedKeyAloneAndAKeyThatIsOnHasABar) {
    TextInputRequest request;
    request.title = "Name";
    open(20, std::move(request));
    entry_frames(2);
    const Box characters = box_of(0x0AD2F0FF);
    ASSERT_FALSE(characters.empty());
    // The control row lies below the four character rows, 40 high.
    const auto in_control_row = [&](ImU32 colour) {
        Box box;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
                if (v.col == colour && v.pos.y > characters.y1 + 1 && v.pos.y < characters.y1 + u(6) + 40.5f) {
                    box.x0 = std::min(box.x0, v.pos.x);
                    box.x1 = std::max(box.x1, v.pos.x);
                    box.y0 = std::min(box.y0, v.pos.y);
                    box.y1 = std::max(box.y1, v.pos.y);
                }
            }
        }
        return box;
    };
    struct Case {
        const char* what;
        std::function<void()> step;
        bool selection_in_row;
        bool bar;
    };
    // The cases build on each other and cannot be reordered: Shift, switched on in the second, is
    // still on in the third, which is why a bar is expected there too.
    const Case cases[] = {
        {"q selected", [] {}, false, false},
        {"q selected, Shift on",
         [this] {
             input_.nav_armed = true;
             input_.buttons = {EntryButton::face_left};
         },
         false, true},
        // Up twice from "q" wraps to Shift under it; left of Shift is OK.
        {"OK selected",
         [] {
             // The arguments are columns, then rows. From row 1 two steps up go over row 0 to row
             // 4, the control row; one step left from its first key then wraps to the last, column
             // 5. The two checks at the end confirm it.
             move_text_input_selection(0, -2);
             move_text_input_selection(-1, 0);
         },
         true, true},
    };
    for (const Case& c : cases) {
        c.step();
        entry_frames(1);
        // The first frame takes the input in, and the second draws the keys as that input left
        // them.
        entry_frames(1);
        EXPECT_EQ(!in_control_row(colour::focus_fill).empty(), c.selection_in_row) << c.what;
        EXPECT_TRUE(in_control_row(colour::gold).empty()) << c.what << ": no key is filled gold";
        // The bar's bottom edge, u(2) above the key's, where no label reaches.
        const Box bar = in_control_row(colour::current);
        // The bar ends 6 + 40 - 2 = 44 pixels below the character block. If nothing has this
        // colour the box is empty and its y1 is -FLT_MAX, so the comparison is false, as a case
        // without a bar expects.
        EXPECT_EQ(bar.y1 == characters.y1 + u(6) + 40 - u(2), c.bar) << c.what;
    }
    EXPECT_EQ(text_input_state().selected_row, 4);
    EXPECT_EQ(text_input_state().selected_column, 5);
}

TEST_F(DrawnKeyboard, AClickedKeyTypesAndOkConfirms) {
    TextInputRequest request;
    request.title = "Name";
    request.initial_text = "Ren";
    open(20, std::move(request));
    entry_frames(2);
    const ImGuiWindow* window = ImGui::FindWindowByName("##keyboard");
    ASSERT_NE(window, nullptr);
    const Box characters = box_of(0x0AD2F0FF);
    const float g = u(6);
    const float h = 40;
    const float unit = (window->ContentRegionRect.GetWidth() + g) / 10;
    // "w": row 1, column 1.
    click(ImVec2(characters.x0 + 1.5f * unit, characters.y0 + (h + g) + h / 2));
    EXPECT_EQ(encode_utf8(text_input_state().text), "Renw");
    EXPECT_EQ(text_input_state().selected_column, 1);

    // A refused character flashes the counter.
    input_.typed = u"\u00e9";
    entry_frames(1);
    EXPECT_FALSE(box_of(0xFF4C66D6).empty());

    // OK ends the control row, below the four character rows.
    click(ImVec2(characters.x1 - unit / 2, characters.y1 + g + h / 2));
    EXPECT_FALSE(text_input_open());
    // The text arrives through the callback given in open(), and without the refused character.
    EXPECT_EQ(answer_, "Renw");
}

}  // namespace
}  // namespace ui_test
