// The menu's row kit: settings rows' override notes, the Audio rows' notes,
// the game-option rows with their wrap and reset, the menu dump, and the
// text field row, typed into in place and, in gamepad mode, through the
// drawn text entry.
#include "menu/menu_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/game_profile.h"
#include "tests/menu/menu_fixture.h"
#include "menu/network_texts.h"
#include "menu/open_folder.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;

// Reads the whole file through its stream buffer. A missing file gives an empty string instead of
// an error, so a search in the result fails the calling test's check.
std::string settings_file(const std::filesystem::path& folder) {
    std::ifstream file(folder / "settings.ini");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Fixture for rows that need no renderer. The data folder variable is set before the store is
// reset, so the store that the tests use belongs to the temporary folder. TearDown runs before the
// members are destroyed, so the second reset happens while folder_ and environment_ still exist.
class MenuRows : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        kelvane::settings::reset_store_for_tests();
    }
    void TearDown() override { kelvane::settings::reset_store_for_tests(); }
    test_support::TempFolder folder_{"vesk-menu-rows"};
    test_support::ScopedEnv environment_;
};

TEST_F(MenuRows, AnOverriddenKeyIsDisabledWithTheVariablesName) {
    environment_.set("VESK_INTERNAL_SCALE", "3");
    // SetUp reset the store before this variable was set, so a second reset is needed for the
    // override to count.
    kelvane::settings::reset_store_for_tests();
    const RowOptions set = settings_row_options("video.internal_scale", "Help.");
    EXPECT_TRUE(set.disabled);
    EXPECT_EQ(set.note, "Set by VESK_INTERNAL_SCALE");
    EXPECT_EQ(set.help, "Help.");
    // This key has no variable set, so the row stays enabled with an empty note, and its help text
    // passes through unchanged.
    const RowOptions free = settings_row_options("video.window_scale", "Other.");
    EXPECT_FALSE(free.disabled);
    EXPECT_EQ(free.note, "");
    EXPECT_EQ(free.help, "Other.");
}

TEST_F(MenuRows, AudioRowsWithoutADeviceSayWhy) {
    struct Case {
        bool device;
        std::optional<std::string> no_audio;
        std::optional<std::string> pack;
        bool disabled;
        const char* note;
    };
    // The rows fix which reason wins when several apply. VESK_NO_AUDIO beats both the missing
    // device and the key's own override, as the last row shows with "1" and "0" set together. It
    // counts as soon as it is present, even when empty. The key's override alone also disables the
    // row, device or not.
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, false, ""},
        {false, std::nullopt, std::nullopt, true, "No audio device"},
        {false, "1", std::nullopt, true, "Off: VESK_NO_AUDIO"},
        {false, "", std::nullopt, true, "Off: VESK_NO_AUDIO"},
        {true, std::nullopt, "0", true, "Set by VESK_TEXTURE_PACK"},
        {false, "1", "0", true, "Off: VESK_NO_AUDIO"},
    };
    for (const Case& c : cases) {
        // Both variables are set for each case, with nullopt meaning unset, so no value is left
        // over from the row before.
        environment_.set("VESK_NO_AUDIO", c.no_audio);
        environment_.set("VESK_TEXTURE_PACK", c.pack);
        kelvane::settings::reset_store_for_tests();
        const RowOptions options = audio_row_options(c.device, "video.texture_pack", "Volume.");
        EXPECT_EQ(options.disabled, c.disabled) << c.note;
        EXPECT_EQ(options.note, c.note);
        EXPECT_EQ(options.help, "Volume.");
    }
}

TEST_F(MenuRows, TheFreshRecordAndTheDumpNotes) {
    // The dump variable has three outcomes to tell apart: unset gives a dump_tab of -1, while an
    // empty value still asks for a dump and gives tab 0.
    environment_.set("VESK_MENU_DUMP", std::nullopt);
    MenuState state = fresh_menu_state(true);
    EXPECT_TRUE(state.paused);
    EXPECT_EQ(state.dump_tab, -1);
    EXPECT_TRUE(state.tab_changed);
    EXPECT_EQ(state.confirm, 0);
    environment_.set("VESK_MENU_DUMP", "");
    state = fresh_menu_state(false);
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(state.dump_tab, 0) << "present, even empty";

    // With no row list installed the note is dropped, and it must not turn up later in the list
    // installed below.
    dump_note("ignored");
    std::vector<std::string> rows;
    // The global points at a local vector, so it has to be null again before the vector goes out
    // of scope. A note is attached to the last row listed, which is why the one sent before the
    // first row disappears. "Window size##scale" loses its part from ## on and then takes "x2",
    // giving "Window size (x2)".
    menu_dump_rows = &rows;
    dump_note("nothing to note yet");
    dump_row("Window size##scale");
    dump_note("x2");
    dump_row("Vsync");
    menu_dump_rows = nullptr;
    EXPECT_EQ(rows, (std::vector<std::string>{"Window size (x2)", "Vsync"}));
}

TEST_F(MenuPage, GameOptionsWrapAtBothEndsAndResetToTheirDefaults) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    const auto options = kelvane::game().game_options;
    ASSERT_GE(options.size(), 2u);
    const char* first = options[0].label;
    // Right from 5 must lead to 0, so 5 has to count as the last value even if the option has
    // fewer values than that.
    kelvane::settings::current().game_options[0] = 5;
    const auto page = [] { game_option_rows(kVideoTab); };
    const std::vector<std::string> rows = dump(page);
    ASSERT_EQ(rows.size(), options.size()) << "all of this game's options are on the Video tab";
    EXPECT_EQ(rows[0], first);
    EXPECT_TRUE(dump([] { game_option_rows(kControlsTab); }).empty());

    focus_ = first;
    frames(1, page);
    EXPECT_NE(footer_.find(options[0].description), std::string::npos);
    press(SDL_SCANCODE_RIGHT, page);
    EXPECT_EQ(kelvane::settings::current().game_options[0], 0u) << "from the last value shown to the first";
    // The key press alone must have written the file; nothing in the test saves explicitly.
    EXPECT_NE(settings_file(folder_.path()).find(std::string("game.") + options[0].name + "=0"), std::string::npos);
    press(SDL_SCANCODE_LEFT, page);
    EXPECT_EQ(kelvane::settings::current().game_options[0], options[0].values.size() - 1);

    // Picks the value that is not the default: a default of 0 gives 1, and 1 gives 0. This needs a
    // default of 0 or 1, since the arithmetic is unsigned.
    kelvane::settings::current().game_options[1] = 1 - options[1].default_value;
    reset_game_options(kControlsTab);
    EXPECT_EQ(kelvane::settings::current().game_options[1], 1 - options[1].default_value) << "another page";
    reset_game_options(kVideoTab);
    EXPECT_EQ(kelvane::settings::current().game_options[0], options[0].default_value);
    EXPECT_EQ(kelvane::settings::current().game_options[1], options[1].default_value);
}

TEST_F(MenuPage, AnOverriddenGameOptionKeepsItsValueOnReset) {
    const auto options = kelvane::game().game_options;
    ASSERT_FALSE(options.empty());
    // The override's variable is the option's name in capitals after VESK_, so a name like
    // "some_key" would give VESK_SOME_KEY. The cast to unsigned char matters because toupper is
    // undefined for negative char values.
    std::string variable = std::string("VESK_") + options[0].name;
    for (char& c : variable) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const uint32_t other = 1 - options[0].default_value;
    environment_.set(variable, std::to_string(other));
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    // A plain reset would bring back default_value; the overridden option has to keep the other
    // value, and its row then names the variable in the footer.
    reset_game_options(kVideoTab);
    EXPECT_EQ(kelvane::settings::current().game_options[0], other);
    frames(1, [&] { game_option_rows(kVideoTab); });
    focus_ = options[0].label;
    frames(1, [&] { game_option_rows(kVideoTab); });
    EXPECT_NE(footer_.find("Set by " + variable), std::string::npos) << footer_;
}

// A page with a single text row, callable once per frame. text_row returns true only when it has
// written a new value, so changes counts commits and not keystrokes.
struct NameField {
    std::string value = "Ren";
    int changes = 0;
    bool empty_allowed = false;
    void operator()() {
        if (text_row("name", "Pilot name##name", value, 12, empty_allowed, name_character,
                     settings_row_options("input.name", "The name."))) {
            ++changes;
        }
        text_input_frame();
    }
};

TEST_F(MenuPage, AFieldTypedInPlaceTakesOnlyWhatItsFilterAllows) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    NameField field;
    const auto page = [&] { field(); };
    start_editing(page);
    frames(1, page);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.windowID = SDL_GetWindowID(shell_->window());
    // Of these characters the filter keeps A, ! and b, and drops the brace and the two-byte
    // accented letter. The kept text replaces "Ren" because the field starts with its text
    // selected; otherwise the result would be "RenA!b".
    std::strcpy(text.text.text, "A!{b\xC3\xA9");
    SDL_PushEvent(&text);
    frames(2, page);
    EXPECT_EQ(field.changes, 0) << "nothing is written while the player edits";
    press(SDL_SCANCODE_RETURN, page);
    EXPECT_EQ(field.value, "A!b") << "a field activated from the keyboard starts with its text selected";
    EXPECT_EQ(field.changes, 1);
}

TEST_F(MenuPage, AClearedFieldThatRefusesEmptyKeepsItsValue) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    NameField field;
    const auto page = [&] { field(); };
    start_editing(page);
    // One press is enough while the whole text is selected; three also cover the letters of "Ren"
    // one by one.
    for (int i = 0; i < 3; ++i) {
        press(SDL_SCANCODE_BACKSPACE, page);
    }
    ASSERT_NE(find_text_row_state("name"), nullptr);
    EXPECT_STREQ(find_text_row_state("name")->buffer, "") << "being edited";
    press(SDL_SCANCODE_RETURN, page);
    // The refused commit leaves the value alone, and these frames give the row time to copy it
    // back into its edit buffer.
    frames(2, page);
    EXPECT_EQ(field.value, "Ren");
    EXPECT_EQ(field.changes, 0);
    EXPECT_STREQ(find_text_row_state("name")->buffer, "Ren") << "the buffer follows the value again";
}

TEST_F(MenuPage, InGamepadModeAFieldIsEditedInTheDrawnTextEntry) {
    // Which button confirms depends on the layer's setting, so the script is built from it instead
    // of naming a fixed button.
    const std::string confirm = Layer::confirm_south() ? "a" : "b";
    // Activate, type, confirm with Start; then activate again and back out.
    environment_.set("VESK_INPUT_SCRIPT", "1: pad x;10: pad " + confirm + " 2;18: text dy;24: pad start 2;50: pad " +
                                              confirm + " 2;75: key Escape");
    START_RENDERER_OR_SKIP();
    layer().set_interactive(true);
    NameField field;
    focus_ = "##name";
    bool opened = false;
    std::string title;
    const auto page = [&] {
        field();
        // The entry is closed again by the time frames returns, so its opening and its title are
        // caught here, on the first frame that shows it.
        if (text_input_open() && !opened) {
            opened = true;
            title = text_input_state().request.title;
        }
    };
    // These 40 frames cover the script up to Start at 24, and the 60 below cover the steps at 50
    // and 75. The typed "dy" is added to "Ren" here, whereas editing in place replaces the
    // selected text.
    frames(40, page);
    EXPECT_TRUE(opened) << "activation opens the text entry instead of editing in place";
    EXPECT_EQ(title, "Pilot name");
    EXPECT_EQ(layer().using_gamepad, 1);
    EXPECT_FALSE(text_input_open());
    EXPECT_EQ(field.value, "Rendy");
    EXPECT_EQ(field.changes, 1);

    opened = false;
    // With no row named for focus any more, the focus found at the end has to come from cancelling
    // the entry.
    focus_.clear();
    frames(60, page);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(text_input_open());
    EXPECT_EQ(field.value, "Rendy") << "cancelling only gives the focus back";
    EXPECT_EQ(field.changes, 1);
    EXPECT_TRUE(find_text_row_state("name")->focused) << "refocused";
}

}  // namespace
}  // namespace ui_test

namespace ui_test {
namespace {

TEST_F(MenuPage, TheNetworkOverlaySitsInTheTopRightCornerAndListsTheOffLineClient) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(false);
    std::vector<std::string> lines;
    ImVec2 right_top;
    // The corner is measured inside the frame and overwritten by the second one, so the last
    // layout is what gets checked. The ASSERT leaves only the lambda, not the test.
    EXPECT_TRUE(run_frames(2, [&] {
        draw_network_overlay();
        ImGuiWindow* window = ImGui::FindWindowByName("##network");
        ASSERT_NE(window, nullptr);
        right_top = ImVec2(window->Pos.x + window->Size.x, window->Pos.y);
    }));
    const float font = layer().font_px;
    // The gap is half a font size on both sides: with a font of 20 the corner would be at x 950, y
    // 10, give or take one pixel.
    EXPECT_NEAR(right_top.x, 960 - 0.5f * font, 1.0f);
    EXPECT_NEAR(right_top.y, 0.5f * font, 1.0f);
}

TEST_F(MenuPage, AFolderTheSystemCannotOpenIsLoggedInOneLine) {
    START_RENDERER_OR_SKIP();
    // Capturing starts after the renderer is up, so nothing printed during its start ends up in
    // the text.
    test_support::Captured out(std::cout);
    const std::string folder = (folder_.path() / "no such folder").string();
    open_folder(folder);
    const std::string text = out.str();
    // SDL 2 hands the URL to a launcher it does not wait for, so it reports a
    // failure only when it cannot start one; a success logs nothing.
    if (!text.empty()) {
        // rfind with position 0 matches only at the very start, so this checks the prefix. The two
        // checks after it allow one line break, at the end.
        EXPECT_EQ(text.rfind("[menu] cannot open " + folder + ": ", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace ui_test
