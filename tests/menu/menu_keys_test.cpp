// Keys and buttons pressed close together in the menu window, each acted on:
// the input script pushes them into the window's queue as a player's would
// come, and the menu window runs in the layer's modal loop. Time is counted
// in the script's frames, a sixtieth of a second each, so an Esc's delay is
// the same number of frames on any machine.
#include "menu/menu_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "menu/over_game.h"
#include "tests/menu/menu_fixture.h"
#include "ui/text_entry.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using kelvane::settings::current;

constexpr int64_t kFrameNs = 16'666'667;
// A step the cases never reach, so that the script's counter, and with it
// the clock, runs on after their last step.
constexpr const char* kKeepCounting = "100000: quit";
constexpr int kGaps[] = {1, 2, 5, 10};

// "{0}", "{1}", ... in `steps` become the frames 3, 3 + gap, 3 + 2 × gap ...
std::string at_gap(const std::string& steps, int gap) {
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == '{' && i + 2 < steps.size() && steps[i + 2] == '}') {
            out += std::to_string(3 + (steps[i + 1] - '0') * gap);
            i += 2;
        } else {
            out += steps[i];
        }
    }
    return out;
}

class MenuKeys : public MenuPage {
protected:
    void SetUp() override {
        MenuPage::SetUp();
        reset_over_game_for_tests();
    }
    void TearDown() override {
        layer().clock = Layer::steady_now;
        reset_over_game_for_tests();
        MenuPage::TearDown();
    }

    static int64_t script_clock() {
        return base_ns_ + static_cast<int64_t>(script::frame()) * kFrameNs;
    }

    // Starts the window with the script's clock; START_RENDERER_OR_SKIP()
    // calls it.
    bool start() {
        environment_.set("VESK_INPUT_SCRIPT", kKeepCounting);
        if (!MenuPage::start()) {
            return false;
        }
        base_ns_ = 1'000'000'000;
        layer().clock = script_clock;
        return true;
    }

    // The script from here on: its frames count from the next tick, and the
    // clock goes on from where it stands.
    void play(const std::string& steps) {
        base_ns_ = script_clock();
        script::reset_for_tests();
        environment_.set("VESK_INPUT_SCRIPT", steps + ";" + kKeepCounting);
        script::attach();
    }

    bool window_frames(int count) {
        run_frames(count, [&] {
            if (open_) {
                open_ = menu_frame(state_);
            }
        });
        return open_;
    }

    static ImGuiID name_field() {
        ImGuiWindow* content = menu_content();
        return content != nullptr ? content->GetID("##name") : 0;
    }

    // A fresh menu on the Controls tab with the Pilot name's field focused,
    // and edited when `edit`; nothing of an earlier case left waiting.
    void open_on_name_field(bool edit) {
        play("");
        run_frames(1, [] { ImGui::ClearActiveID(); });
        // A request of the last case that no screen took goes with its mode.
        layer().set_interactive(false);
        layer().set_interactive(true);
        reset_text_rows_for_tests();
        current().name = "Ren";
        state_ = fresh_menu_state(true);
        state_.tab = 2;
        state_.tab_changed = true;
        state_.dump_tab = -1;
        open_ = true;
        ASSERT_TRUE(window_frames(2));
        run_frames(1, [&] {
            if (ImGuiWindow* content = menu_content()) {
                ImGui::SetFocusID(content->GetID("##name"), content);
                ImGui::GetCurrentContext()->NavDisableHighlight = false;
            }
            open_ = menu_frame(state_);
        });
        ASSERT_TRUE(window_frames(1));
        ASSERT_EQ(ImGui::GetFocusID(), name_field());
        if (edit) {
            play("1: key Return 1");
            ASSERT_TRUE(window_frames(4));
            ASSERT_TRUE(ImGui::IsAnyItemActive()) << "Return starts the edit";
        }
        ASSERT_FALSE(layer().escape_pending);
    }

    // Plays `steps` and runs the window until the script and every Esc are
    // done, and a few frames more.
    void play_and_settle(const std::string& steps) {
        play(steps);
        for (int i = 0; i < 200 && open_ && (script_steps_left() || layer().escape_pending); ++i) {
            window_frames(1);
        }
        window_frames(12);
    }
    // Whether the steps before the sentinel are still to come: the clock's
    // frames run past the last of them.
    bool script_steps_left() const { return script::frame() < last_step_frame_ + 2; }

    MenuState state_ = fresh_menu_state(true);
    bool open_ = true;
    uint64_t last_step_frame_ = 0;
    static inline int64_t base_ns_ = 0;
};

struct KeyCase {
    const char* name;
    bool edit;              // the field is being edited when the keys come
    const char* steps;      // "{n}" is the n-th key's frame, the keys a gap apart
    int keys;               // how many gaps the steps span
    bool open;              // the menu is still open
    bool active;            // the field is being edited
    const char* value;      // the Pilot name afterwards
};

// Return starts an edit with the whole text selected: what is typed then
// replaces it.
const KeyCase kKeyCases[] = {
    {"text then Esc cancels the edit", true, "{0}: text Ab; {1}: key Escape 1", 1, true, false, "Ren"},
    {"text then Enter keeps it", true, "{0}: text Ab; {1}: key Return 1", 1, true, false, "Ab"},
    {"two texts then Enter", true, "{0}: text A; {1}: text b; {2}: key Return 1", 2, true, false, "Ab"},
    {"the arrow moves the cursor between texts", true,
     "{0}: text Ab; {1}: key Left 1; {2}: text c; {3}: key Return 1", 3, true, false, "Acb"},
    {"the Esc that ends the edit and the next, which closes", true, "{0}: key Escape 1; {1}: key Escape 1", 1,
     false, false, "Ren"},
    {"Enter that ends the edit, then Esc closes", true, "{0}: text Ab; {1}: key Return 1; {2}: key Escape 1", 2,
     false, false, "Ab"},
    {"Esc ends the edit, then Enter starts the next", true, "{0}: key Escape 1; {1}: key Return 1", 1, true, true,
     "Ren"},
    {"Enter starts the edit that the text and Enter fill", false,
     "{0}: key Return 1; {1}: text Ab; {2}: key Return 1", 2, true, false, "Ab"},
    {"Enter starts the edit that Esc ends", false, "{0}: key Return 1; {1}: key Escape 1", 1, true, false, "Ren"},
    {"Esc closes the menu", false, "{0}: key Escape 1; {1}: key Escape 1", 1, false, false, "Ren"},
};

TEST_F(MenuKeys, EveryKeyActsInTheMenuAndInAnEditAtAnyGap) {
    START_RENDERER_OR_SKIP();
    for (const KeyCase& c : kKeyCases) {
        for (const int gap : kGaps) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(gap) + " frames apart");
            open_on_name_field(c.edit);
            last_step_frame_ = static_cast<uint64_t>(3 + c.keys * gap);
            play_and_settle(at_gap(c.steps, gap));
            EXPECT_EQ(open_, c.open);
            if (open_) {
                EXPECT_EQ(ImGui::IsAnyItemActive(), c.active);
            }
            EXPECT_EQ(current().name, c.value);
            EXPECT_FALSE(layer().escape_pending);
        }
    }
}

// The focus two rows up and down from the Pilot name, as keys or the
// gamepad's pad far apart move it, is where two quick presses move it too.
TEST_F(MenuKeys, EveryArrowAndPadPressMovesTheFocusAtAnyGap) {
    START_RENDERER_OR_SKIP();
    const auto focus_after = [&](const std::string& steps, int keys) {
        open_on_name_field(false);
        last_step_frame_ = static_cast<uint64_t>(3 + keys * 30);
        play_and_settle(steps);
        EXPECT_TRUE(open_);
        return ImGui::GetFocusID();
    };
    for (const char* press : {"key Down 1", "key Up 1", "pad dpdown 1", "pad dpup 1"}) {
        const std::string one = std::string("{0}: ") + press;
        const ImGuiID once = focus_after(at_gap(one, 30), 0);
        const ImGuiID twice = focus_after(at_gap(one + "; {1}: " + press, 30), 1);
        ASSERT_NE(once, name_field()) << press;
        ASSERT_NE(twice, once) << press;
        for (const int gap : kGaps) {
            SCOPED_TRACE(std::string(press) + ", " + std::to_string(gap) + " frames apart");
            EXPECT_EQ(focus_after(at_gap(one + "; {1}: " + press, gap), 1), twice);
        }
    }
}

// The drawn keyboard takes the same keys at the same gaps, over the menu's
// interface: what it answers is what the keys typed, in their order.
TEST_F(MenuKeys, TheDrawnKeyboardTakesEveryKeyAtAnyGap) {
    START_RENDERER_OR_SKIP();
    struct Case {
        const char* name;
        std::string steps;
        int keys;
        std::optional<std::string> answer;  // nothing: cancelled
    };
    const std::string confirm = Layer::confirm_south() ? "a" : "b";
    // The selection starts on "q".
    const Case cases[] = {
        {"the pad's confirm button twice, then Start",
         "{0}: pad " + confirm + " 1; {1}: pad " + confirm + " 1; {2}: pad start 1", 2, "Renqq"},
        {"the D-pad twice, confirm, then Start",
         "{0}: pad dpright 1; {1}: pad dpright 1; {2}: pad " + confirm + " 1; {3}: pad start 1", 3, "Rene"},
        {"text then Enter", "{0}: text Ab; {1}: key Return 1", 1, "RenAb"},
        {"two texts then Enter", "{0}: text A; {1}: text b; {2}: key Return 1", 2, "RenAb"},
        {"text, Backspace, Enter", "{0}: text Ab; {1}: key Backspace 1; {2}: key Return 1", 2, "RenA"},
        {"Backspace twice", "{0}: key Backspace 1; {1}: key Backspace 1; {2}: key Return 1", 2, "R"},
        {"the arrow moves the cursor between texts", "{0}: text Ab; {1}: key Left 1; {2}: text c; {3}: key Return 1",
         3, "RenAcb"},
        {"text then Esc cancels", "{0}: text Ab; {1}: key Escape 1", 1, std::nullopt},
        {"Esc cancels before the Enter after it", "{0}: key Escape 1; {1}: key Return 1", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const int gap : kGaps) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(gap) + " frames apart");
            play("");
            layer().set_interactive(false);
            layer().set_interactive(true);
            std::optional<std::optional<std::string>> answer;
            TextInputRequest request;
            request.title = "Name";
            request.initial_text = "Ren";
            open_text_input(std::move(request), [&](std::optional<std::string> text) { answer = std::move(text); });
            const auto entry = [] {
                if (text_input_open()) {
                    text_input_frame();
                }
            };
            run_frames(2, entry);
            last_step_frame_ = static_cast<uint64_t>(3 + c.keys * gap);
            play(at_gap(c.steps, gap));
            for (int i = 0; i < 200 && (script_steps_left() || layer().escape_pending); ++i) {
                run_frames(1, entry);
            }
            run_frames(12, entry);
            EXPECT_FALSE(text_input_open());
            ASSERT_TRUE(answer.has_value()) << "the entry ended";
            EXPECT_EQ(*answer, c.answer);
            cancel_text_input();
        }
    }
}

// A quick second Esc closes the menu the first one opened, whether the menu
// pauses the game or opens over it. The loop takes the display flip's steps
// for each game frame; a menu left open is closed by the window's quit.
TEST_F(MenuKeys, ASecondEscClosesTheMenuTheFirstOpenedAtAnyGap) {
    START_RENDERER_OR_SKIP();
    current().menu_hint_seen = true;
    for (const bool pauses : {true, false}) {
        for (const int gap : kGaps) {
            SCOPED_TRACE(std::string(pauses ? "paused" : "over the game") + ", " + std::to_string(gap) +
                         " frames apart");
            layer().set_interactive(false);
            reset_over_game_for_tests();
            const int quit_at = 3 + gap + 40;
            play(at_gap("{0}: key Escape 1; {1}: key Escape 1", gap) + "; " + std::to_string(quit_at) + ": quit");
            int opened = 0;
            uint64_t closed_at = 0;
            for (int frame = 0; frame < 200 && closed_at == 0; ++frame) {
                draw_over_game();
                if (opened > 0 && !menu_over_game() && !pauses) {
                    closed_at = script::frame();
                    break;
                }
                if (!shell_->pump_events()) {
                    break;
                }
                if (menu_over_game() || !menu_requested()) {
                    continue;
                }
                ++opened;
                if (pauses) {
                    EXPECT_TRUE(run_menu()) << "the menu closed, not the window";
                    closed_at = script::frame();
                } else {
                    open_menu_over_game();
                }
            }
            ASSERT_EQ(opened, 1);
            EXPECT_GT(closed_at, 0u);
            EXPECT_LT(closed_at, static_cast<uint64_t>(quit_at));
            EXPECT_FALSE(menu_over_game());
            EXPECT_FALSE(layer().interactive);
            EXPECT_FALSE(layer().escape_pending);
            ASSERT_FALSE(layer().quit) << "a window closed takes the cases after it";
        }
    }
}

// Presses that come and go between two frames, pushed straight into the
// window's queue as a loaded machine would take them from the X server.
TEST_F(MenuKeys, APressAndReleaseWithinOneFrameCounts) {
    START_RENDERER_OR_SKIP();
    struct Case {
        const char* name;
        bool edit;
        std::vector<SDL_Scancode> presses;  // each pushed down and up before the same frame
        bool open;
        bool active;
    };
    const Case cases[] = {
        {"Enter starts the edit", false, {SDL_SCANCODE_RETURN}, true, true},
        {"Esc ends the edit", true, {SDL_SCANCODE_ESCAPE}, true, false},
        {"Esc ends the edit and the next Esc closes", true, {SDL_SCANCODE_ESCAPE, SDL_SCANCODE_ESCAPE}, false, false},
        {"Enter ends the edit and starts it again", true, {SDL_SCANCODE_RETURN, SDL_SCANCODE_RETURN}, true, true},
        {"Enter then Esc starts the edit and ends it", false, {SDL_SCANCODE_RETURN, SDL_SCANCODE_ESCAPE}, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_on_name_field(c.edit);
        for (const SDL_Scancode key : c.presses) {
            push_key(key, true);
            push_key(key, false);
        }
        for (int i = 0; i < 30 && open_; ++i) {
            window_frames(1);
        }
        EXPECT_EQ(open_, c.open);
        if (open_) {
            EXPECT_EQ(ImGui::IsAnyItemActive(), c.active);
        }
        EXPECT_EQ(current().name, "Ren");
    }
    // Down twice between two frames moves the focus two rows, as two
    // presses far apart do.
    open_on_name_field(false);
    push_key(SDL_SCANCODE_DOWN, true);
    push_key(SDL_SCANCODE_DOWN, false);
    window_frames(20);
    const ImGuiID once = ImGui::GetFocusID();
    push_key(SDL_SCANCODE_DOWN, true);
    push_key(SDL_SCANCODE_DOWN, false);
    window_frames(20);
    const ImGuiID twice = ImGui::GetFocusID();
    ASSERT_NE(once, name_field());
    ASSERT_NE(twice, once);
    open_on_name_field(false);
    for (int i = 0; i < 2; ++i) {
        push_key(SDL_SCANCODE_DOWN, true);
        push_key(SDL_SCANCODE_DOWN, false);
    }
    window_frames(20);
    EXPECT_EQ(ImGui::GetFocusID(), twice);
}

}  // namespace
}  // namespace ui_test
