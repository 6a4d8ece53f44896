// The Controls page in real UI frames: the rows this game's profile has,
// the right stick's choices, slider rounding, binding capture stepped with
// keys, the classic layout, the restore button and the touch rows.
#include "menu/controls_page.h"

#include <gtest/gtest.h>

#include "config/game_profile.h"
#include "host/bindings.h"
#include "tests/menu/menu_fixture.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using kelvane::settings::current;
using kelvane::settings::RightStick;

// Each test draws the page through page(), which the helpers of MenuPage call for every frame, and
// then reads the settings or state_ to see what the keys did.
class ControlsPage : public MenuPage {
protected:
    void TearDown() override {
        // Tests may change the shared profile, even pointing it at their own camera text, so the
        // whole copy is put back.
        kelvane::mutable_game_for_tests() = saved_profile_;
        MenuPage::TearDown();
    }
    void page() override { controls_page(state_); }

    // The state lives as long as the test, so a capture begun by one step is still open when the
    // next key is pressed.
    MenuState state_ = fresh_menu_state(false);
    // Copied while the fixture is constructed, before SetUp or a test body can change the profile.
    const kelvane::GameProfile saved_profile_ = kelvane::game();
};

TEST_F(ControlsPage, TheRowsOfThisGamesProfile) {
    START_RENDERER_OR_SKIP();
    // The comparison covers order as well as content: eight fixed rows, one row for each action in
    // enum order, then the rest. The eighth label comes from the game's profile.
    std::vector<std::string> want{"Connected",
                                  "Confirm button",
                                  "Stick dead zone",
                                  "Trigger point",
                                  "Right stick (D-pad / Off)",
                                  "Right stick D-pad point",
                                  "When the game asks for a name",
                                  kelvane::game().player_name_label};
    for (size_t i = 0; i < kelvane::input::kActionCount; ++i) {
        want.push_back(kelvane::input::info(static_cast<kelvane::input::Action>(i)).label);
    }
    for (const char* row : {"Esc", "F3", "Restore control defaults", "On-screen controls", "D-pad", "Controls opacity",
                            "Controls size", "Touch camera speed", "Use the classic keyboard layout"}) {
        want.push_back(row);
    }
    EXPECT_EQ(rows(), want);
    // The list above takes these labels from the profile and the action table, so a wrong label
    // there would go unnoticed; the literals pin two of them. Index 13 is action 5, after the
    // eight fixed rows.
    EXPECT_EQ(want[7], "Pilot name");
    EXPECT_EQ(want[13], "\xE2\x97\x8B  (confirm)");
}

TEST_F(ControlsPage, AStoredCameraShowsAsOffAndStepsToDpad) {
    START_RENDERER_OR_SKIP();
    // The row offers only D-pad and Off here. A stored camera counts as Off, and with two choices
    // a step either way lands on D-pad.
    for (SDL_Scancode key : {SDL_SCANCODE_RIGHT, SDL_SCANCODE_LEFT}) {
        current().right_stick = RightStick::camera;
        step("Right stick", key);
        EXPECT_EQ(current().right_stick, RightStick::dpad);
    }
    step("Right stick", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().right_stick, RightStick::off);
    // With the stick off, the row below it is greyed: its footer gives the reason on a new line,
    // and a step leaves the value at 0.5. Once the stick is the D-pad again, the same step adds
    // 0.05.
    EXPECT_NE(footer_of("Right stick D-pad point").find("\nRight stick is not the D-pad"), std::string::npos);
    step("Right stick D-pad point", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().right_stick_zone, 0.5f) << "greyed";
    step("Right stick", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().right_stick, RightStick::dpad);
    step("Right stick D-pad point", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().right_stick_zone, 0.55f);
}

TEST_F(ControlsPage, SlidersRoundFractionsAndTruncateSpeeds) {
    // The profile keeps only a pointer, so the text is static and outlives the test body. Without
    // it this game's page has no "Camera speed" row to step.
    static const kelvane::AnalogCameraText camera{"The right stick turns.", nullptr};
    kelvane::mutable_game_for_tests().analog_camera = &camera;
    START_RENDERER_OR_SKIP();
    // 15.7 % rounds to 16 and the step makes 17; truncation would have given 0.16.
    current().dead_zone = 0.157f;
    step("Stick dead zone", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().dead_zone, 0.17f) << "16 % and one step";
    current().right_stick = RightStick::camera;
    current().analog_camera = true;
    // 190.9 is cut to 190 before the step; rounding would have ended at 201.
    current().camera_speed = 190.9f;
    step("Camera speed", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().camera_speed, 200.0f) << "190 and one step of 10";
    // Unlike the camera speed, this slider rounds: truncation would have ended at 175.
    current().touch_camera_speed = 185.6f;
    step("Touch camera speed", SDL_SCANCODE_LEFT);
    EXPECT_FLOAT_EQ(current().touch_camera_speed, 176.0f) << "rounded to 186, less 10";
    current().analog_camera = false;
    EXPECT_NE(footer_of("Camera speed").find("\nAnalog camera is off"), std::string::npos);
}

TEST_F(ControlsPage, ACapturedKeyJoinsTheActionAndEscCancels) {
    // The store reads and writes the bindings with the input code's names.
    kelvane::settings::set_binding_codec(kelvane::input::settings_codec());
    // Done after the codec is set, so that the store loads and saves its bindings with it.
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    // A reference into the live settings, so the checks below see what the page writes without
    // fetching it again.
    kelvane::input::Bindings& b = current().bindings;
    const auto forward = static_cast<size_t>(kelvane::input::Action::stick_up);
    const auto cross = static_cast<size_t>(kelvane::input::Action::cross);
    b[forward] = {SDL_SCANCODE_W, 0};
    b[cross] = {SDL_SCANCODE_K, 0};

    // K leaves the cross and joins Move forward in its free slot.
    step("Move forward", SDL_SCANCODE_SPACE);
    EXPECT_TRUE(state_.capturing_binding);
    EXPECT_EQ(state_.capture_action, forward);
    EXPECT_TRUE(layer().capturing);
    // Sent with press and not step, since the row is already waiting for a key. A key serves one
    // action at a time, so taking K for the free second slot empties the cross.
    press(SDL_SCANCODE_K, [this] { page(); });
    EXPECT_FALSE(state_.capturing_binding);
    EXPECT_EQ(b[forward], (kelvane::settings::BindingPair{SDL_SCANCODE_W, SDL_SCANCODE_K}));
    EXPECT_EQ(b[cross], (kelvane::settings::BindingPair{0, 0}));

    // W, which it has, is removed.
    step("Move forward", SDL_SCANCODE_SPACE);
    press(SDL_SCANCODE_W, [this] { page(); });
    // Removing the first key moves the second one up: {W, K} becomes {K, 0}, not {0, K}.
    const kelvane::settings::BindingPair only_k{SDL_SCANCODE_K, 0};
    EXPECT_EQ(b[forward], only_k);

    // Esc ends the capture without a change.
    step("Move forward", SDL_SCANCODE_SPACE);
    EXPECT_TRUE(state_.capturing_binding);
    press(SDL_SCANCODE_ESCAPE, [this] { page(); });
    EXPECT_FALSE(state_.capturing_binding);
    EXPECT_FALSE(layer().capturing);
    EXPECT_EQ(b[forward], only_k);
    // Dropping the store's copy makes the next current() load again, which shows that the binding
    // was saved and not just held in memory.
    kelvane::settings::reset_store_for_tests();
    EXPECT_EQ(current().bindings[forward], only_k) << "saved";
}

// A capital letter arrives as Shift, then the letter: the letter is the
// binding, and the control that has Shift keeps it. Shift let go with no
// key after it is the binding itself, and the control it leaves says that
// it has no key now under the rows' help, until the next capture.
TEST_F(ControlsPage, ACaptureTakesTheKeyAfterAModifierAndSaysWhatLostItsKey) {
    START_RENDERER_OR_SKIP();
    kelvane::input::Bindings& b = current().bindings;
    b = kelvane::input::default_bindings();
    const auto forward = static_cast<size_t>(kelvane::input::Action::stick_up);
    // kActionCount stands for "none found", which the ASSERT_LT after the loop turns into a
    // failure. Move forward is skipped because it is the row that captures.
    size_t shifted = kelvane::input::kActionCount;
    for (size_t i = 0; i < kelvane::input::kActionCount; ++i) {
        if (i != forward && (b[i][0] == SDL_SCANCODE_LSHIFT || b[i][1] == SDL_SCANCODE_LSHIFT)) {
            shifted = i;
        }
    }
    ASSERT_LT(shifted, kelvane::input::kActionCount) << "a control has Left Shift";
    // Left Shift becomes this control's only key, so losing it leaves the control with none, which
    // is the case the note is for.
    b[shifted] = {SDL_SCANCODE_LSHIFT, 0};
    const std::string label = kelvane::input::info(static_cast<kelvane::input::Action>(shifted)).label;
    // Starts a capture on Move forward, then sends each key event, true for down, in a frame of
    // its own, so the page sees the order of presses and releases. The focus name is cleared so
    // that these frames do not ask for the row again.
    const auto keys = [this](std::initializer_list<std::pair<SDL_Scancode, bool>> list) {
        step("Move forward", SDL_SCANCODE_SPACE);
        focus_.clear();
        EXPECT_TRUE(state_.capturing_binding);
        for (const auto& [key, down] : list) {
            push_key(key, down);
            frames(1, [this] { page(); });
        }
        frames(1, [this] { page(); });
    };

    b[forward] = {0, 0};
    // Shift going down binds nothing yet; A going down takes the free first slot, and the two
    // releases after it change nothing.
    keys({{SDL_SCANCODE_LSHIFT, true}, {SDL_SCANCODE_A, true}, {SDL_SCANCODE_A, false}, {SDL_SCANCODE_LSHIFT, false}});
    EXPECT_FALSE(state_.capturing_binding);
    EXPECT_EQ(b[forward], (kelvane::settings::BindingPair{SDL_SCANCODE_A, 0}));
    EXPECT_EQ(b[shifted], (kelvane::settings::BindingPair{SDL_SCANCODE_LSHIFT, 0})) << "keeps Left Shift";
    EXPECT_EQ(footer_of("Move forward").find(label + " has no key"), std::string::npos);

    // With no other key between press and release, Shift itself is bound. It takes the second slot
    // beside A and leaves its old control with {0, 0}.
    keys({{SDL_SCANCODE_LSHIFT, true}, {SDL_SCANCODE_LSHIFT, false}});
    EXPECT_FALSE(state_.capturing_binding);
    EXPECT_EQ(b[forward], (kelvane::settings::BindingPair{SDL_SCANCODE_A, SDL_SCANCODE_LSHIFT}));
    EXPECT_EQ(b[shifted], (kelvane::settings::BindingPair{0, 0}));
    EXPECT_NE(footer_of("Move forward").find("\n" + label + " has no key now."), std::string::npos)
        << "said under the row's help";
    focus_.clear();

    // Shift held, then Esc: cancelled, nothing bound, the note gone.
    keys({{SDL_SCANCODE_LSHIFT, true}, {SDL_SCANCODE_ESCAPE, true}, {SDL_SCANCODE_ESCAPE, false}});
    EXPECT_FALSE(state_.capturing_binding);
    EXPECT_EQ(b[forward], (kelvane::settings::BindingPair{SDL_SCANCODE_A, SDL_SCANCODE_LSHIFT}));
    EXPECT_EQ(footer_of("Move forward").find("has no key now"), std::string::npos);
    focus_.clear();
    // The last list left Shift down, so its release is sent here, after the capture has ended.
    push_key(SDL_SCANCODE_LSHIFT, false);
    frames(1, [this] { page(); });
}

// A greyed row takes no focus: Down from the row above passes it by.
TEST_F(ControlsPage, TheArrowsPassADisabledRowBy) {
    START_RENDERER_OR_SKIP();
    current().right_stick = RightStick::off;
    focus_ = "Right stick";
    // These frames give the row the focus; the name is then cleared, or it would pull the focus
    // back while Down is pressed.
    frames(2, [this] { page(); });
    focus_.clear();
    press(SDL_SCANCODE_DOWN, [this] { page(); });
    ImGuiID disabled = 0;
    ImGuiID above = 0;
    // ImGui::GetID hashes a label with the ID stack of the current window, so the ids are taken
    // inside a frame, just before the page draws its rows.
    frames(1, [&] {
        disabled = ImGui::GetID("Right stick D-pad point");
        above = ImGui::GetID("Right stick");
        page();
    });
    // The focus must be on neither row: staying above would mean that Down did nothing.
    EXPECT_NE(ImGui::GetFocusID(), disabled);
    EXPECT_NE(ImGui::GetFocusID(), above) << "the focus moved on";
}

TEST_F(ControlsPage, TheClassicLayoutAndRestoringEveryBinding) {
    kelvane::settings::set_binding_codec(kelvane::input::settings_codec());
    // Set before the store is reset, so that the next load takes the dead zone from the variable.
    environment_.set("VESK_PAD_DEADZONE", "0.3");
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    EXPECT_NE(footer_of("Stick dead zone").find("\nSet by VESK_PAD_DEADZONE"), std::string::npos);
    step("Use the classic keyboard layout", SDL_SCANCODE_SPACE);
    EXPECT_EQ(current().bindings, kelvane::input::classic_bindings());

    // Each value is moved off its default, so that the checks after the restore cannot pass by
    // chance. The name is among the settings the button puts back.
    kelvane::settings::Settings& s = current();
    s.trigger = 0.9f;
    s.touch_opacity = 0.2f;
    s.name = "Ada";
    s.right_stick = RightStick::off;
    step("Restore control defaults", SDL_SCANCODE_SPACE);
    const kelvane::settings::Settings& d = kelvane::settings::defaults();
    EXPECT_EQ(s.bindings, d.bindings);
    EXPECT_FLOAT_EQ(s.trigger, d.trigger);
    EXPECT_FLOAT_EQ(s.touch_opacity, d.touch_opacity);
    EXPECT_EQ(s.name, d.name);
    EXPECT_EQ(s.right_stick, d.right_stick);
    // The restore leaves a value that the environment sets: it stays at 0.3 and does not go to the
    // default.
    EXPECT_FLOAT_EQ(s.dead_zone, 0.3f) << "overridden";
    kelvane::settings::reset_store_for_tests();
    EXPECT_EQ(current().bindings, d.bindings) << "saved";
}

TEST_F(ControlsPage, TouchRowsFollowTheOnScreenControlsSwitch) {
    START_RENDERER_OR_SKIP();
    current().touch_controls = true;
    current().touch_opacity = 0.5f;
    step("Controls opacity", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().touch_opacity, 0.55f);
    step("On-screen controls", SDL_SCANCODE_SPACE);
    EXPECT_FALSE(current().touch_controls);
    // Switched off, the touch rows stay on the page but are greyed, each with the reason in its
    // footer; the step on the size below therefore changes nothing.
    for (const char* row : {"D-pad", "Controls opacity", "Controls size", "Touch camera speed"}) {
        EXPECT_NE(footer_of(row).find("\nOn-screen controls are off"), std::string::npos) << row;
    }
    step("Controls size", SDL_SCANCODE_RIGHT);
    EXPECT_FLOAT_EQ(current().touch_size, 1.0f) << "greyed";
    step("Confirm button", SDL_SCANCODE_RIGHT);
    EXPECT_EQ(current().confirm, 1) << "any step flips it";
    step("When the game asks for a name", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().name_entry, 1u);
}

}  // namespace
}  // namespace ui_test
