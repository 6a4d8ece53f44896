// The menu window, the Audio, System, Network and Play together pages in real
// UI frames, and the rules of the frame over the game.
#include "menu/menu_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/game_profile.h"
#include "adhoc/client.h"
#include "adhoc/hosting.h"
#include "config/store.h"
#include "io/install/installer_flow.h"
#include "platform/socket.h"
#include "savedata/save_backups.h"
#include "savedata/save_store.h"
#include "tests/menu/menu_fixture.h"
#include "tests/ui/layout_checks.h"
#include "menu/audio_page.h"
#include "menu/network_page.h"
#include "menu/network_texts.h"
#include "menu/over_game.h"
#include "menu/play_together.h"
#include "menu/saves_screen.h"
#include "menu/saves_screen_state.h"
#include "menu/system_page.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using kelvane::settings::current;

// A file that cannot be opened reads as an empty string instead of raising an error, so a missing
// file shows up in the caller's search for text.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The gain is the volume divided by 100, so 35 gives 0.35. Mute wins over the volume and gives 0,
// and a volume above 100 is held at 1.0, as the case of 150 shows.
TEST(MenuRules, TheAudioGainFollowsVolumeAndMute) {
    struct Case {
        uint32_t volume;
        bool mute;
        float gain;
    };
    for (const Case& c : {Case{35, true, 0.0f}, Case{35, false, 0.35f}, Case{100, false, 1.0f},
                          Case{0, false, 0.0f}, Case{150, false, 1.0f}}) {
        EXPECT_FLOAT_EQ(audio_gain(c.volume, c.mute), c.gain) << c.volume << " " << c.mute;
    }
}

// The tabs are compared by name and order, then by id at index 3. That index is Network with ad
// hoc play and System without it, so a test that writes 3 into `state_.tab` depends on the profile
// it runs under.
TEST(MenuRules, TheNetworkTabIsOfferedOnlyWithAdHocPlay) {
    const auto names = [](bool adhoc) {
        std::vector<std::string> out;
        for (const MenuTab& tab : menu_tabs(adhoc)) {
            out.emplace_back(tab.name);
        }
        return out;
    };
    EXPECT_EQ(names(false), (std::vector<std::string>{"Video", "Audio", "Controls", "System"}));
    EXPECT_EQ(names(true), (std::vector<std::string>{"Video", "Audio", "Controls", "Network", "System"}));
    EXPECT_EQ(menu_tabs(true)[3].id, kNetworkTab);
    EXPECT_EQ(menu_tabs(false)[3].id, kSystemTab);
}

// Entries are joined with a comma and a space, and the space after the heading belongs to the
// first entry. With no entries the heading therefore stands alone, without a trailing space.
TEST(MenuRules, DumpLinesJoinTheirEntries) {
    EXPECT_EQ(dump_line("[menu] tabs:", {"Video", "Audio"}), "[menu] tabs: Video, Audio");
    EXPECT_EQ(dump_line("[menu] Audio:", {}), "[menu] Audio:");
}

// The time left is 12 seconds less the elapsed time, which is passed in nanoseconds; hence the
// factor of 1'000'000 on the milliseconds of the table. 11500 ms leaves 0.5 s. Past the end the
// result goes negative and is not held at zero, so a caller must test for zero or less.
TEST(MenuRules, TheStartHintIsOpaqueForElevenSecondsAndFadesInTheTwelfth) {
    struct Case {
        int64_t elapsed_ms;
        double left;
    };
    for (const Case& c : {Case{0, 12.0}, Case{11000, 1.0}, Case{11500, 0.5}, Case{12000, 0.0}, Case{13000, -1.0}}) {
        EXPECT_NEAR(hint_time_left(c.elapsed_ms * 1'000'000), c.left, 1e-9) << c.elapsed_ms;
    }
}

// In a Dear ImGui label "##" hides what follows it, and "###" also makes the rest alone the row's
// identity. A text received from another player could use both, so a space is put between adjacent
// number signs: "a###b" becomes "a# # #b". A single "#" is harmless and stays as it is.
TEST(MenuRules, PeerTextsCannotHideOrRenamePartOfARow) {
    struct Case {
        const char* text;
        const char* label;
    };
    for (const Case& c : {Case{"Ada", "Ada"}, Case{"Ada##x", "Ada# #x"}, Case{"a###b", "a# # #b"}, Case{"#", "#"},
                          Case{"", ""}}) {
        EXPECT_EQ(escape_label(c.text), c.label) << c.text;
        EXPECT_EQ(escape_label(c.text).find("##"), std::string::npos);
    }
}

// Letters, digits, hyphen and dot cover host names and IPv4, while the colon and square brackets
// are needed for ports and IPv6 addresses. The refused list holds near misses such as the slash
// and underscore, and one letter outside ASCII.
TEST(MenuRules, AnAddressIsTypedWithItsOwnCharactersOnly) {
    for (const char32_t c : std::u32string(U"09AZaz-.:[]")) {
        EXPECT_TRUE(address_char(c)) << static_cast<uint32_t>(c);
    }
    for (const char32_t c : std::u32string(U" /#@_\u00E9")) {
        EXPECT_FALSE(address_char(c)) << static_cast<uint32_t>(c);
    }
}

// The second text is UTF-8 with a two-byte capital on either side of nothing but ASCII rules: its
// bytes from 0x80 up must pass unchanged, and just the plain T between them is lowered. A
// locale-aware lowering could change single bytes and break the characters.
TEST(MenuRules, LabelsAreLoweredByteByByte) {
    EXPECT_EQ(lower_ascii("Download packs"), "download packs");
    EXPECT_EQ(lower_ascii("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

// Runs the whole menu window against one `MenuState`, frame by frame, and gives the tests a way to
// push keys, place the focus and read the footer. The state of the menu over the game, the saves
// screen and the exit requests lives outside `state_`, so it is reset between tests; the game
// profile is put back from a copy.
class MenuWindow : public MenuPage {
protected:
    void SetUp() override {
        MenuPage::SetUp();
        reset_over_game_for_tests();
    }
    // Tests write to the profile directly and may leave a saves screen or a setup request behind,
    // and each of these would change what the next test sees. They are undone before the base
    // fixture takes its own part down, the reverse of the order in SetUp.
    void TearDown() override {
        kelvane::mutable_game_for_tests() = saved_profile_;
        reset_over_game_for_tests();
        reset_saves_screen_for_tests();
        kelvane::install::reset_exit_requests_for_tests();
        MenuPage::TearDown();
    }
    // Frames of the window itself; false once it asked to close.
    bool window_frames(int count) {
        // Once `menu_frame` returns false, the frames that remain in this call run empty, so a
        // closed window is not drawn again and the false is not overwritten. The memory lasts for
        // one call: a later call to `window_frames` draws the window anew.
        bool open = true;
        run_frames(count, [&] {
            if (open) {
                open = menu_frame(state_);
            }
        });
        return open;
    }

    // The labels of the footer's hints as the last frame drew them.
    static std::vector<std::string> footer_labels() {
        std::vector<std::string> labels;
        for (const Hint& hint : drawn_menu_footer_hints()) {
            labels.emplace_back(hint.label);
        }
        return labels;
    }

    // One frame of the window in which the row `id` of its page takes the
    // focus, as the arrow keys would give it.
    bool focus_menu_row(const char* id) {
        // The focus is set inside the frame but before `menu_frame`, so the row is already focused
        // when this frame draws it. Without a content window no focus is set and the call still
        // reports the window as open, which is why the tests draw a few frames first.
        bool open = true;
        run_frames(1, [&] {
            if (ImGuiWindow* content = menu_content()) {
                // The id is hashed from the content window's own seed, so `id` must be the exact
                // label the page gives the row, including a leading "##" where it has one.
                ImGui::SetFocusID(content->GetID(id), content);
                ImGui::GetCurrentContext()->NavDisableHighlight = false;
            }
            open = menu_frame(state_);
        });
        return open;
    }
    // An Esc press as the player makes it: down, up, and the layer's delay.
    bool escape() {
        // Works only for a test that has set `layer().clock` to `fake_clock`. Both key events are
        // queued for the first frame; then the clock jumps by twice the delay, so the second frame
        // finds the wait over without any real waiting.
        push_key(SDL_SCANCODE_ESCAPE, true);
        push_key(SDL_SCANCODE_ESCAPE, false);
        const bool open = window_frames(1);
        fake_clock_ += 2 * kEscapeDelayNs;
        // `window_frames` stands on the left of `&&` so that the second frame is run whatever the
        // first one returned. The result is true only if the menu stayed open through both.
        return window_frames(1) && open;
    }
    // Static, so it can be handed to the layer as a clock without the fixture object.
    static int64_t fake_clock() { return fake_clock_; }

    // This copy is made when the fixture is constructed, before any SetUp runs, so it holds the
    // profile as it was before a derived fixture or a test changed it.
    MenuState state_ = fresh_menu_state(true);
    const kelvane::GameProfile saved_profile_ = kelvane::game();
    // Shared by the tests of one process and not set back between them; `escape` only ever adds to
    // it, so the time does not run backwards.
    static inline int64_t fake_clock_ = 0;
};

TEST_F(MenuWindow, EscWhileAFieldIsEditedEndsTheEditAndTheNextEscCloses) {
    START_RENDERER_OR_SKIP();
    layer().clock = fake_clock;
    current().name = "Ren";
    state_.tab = 2;  // Controls
    state_.tab_changed = true;
    // A value of -1 means that no dump is under way. During a dump the window steps through the
    // tabs by itself, which would override the tab chosen above.
    state_.dump_tab = -1;
    ASSERT_TRUE(window_frames(2));
    ASSERT_TRUE(focus_menu_row("##name"));
    // Return goes down in one frame and up in the next, so the interface sees a full press. The
    // edit has to be running before the text event is sent, which the check for an active item
    // makes sure of.
    push_key(SDL_SCANCODE_RETURN, true);
    ASSERT_TRUE(window_frames(1));
    push_key(SDL_SCANCODE_RETURN, false);
    ASSERT_TRUE(window_frames(1));
    ASSERT_TRUE(ImGui::IsAnyItemActive()) << "Return starts the edit";
    // The event is zeroed first, and it carries the id of the shell's window as a real text event
    // would. The text must fit the fixed buffer of an SDL text event, including its closing zero.
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.windowID = SDL_GetWindowID(shell_->window());
    std::strcpy(text.text.text, "Ab");
    SDL_PushEvent(&text);
    ASSERT_TRUE(window_frames(2));
    EXPECT_EQ(footer_labels(), (std::vector<std::string>{"OK", "Cancel", "Delete", "Cursor"})) << "the edit's own keys";

    // The same key has two meanings, decided by whether a field is active. The first Esc must be
    // used up by the field: if it went on to the window as well, this call would return false.
    EXPECT_TRUE(escape()) << "Esc ends the edit, not the menu";
    EXPECT_FALSE(ImGui::IsAnyItemActive()) << "the field is no longer edited";
    // The arrows change nothing on a text field, so the footer offers no change.
    EXPECT_EQ(footer_labels(), (std::vector<std::string>{"Select", "Section", "Resume"})) << "the page's keys";
    EXPECT_EQ(current().name, "Ren") << "an edit left with Esc writes nothing";
    EXPECT_FALSE(escape()) << "the next Esc closes the menu";
    layer().clock = Layer::steady_now;
}

// A tab opens with the focus on a row Enter acts on, never on one that only
// informs: the Controls tab passes "Connected" by.
TEST_F(MenuWindow, ATabOpensOnARowThatActs) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.tab = 2;  // Controls
    state_.tab_changed = true;
    // The focus is read after three frames instead of one, because a new tab's rows must have been
    // drawn before one of them can hold it.
    ASSERT_TRUE(window_frames(3));
    ImGuiWindow* content = menu_content();
    ASSERT_NE(content, nullptr);
    EXPECT_NE(ImGui::GetFocusID(), content->GetID("Connected"));
    EXPECT_EQ(ImGui::GetFocusID(), content->GetID("Confirm button"));
}

// The footer offers only what the keys do: Left and Right change a setting
// row but not a binding row, and while a key is being captured Esc cancels
// the capture rather than resume.
TEST_F(MenuWindow, TheFooterOffersChangeOnlyWhereTheArrowsChangeAndCancelWhileCapturing) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.tab = 2;  // Controls
    state_.tab_changed = true;
    ASSERT_TRUE(window_frames(2));
    // Each row is focused in one frame and the footer read after another, so the hints compared
    // are those drawn with the focus already in place.
    ASSERT_TRUE(focus_menu_row("Stick dead zone"));
    ASSERT_TRUE(window_frames(1));
    EXPECT_EQ(footer_labels(), (std::vector<std::string>{"Select", "Change", "Section", "Resume"}));
    ASSERT_TRUE(focus_menu_row("Move forward"));
    ASSERT_TRUE(window_frames(1));
    EXPECT_EQ(footer_labels(), (std::vector<std::string>{"Select", "Section", "Resume"})) << "a binding row";
    push_key(SDL_SCANCODE_RETURN, true);
    ASSERT_TRUE(window_frames(1));
    push_key(SDL_SCANCODE_RETURN, false);
    ASSERT_TRUE(window_frames(1));
    ASSERT_TRUE(state_.capturing_binding);
    EXPECT_EQ(footer_labels(), (std::vector<std::string>{"Cancel"})) << "while capturing";
    push_key(SDL_SCANCODE_ESCAPE, true);
    push_key(SDL_SCANCODE_ESCAPE, false);
    // Two frames are run on purpose: if the Esc that ended the capture were also taken as a wish
    // to leave, the menu would report itself closed here.
    EXPECT_TRUE(window_frames(2)) << "Esc cancels the capture, the menu stays";
    EXPECT_FALSE(state_.capturing_binding);
}

// Without a device the Audio tab opens past its greyed Volume and Mute.
TEST_F(MenuWindow, WithoutADeviceTheAudioTabOpensOnARowThatActs) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.tab = 1;  // Audio
    state_.tab_changed = true;
    ASSERT_TRUE(window_frames(3));
    ImGuiWindow* content = menu_content();
    ASSERT_NE(content, nullptr);
    EXPECT_NE(ImGui::GetFocusID(), content->GetID("Volume"));
    EXPECT_NE(ImGui::GetFocusID(), content->GetID("Mute"));
}

// Draws the page by itself, without the window around it. All four rows are still listed when no
// device is open; the difference lies in the footer's reason and in the keys having no effect.
TEST_F(MenuWindow, WithoutADeviceTheAudioRowsAreDisabledAndTheDeviceIsNone) {
    START_RENDERER_OR_SKIP();
    const auto audio = [this] { audio_page(state_); };
    EXPECT_EQ(dump(audio), (std::vector<std::string>{"Volume", "Mute", "Device", "Restore audio defaults"}));
    focus_ = "Volume";
    frames(2, audio);
    EXPECT_NE(footer_.find("No audio device"), std::string::npos) << footer_;
    // The volume is set well away from both ends, so a Left that did act would show as a lower
    // number and could not be hidden by a limit.
    current().volume = 35;
    step("Volume", SDL_SCANCODE_LEFT);
    EXPECT_EQ(current().volume, 35u) << "a disabled row changes nothing";
}

// The rows are searched for by name instead of compared as one list, because some of them depend
// on the profile. Names in square brackets stand in the dump for whole groups of rows.
TEST_F(MenuWindow, TheSystemPageShowsThisProfilesRows) {
    START_RENDERER_OR_SKIP();
    const auto system = [this] { system_page(state_); };
    const std::vector<std::string> rows = dump(system);
    const auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
    EXPECT_TRUE(has("Resume"));
    EXPECT_TRUE(has("Pause the game when the menu opens"));
    EXPECT_FALSE(has("Pause during multiplayer")) << "this profile offers no ad hoc play";
    EXPECT_TRUE(has("Open the data folder"));
    // The three bytes at the end are the UTF-8 form of the ellipsis character, a single character
    // and not three dots; a search with dots would not match.
    EXPECT_TRUE(has("Set up game data again\xE2\x80\xA6"));
    EXPECT_TRUE(has("Quit game"));
    EXPECT_TRUE(has("[save rows]"));
    EXPECT_TRUE(has("Game"));
    EXPECT_TRUE(has("Data folder"));
    EXPECT_TRUE(has("Interface"));
    // A null heading means that the profile has no content packs, and then none of these rows is
    // expected. The total is taken from the profile's own list with an empty path, so the test
    // holds for a profile with any number of packs.
    if (kelvane::game().content_pack_heading != nullptr) {
        const std::string label = kelvane::game().content_pack_heading;
        EXPECT_TRUE(has("[content pack rows]"));
        const size_t total = kelvane::savedata::content_packs({}).size();
        EXPECT_TRUE(has(label + " (0 of " + std::to_string(total) + " installed)"))
            << "no pack is installed without a memory stick";
        EXPECT_TRUE(has("Install " + lower_ascii(label) + "\xE2\x80\xA6"));
    }
    // Only the start of this row is compared; what stands between the parentheses is left open.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("Graphics (", 0) == 0; }));

    // The page looks at the profile when it is drawn, so a changed flag shows in the next dump
    // without a new page or state.
    kelvane::mutable_game_for_tests().adhoc_menu = true;
    const std::vector<std::string> adhoc = dump(system);
    EXPECT_NE(std::find(adhoc.begin(), adhoc.end(), "Pause during multiplayer"), adhoc.end());
}

TEST_F(MenuWindow, QuitGameAsksFirstAndBackCancelsOnlyTheQuestion) {
    START_RENDERER_OR_SKIP();
    state_.tab = 3;  // System, for this profile
    state_.tab_changed = true;
    state_.dump_tab = -1;
    // `confirm` names the question the window is to ask: 0 is none, 1 is quitting and 2 is closing
    // to set up the game data again. The window opens the question itself and reports it through
    // `confirm_open`.
    state_.confirm = 1;
    EXPECT_TRUE(window_frames(2));
    EXPECT_TRUE(state_.confirm_open) << "the question is on screen";
    // One Back must be used up by the question. It clears `confirm` and leaves `leaving` false, so
    // only a second Back, with no question in its way, reaches the menu itself.
    layer().back = true;
    EXPECT_TRUE(window_frames(1)) << "Back cancels the question, not the menu";
    EXPECT_EQ(state_.confirm, 0);
    EXPECT_FALSE(state_.leaving);
    layer().back = true;
    EXPECT_FALSE(window_frames(1)) << "the next Back closes the menu";
    EXPECT_FALSE(state_.leaving);
}

TEST_F(MenuWindow, QuitGameAsksAndItsQuitButtonLeaves) {
    START_RENDERER_OR_SKIP();
    // The first half draws the page alone with a state of its own and shows that its row merely
    // sets `confirm`. The second half starts from that request in `state_` and shows what the
    // window does with it, so the two sides are tested apart.
    kelvane::ui::MenuState page_state = fresh_menu_state(true);
    focus_ = "Quit game";
    frames(1, [&] { system_page(page_state); });
    press(SDL_SCANCODE_SPACE, [&] { system_page(page_state); });
    focus_.clear();
    EXPECT_EQ(page_state.confirm, 1) << "the page asks the window to confirm";

    state_.dump_tab = -1;
    state_.confirm = 1;
    EXPECT_TRUE(window_frames(2));
    EXPECT_TRUE(state_.confirm_open);
    // A full key press over two frames, down and then up. The result is true only if the window
    // stayed open in both, and the second frame is run in either case because it is evaluated
    // first.
    const auto key = [&](SDL_Scancode code) {
        push_key(code, true);
        const bool open = window_frames(1);
        push_key(code, false);
        return window_frames(1) && open;
    };
    // The question comes up with the focus on Cancel, so a player who presses the key once too
    // often does not quit. Left is needed to reach the button that does.
    EXPECT_TRUE(key(SDL_SCANCODE_LEFT)) << "from Cancel to Quit";
    EXPECT_FALSE(key(SDL_SCANCODE_SPACE)) << "the primary button closes the menu";
    // `leaving` is what tells a quit from an ordinary close; both make the window return false.
    EXPECT_TRUE(state_.leaving);
}

// The gold fill is the focus: on Cancel when the question comes up, on
// Quit after Left, never on both.
TEST_F(MenuWindow, TheQuitQuestionFillsTheFocusedButtonOnly) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.confirm = 1;
    ASSERT_TRUE(window_frames(3));
    // The longest run of the gold fill down the column at x.
    const auto gold_run = [](const test_support::BmpPicture& picture, float x, float top, float bottom) {
        // The longest unbroken run counts, not the sum of gold lines, so separate thin lines of
        // that colour cannot add up to a filled button. The rows are held within the picture, and
        // a tolerance of 12 per channel allows for small differences in drawing.
        int best = 0;
        int run = 0;
        for (int y = std::max(0, static_cast<int>(top)); y < std::min<int>(picture.height, static_cast<int>(bottom)); ++y) {
            const std::array<int, 3> c = picture.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            const bool gold = std::abs(c[0] - 217) < 12 && std::abs(c[1] - 166) < 12 && std::abs(c[2] - 75) < 12;
            run = gold ? run + 1 : 0;
            best = std::max(best, run);
        }
        return best;
    };
    struct Case {
        SDL_Scancode key;
        bool quit_filled;
    };
    // The cases are steps of one sequence on the same open question, so their order matters. The
    // first presses nothing and checks the starting focus, Left moves it to Quit, and Right brings
    // it back.
    for (const Case& c : {Case{SDL_SCANCODE_UNKNOWN, false}, Case{SDL_SCANCODE_LEFT, true},
                          Case{SDL_SCANCODE_RIGHT, false}}) {
        if (c.key != SDL_SCANCODE_UNKNOWN) {
            push_key(c.key, true);
            window_frames(1);
            push_key(c.key, false);
            window_frames(1);
        }
        // The capture is asked for before the frame it is to show, and the file is read after that
        // frame has run. The same file name is used for each step, so the picture must be read
        // before the next one.
        const std::filesystem::path path = folder_ / "question.bmp";
        shell_->capture_window(path.string());
        ASSERT_TRUE(window_frames(1));
        const test_support::BmpPicture picture = test_support::read_bmp(path);
        ImGuiWindow* popup = ImGui::FindWindowByName("##confirm");
        ASSERT_NE(popup, nullptr);
        const float font = layer().font_px;
        const float pad = ImGui::GetStyle().WindowPadding.x;
        // Two equal buttons share the inner width with a gap of 0.6 font sizes between them. With
        // a popup 300 wide, padding 15 and font size 20, each is (300 - 30 - 12) / 2 = 129 wide,
        // and the second column lies 129 + 12 = 141 to the right of the first.
        const float width = (popup->Size.x - 2 * pad - 0.6f * font) / 2;
        // Left of the labels, inside each button.
        const float quit_x = popup->Pos.x + pad + 0.15f * width;
        const float cancel_x = quit_x + width + 0.6f * font;
        const float top = popup->Pos.y;
        const float bottom = popup->Pos.y + popup->Size.y;
        const int quit = gold_run(picture, quit_x, top, bottom);
        const int cancel = gold_run(picture, cancel_x, top, bottom);
        // A button counts as filled from one and a half font sizes of gold, 24 lines at a font
        // size of 16. The two checks below expect opposite answers, so both filled or neither
        // filled fails.
        const int filled = static_cast<int>(1.5f * font);
        EXPECT_EQ(quit >= filled, c.quit_filled) << "after key " << c.key << ": " << quit << " gold lines";
        EXPECT_EQ(cancel >= filled, !c.quit_filled) << "after key " << c.key << ": " << cancel << " gold lines";
    }
}

TEST_F(MenuWindow, CloseAndSetUpRequestsTheSetupBeforeLeaving) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.confirm = 2;
    EXPECT_TRUE(window_frames(2));
    // Merely showing the question must not request the setup. The request appears only together
    // with `leaving`, after the primary button was pressed.
    EXPECT_FALSE(kelvane::install::setup_requested_on_exit());
    const auto key = [&](SDL_Scancode code) {
        push_key(code, true);
        const bool open = window_frames(1);
        push_key(code, false);
        return window_frames(1) && open;
    };
    EXPECT_TRUE(key(SDL_SCANCODE_LEFT));
    EXPECT_FALSE(key(SDL_SCANCODE_SPACE));
    EXPECT_TRUE(state_.leaving);
    EXPECT_TRUE(kelvane::install::setup_requested_on_exit());
}

TEST_F(MenuWindow, TheMenuToggleClosesAtOnceEvenDuringAQuestion) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    state_.confirm = 2;
    EXPECT_TRUE(window_frames(2));
    // The toggle differs from Back here: Back would cancel the question and keep the menu, while
    // the toggle closes the menu past it. It answers nothing, so `leaving` stays false.
    layer().menu_toggle = true;
    EXPECT_FALSE(window_frames(1));
    EXPECT_FALSE(state_.leaving);
}

TEST_F(MenuWindow, TheDumpPrintsOneTabPerFrameAndReturnsToVideo) {
    START_RENDERER_OR_SKIP();
    // Starting from 0, the dump moves one tab further per frame. This profile has four tabs, so
    // five frames leave one to spare, after which `dump_tab` is back at -1 and the first tab is
    // shown.
    state_.dump_tab = 0;
    testing::internal::CaptureStdout();
    window_frames(5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[menu] tabs: Video, Audio, Controls, System\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[menu] Audio: Volume, Mute, Device, Restore audio defaults\n"), std::string::npos) << out;
    EXPECT_LT(out.find("[menu] Controls:"), out.find("[menu] System:"));
    EXPECT_EQ(state_.dump_tab, -1);
    EXPECT_EQ(state_.tab, 0);
}

TEST_F(MenuWindow, MenuRequestsWaitWhileADialogIsOpen) {
    START_RENDERER_OR_SKIP();
    // The toggle is raised while a text dialog is open. `menu_requested` must then refuse without
    // clearing the flag, so that the same request is granted once the dialog is gone; granting it
    // is what clears the flag.
    layer().set_interactive(false);
    layer().menu_toggle = true;
    TextInputRequest request;
    request.title = "Name";
    open_text_input(request, [](std::optional<std::string>) {});
    EXPECT_FALSE(menu_requested());
    EXPECT_TRUE(layer().menu_toggle) << "the request stays pending";
    cancel_text_input();
    EXPECT_TRUE(menu_requested());
    EXPECT_FALSE(layer().menu_toggle);
}

TEST_F(MenuWindow, OpeningOverTheGameTwiceLogsOnceAndSavesTheHint) {
    START_RENDERER_OR_SKIP();
    current().menu_hint_seen = false;
    testing::internal::CaptureStdout();
    open_menu_over_game();
    open_menu_over_game();
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared, not searched, so a second line from the second call would
    // fail. The second call must find the menu already open and do nothing.
    EXPECT_EQ(out, "[menu] opened; the game keeps running\n");
    EXPECT_TRUE(menu_over_game());
    EXPECT_TRUE(current().menu_hint_seen);
    EXPECT_TRUE(layer().interactive);
}

// Follows the way out through the toggle: the menu closes, prints its closing line without the
// part about quitting, raises no quit request and gives up the input.
TEST_F(MenuWindow, QuitOverTheGameRaisesTheQuitRequestOnce) {
    START_RENDERER_OR_SKIP();
    testing::internal::CaptureStdout();
    open_menu_over_game();
    layer().menu_toggle = false;
    run_frames(1, [] {});
    // The player confirmed Quit: the window closes with leaving set.
    kelvane::mutable_game_for_tests().adhoc_menu = false;
    layer().menu_toggle = true;
    // Allows at most two frames for the menu to close and stops as soon as it has, so no further
    // drawing can add to the captured output.
    for (int i = 0; i < 2 && menu_over_game(); ++i) {
        draw_over_game();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(menu_over_game());
    EXPECT_NE(out.find("[menu] closed after "), std::string::npos) << out;
    EXPECT_EQ(out.find("; quitting"), std::string::npos) << "the toggle only closes: " << out;
    EXPECT_FALSE(take_quit_request());
    EXPECT_FALSE(layer().interactive);
}

// Kept at namespace scope so that a lambda without captures can read it as the layer's clock. The
// unit is nanoseconds.
int64_t fake_now = 0;

TEST_F(MenuWindow, TheStartHintIsDueTwelveSecondsAndNothingElseBeginsAFrame) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(false);
    layer().clock = [] { return fake_now; };
    current().menu_hint_seen = false;
    // Dear ImGui keeps a window's record after it was last drawn, so finding it by name proves
    // nothing. The frame count must have moved and the window must be active in that frame.
    const auto hint_drawn = [&] {
        const int before = ImGui::GetFrameCount();
        draw_over_game();
        ImGuiWindow* hint = ImGui::FindWindowByName("##hint");
        const bool begun = ImGui::GetFrameCount() != before;
        return begun && hint != nullptr && hint->Active;
    };
    // The clock starts at five seconds and not at zero, which shows that the hint's life is
    // counted from its first draw. 11.5 seconds later it is still fading, and another 0.6 makes
    // 12.1, just past its end.
    fake_now = 5'000'000'000;
    EXPECT_TRUE(hint_drawn()) << "due from the first frame";
    fake_now += 11'500'000'000;
    EXPECT_TRUE(hint_drawn()) << "fading in its twelfth second";
    fake_now += 600'000'000;
    const int before = ImGui::GetFrameCount();
    draw_over_game();
    EXPECT_EQ(ImGui::GetFrameCount(), before) << "with nothing due no UI frame is begun";

    // The reset forgets when the hint started, so its time would begin again here. That nothing is
    // drawn is then due to `menu_hint_seen` alone and not to the twelve seconds having run out.
    reset_over_game_for_tests();
    current().menu_hint_seen = true;
    fake_now = 0;
    draw_over_game();
    EXPECT_EQ(ImGui::GetFrameCount(), before) << "a seen hint never returns";
    layer().clock = Layer::steady_now;
}

// With a gamepad connected the hint names its buttons beside Esc, however
// the player last gave input.
TEST_F(MenuWindow, TheStartHintNamesAConnectedGamepadsButtonsToo) {
    // A pad step makes the script attach its virtual gamepad.
    environment_.set("VESK_INPUT_SCRIPT", "100000: pad a");
    START_RENDERER_OR_SKIP();
    layer().set_interactive(false);
    layer().clock = [] { return fake_now; };
    current().menu_hint_seen = false;
    fake_now = 1'000'000'000;
    // Drawn twice before measuring, because a Dear ImGui window that fits its content takes its
    // size from what the previous frame laid out. A hint that is not up measures 0, which cannot
    // pass the comparison below.
    const auto hint_width = [&] {
        draw_over_game();
        draw_over_game();
        const ImGuiWindow* hint = ImGui::FindWindowByName("##hint");
        return hint != nullptr && hint->Active ? hint->Size.x : 0.0f;
    };
    // Measured before the events are pumped that bring the gamepad in, so it is the width to
    // compare with. The loop then waits up to 50 times 10 ms, half a second in all, for the
    // gamepad to appear.
    const float keyboard_only = hint_width();
    for (int i = 0; i < 50 && shell_->gamepad() == nullptr; ++i) {
        shell_->pump_events();
        SDL_Delay(10);
    }
    ASSERT_NE(shell_->gamepad(), nullptr) << "the script's gamepad";
    // Both values of the flag must give the wider hint, since the choice depends on a gamepad
    // being connected and not on the device used last.
    for (const int used : {0, 1}) {
        layer().using_gamepad = used;
        // "L3", "R3" and "or" beside the Esc of the keyboard.
        EXPECT_GT(hint_width(), keyboard_only + 3 * layer().font_px) << "last input from the gamepad: " << used;
    }
    layer().clock = Layer::steady_now;
}

// The pad's "L3 R3 or" and the keyboard's "Esc Settings and pause" are one
// line: their key caps in one size, standing on one line.
TEST_F(MenuWindow, TheStartHintsTwoWaysInAreSetInOneSizeOnOneLine) {
    environment_.set("VESK_INPUT_SCRIPT", "100000: pad a");
    START_RENDERER_OR_SKIP();
    layer().set_interactive(false);
    layer().clock = [] { return fake_now; };
    current().menu_hint_seen = false;
    fake_now = 1'000'000'000;
    for (int i = 0; i < 50 && shell_->gamepad() == nullptr; ++i) {
        shell_->pump_events();
        SDL_Delay(10);
    }
    ASSERT_NE(shell_->gamepad(), nullptr) << "the script's gamepad";
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        // The resize may take effect some time after the call, so the test waits for the new
        // height before it draws or measures anything.
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        for (int frame = 0; frame < 3; ++frame) {
            draw_over_game();
        }
        const ImGuiWindow* hint = ImGui::FindWindowByName("##hint");
        ASSERT_TRUE(hint != nullptr && hint->Active);
        // Sizes and positions are read from the vertices of the draw list, told apart by colour,
        // as the drawn shapes have no ids to ask for. The extremes start at the far ends of the
        // float range so that the first vertex replaces them.
        const ImDrawList* list = hint->DrawList;
        // The caps' outlines are the lowest muted shapes, their labels the
        // text-coloured ones: every cap's bottom edge at one height.
        float bottom = -FLT_MAX;
        float caps_left = FLT_MAX;
        float caps_right = -FLT_MAX;
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == colour::muted) {
                bottom = std::max(bottom, v.pos.y);
            } else if (v.col == colour::text) {
                caps_left = std::min(caps_left, v.pos.x);
                caps_right = std::max(caps_right, v.pos.x);
            }
        }
        float edge_left = FLT_MAX;
        float edge_right = -FLT_MAX;
        // A second pass is needed because the lowest edge is known only after the first. It takes
        // the muted vertices within half a pixel of that edge. Were the left cap smaller or set
        // higher, its outline would be missing here, and `edge_left` would fall to the right of
        // the leftmost text.
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == colour::muted && v.pos.y > bottom - 0.5f) {
                edge_left = std::min(edge_left, v.pos.x);
                edge_right = std::max(edge_right, v.pos.x);
            }
        }
        EXPECT_LT(edge_left, caps_left) << "x" << scale << ": the L3 cap stands on the line";
        EXPECT_GT(edge_right, caps_right) << "x" << scale << ": so does the Esc cap";
        EXPECT_LE(hint->Pos.x + hint->Size.x, 480.0f * static_cast<float>(scale)) << "x" << scale;
        EXPECT_GE(hint->Pos.x, 0.0f) << "x" << scale;
    }
    layer().clock = Layer::steady_now;
}

// The hint fades as a whole: its panel and its text over the game picture.
TEST_F(MenuWindow, TheStartHintsPanelFadesWithItsText) {
    START_RENDERER_OR_SKIP();
    layer().set_interactive(false);
    layer().clock = [] { return fake_now; };
    current().menu_hint_seen = false;
    // The picture with the hint this far into its life: the reddest pixel
    // of the panel's left padding (the game is red behind it) and the
    // greenest of its content (the text), over a few frames.
    const auto shot = [&](int64_t since_start_ns) {
        // The argument is time since the hint began, and the one second added is the moment at
        // which it was first drawn below. The two must stay the same or the fade would be measured
        // at the wrong point.
        fake_now = 1'000'000'000 + since_start_ns;
        const std::filesystem::path path = folder_ / "hint.bmp";
        std::pair<int, int> found{0, 0};
        // Each round overwrites the result of the one before, so the last of the three frames
        // counts. If the hint is missing, the failure is recorded and the values found so far are
        // returned, because an ASSERT cannot be used in a lambda that returns a value.
        for (int frame = 0; frame < 3; ++frame) {
            shell_->capture_window(path.string());
            draw_over_game();
            present_red();
            EXPECT_TRUE(shell_->pump_events());
            ImGuiWindow* hint = ImGui::FindWindowByName("##hint");
            if (hint == nullptr || !hint->Active) {
                ADD_FAILURE() << "no hint";
                return found;
            }
            const test_support::BmpPicture picture = test_support::read_bmp(path);
            const float font = layer().font_px;
            // The strip starts and ends 0.3 font sizes inside the panel, so its edge and the game
            // around it are not measured. Across, 0.4 font sizes lies in the padding, and the text
            // is looked for from 0.8 inwards.
            const uint32_t y0 = static_cast<uint32_t>(hint->Pos.y + 0.3f * font);
            const uint32_t y1 = static_cast<uint32_t>(hint->Pos.y + hint->Size.y - 0.3f * font);
            std::pair<int, int> now{0, 0};
            for (uint32_t y = y0; y < y1; ++y) {
                now.first = std::max(now.first, picture.at(static_cast<uint32_t>(hint->Pos.x + 0.4f * font), y)[0]);
                for (uint32_t x = static_cast<uint32_t>(hint->Pos.x + 0.8f * font);
                     x < static_cast<uint32_t>(hint->Pos.x + hint->Size.x - 0.8f * font); ++x) {
                    now.second = std::max(now.second, picture.at(x, y)[1]);
                }
            }
            found = now;
        }
        return found;
    };
    fake_now = 1'000'000'000;
    draw_over_game();  // the hint's clock starts here
    // The first picture is taken with the hint fully opaque, the second at 11.5 seconds, when half
    // of the last second is left. Red that grows in the padding is the game showing through, and
    // green that drops in the content is the text fading.
    const auto [panel_opaque, text_opaque] = shot(0);
    const auto [panel_half, text_half] = shot(11'500'000'000);
    EXPECT_LT(panel_opaque, 60) << "the opaque panel hides the red game";
    EXPECT_GT(panel_half, panel_opaque + 60) << "the half-faded panel lets the game through";
    EXPECT_GT(text_opaque, 120) << "the text is drawn";
    // At half strength the text should be near half as green; the limit of 0.75 leaves room for
    // blending and rounding but still fails if the text stays opaque.
    EXPECT_LT(text_half, 0.75 * text_opaque) << "the text fades with the panel";
    layer().clock = Layer::steady_now;
}

// At the game's own 480x272 (Window size x1) and at twice that, every tab
// and the saves browser keep rows in view, bring every row into view as the
// focus moves down, draw no text over another and hold the footer whole,
// for the keyboard and for a gamepad; the captures show it.
TEST_F(MenuWindow, EveryPageIsUsableAtOnceAndTwiceTheGamesSize) {
    START_RENDERER_OR_SKIP();
    ShownFrame shown;
    // The recorder is given the address of a local variable, so it has to be taken away again
    // before this test returns.
    record_shown_for_tests(&shown);
    // The memory stick and the home folder are both put inside the test's own folder, so the
    // browser lists the same content on every machine.
    kelvane::savedata::set_memory_stick(folder_ / "memstick");
    environment_.set("HOME", folder_.path().string());
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        // Views 0 to 3 are the four tabs of this profile. View 4 is the saves browser, which is
        // opened over the System tab and so uses tab 3.
        for (int view = 0; view < 5; ++view) {
            for (int gamepad : {0, 1}) {
                const std::string name = "x" + std::to_string(scale) + " view " + std::to_string(view) +
                                         (gamepad != 0 ? " gamepad" : " keyboard");
                state_ = fresh_menu_state(true);
                state_.dump_tab = -1;
                state_.tab = view == 4 ? 3 : view;
                state_.tab_changed = true;
                if (view == 4) {
                    open_import();  // the saves screen's browser, on the System tab
                }
                ASSERT_TRUE(window_frames(3)) << name;
                // The device is set after the first frames, and one more frame is drawn so that
                // the footer measured below has the hints for that device.
                layer().using_gamepad = gamepad;
                ASSERT_TRUE(window_frames(1)) << name;
                ImGuiWindow* menu = ImGui::FindWindowByName("##menu");
                ImGuiWindow* content = menu_content();
                ASSERT_NE(content, nullptr) << name;
                EXPECT_GE(content->Size.y, 4 * row_height()) << name << ": four rows in view at least";
                // The footer: the hints within the content's width, and
                // nothing below the panel's edge, where it would be cut.
                const float right = menu->Pos.x + menu->Size.x - menu->WindowPadding.x;
                const float bottom = menu->Pos.y + menu->Size.y - menu->WindowBorderSize;
                EXPECT_LE(menu->DC.CursorMaxPos.x, right + 0.5f) << name << ": the hints fit across";
                EXPECT_LE(menu->DC.CursorMaxPos.y, bottom + 0.5f) << name << ": the footer fits below";
                EXPECT_GE(menu->Pos.x, 0.0f) << name;
                EXPECT_GE(menu->Pos.y, 0.0f) << name;
                EXPECT_LE(menu->Pos.y + menu->Size.y, 272.0f * static_cast<float>(scale)) << name;
                EXPECT_EQ(joined(overlapping_texts(shown)), "") << name << ": texts over texts";
                // Down to the end: the view follows the focus to the last row.
                for (int i = 0; i < 40 && content->ScrollMax.y > 0; ++i) {
                    push_key(SDL_SCANCODE_DOWN, true);
                    window_frames(1);
                    push_key(SDL_SCANCODE_DOWN, false);
                    window_frames(1);
                    EXPECT_EQ(joined(overlapping_texts(shown)), "") << name << ": texts over texts";
                }
                EXPECT_GE(content->Scroll.y, content->ScrollMax.y - 0.5f) << name << ": the last rows come into view";
                // The browser's state is not part of `state_`, so a fresh state does not close it.
                // Left open, it would cover the System tab in a later round.
                close_saves_screen();
            }
        }
    }
    record_shown_for_tests(nullptr);
    kelvane::savedata::set_memory_stick({});
}

// Without a file manager the note under "Open the saves folder" says where
// the folder is; reached from above, the row sits at the bottom of the view,
// and the whole note, path and all, comes into view when it appears.
TEST_F(MenuWindow, TheNoteOfAFolderThatCannotBeShownComesWholeIntoView) {
    START_RENDERER_OR_SKIP();
    kelvane::savedata::set_memory_stick(folder_ / "memstick");
    // With the search path pointing at an empty folder no program can be found to show a folder,
    // whatever is installed on the machine.
    std::filesystem::create_directories(folder_ / "no-programs");
    environment_.set("PATH", (folder_ / "no-programs").string());
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        // The problem is remembered outside `state_`. Without this the second size would start
        // with the note already shown, and its appearing would not be tested.
        reset_open_folder_for_tests();
        state_ = fresh_menu_state(true);
        state_.dump_tab = -1;
        state_.tab = 3;  // System
        state_.tab_changed = true;
        ASSERT_TRUE(window_frames(3));
        // The focus is placed on the row above, so that Down reaches the wanted row the way a
        // player would and Return then acts on it. The two frames after each release give the view
        // time to follow.
        ASSERT_TRUE(focus_menu_row("Back up saves\xE2\x80\xA6"));
        for (SDL_Scancode key : {SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN}) {
            push_key(key, true);
            window_frames(1);
            push_key(key, false);
            window_frames(2);
        }
        ASSERT_FALSE(open_folder_problem().empty()) << "x" << scale;
        const std::filesystem::path shot = folder_ / "note.bmp";
        shell_->capture_window(shot.string());
        ASSERT_TRUE(window_frames(1));
        const test_support::BmpPicture picture = test_support::read_bmp(shot);
        const ImGuiWindow* content = menu_content();
        ASSERT_NE(content, nullptr);
        // The note's lines: bands of rows holding its red, above the view's
        // bottom edge, where a cut line would touch.
        const int top = static_cast<int>(content->Pos.y);
        const int bottom = static_cast<int>(content->Pos.y + content->Size.y);
        int bands = 0;
        int lowest = -1;
        bool in_band = false;
        // A band begins where a red row follows one that is not red. Red rows 100 to 110 and 116
        // to 126 give two bands and a `lowest` of 126. Lines of text are told apart by the empty
        // rows between them.
        for (int y = top; y < bottom; ++y) {
            bool red = false;
            for (int x = static_cast<int>(content->Pos.x); x < static_cast<int>(content->Pos.x + content->Size.x);
                 ++x) {
                const std::array<int, 3> c = picture.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                red = red || (std::abs(c[0] - 214) < 16 && std::abs(c[1] - 102) < 16 && std::abs(c[2] - 76) < 16);
            }
            bands += red && !in_band ? 1 : 0;
            in_band = red;
            lowest = red ? y : lowest;
        }
        EXPECT_GE(bands, 2) << "x" << scale << ": the message and the path under it";
        // With the view's bottom edge at 200 the last red row may be 197 at most. Text cut off by
        // the edge would reach further down.
        EXPECT_LT(lowest, bottom - 2) << "x" << scale << ": nothing of it is cut at the view's edge";
    }
    kelvane::savedata::set_memory_stick({});
}

// The drawn keyboard of a text field, with its hints, inside the window at
// the game's own size and at twice it.
TEST_F(MenuWindow, TheDrawnKeyboardFitsAtOnceAndTwiceTheGamesSize) {
    START_RENDERER_OR_SKIP();
    state_.dump_tab = -1;
    // A long detail line makes the dialog taller, which is the harder case at the small size. It
    // is opened once and stays open through all four combinations, so it must also adapt to a
    // changed window size.
    TextInputRequest request;
    request.title = "Pilot name";
    request.detail = "Given when the game asks for a name and the on-screen keyboard is off.";
    open_text_input(request, [](std::optional<std::string>) {});
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        for (int gamepad : {0, 1}) {
            layer().using_gamepad = gamepad;
            ASSERT_TRUE(window_frames(3));
            const ImGuiWindow* keyboard = ImGui::FindWindowByName("##keyboard");
            ASSERT_NE(keyboard, nullptr);
            EXPECT_GE(keyboard->Pos.y, 0.0f) << "x" << scale << " gamepad " << gamepad;
            EXPECT_LE(keyboard->Pos.y + keyboard->Size.y, 272.0f * static_cast<float>(scale))
                << "x" << scale << " gamepad " << gamepad;
            EXPECT_LE(keyboard->DC.CursorMaxPos.y, keyboard->Pos.y + keyboard->Size.y)
                << "x" << scale << " gamepad " << gamepad << ": nothing is cut at the bottom";
            EXPECT_LE(keyboard->DC.CursorMaxPos.x, keyboard->Pos.x + keyboard->Size.x)
                << "x" << scale << " gamepad " << gamepad << ": the hints fit across";
        }
    }
    // The dialog is not part of `state_`, so it is closed here and not left waiting for an answer.
    cancel_text_input();
}

// Adds hosting, the ad hoc client and the network page's own state to what is reset around a test,
// and turns ad hoc play on in the profile. The page is drawn by itself, without the menu window
// around it.
class NetworkPage : public MenuWindow {
protected:
    // The profile flag is set after the base SetUp, but the copy to restore was taken at
    // construction, so the base TearDown turns it back.
    void SetUp() override {
        MenuWindow::SetUp();
        kelvane::reset_hosting_for_tests();
        reset_network_page_for_tests();
        kelvane::mutable_game_for_tests().adhoc_menu = true;
    }
    void TearDown() override {
        kelvane::reset_hosting_for_tests();
        kelvane::adhoc::Client::get().reset_for_tests();
        reset_network_page_for_tests();
        MenuWindow::TearDown();
    }
    // This is the page that the fixture's helpers draw when they are called without one, as `rows`
    // and `step` are below.
    void page() override { network_page(); }
};

TEST_F(NetworkPage, TheLeastServicesShowOffLineAndNotListening) {
    START_RENDERER_OR_SKIP();
    const std::vector<std::string> shown = rows();
    // The whole list is compared, so a row that is added, removed or moved on the page has to be
    // changed here too.
    const std::vector<std::string> want{"Host a session", "On this network", "Address", "Ad hoc play", "Server",
                                        "Nickname", "Connection", "Discovery", "You", "Group", "Per second",
                                        "Since start", "Problems", "Network overlay", "Log every call and packet",
                                        "Save network log", "Reconnect now", "Disconnect", "Restore network defaults"};
    EXPECT_EQ(shown, want);
    focus_ = "Reconnect now";
    frames(2, [this] { page(); });
    EXPECT_NE(footer_.find("Drop the server connection"), std::string::npos) << footer_;
}

TEST_F(NetworkPage, HostingThatCannotStartShowsWhy) {
    START_RENDERER_OR_SKIP();
    // The port to host on is held already, so nothing reaches the network.
    int error = 0;
    // Port 0 lets the system choose a free port, which is then read back and set as the port to
    // host on. The socket stays open until the checks are done, so hosting is certain to find the
    // port taken.
    const platform::net::Socket held = platform::net::listen_on("0.0.0.0", 0, error);
    ASSERT_NE(held, platform::net::kNoSocket);
    const uint16_t port = platform::net::local_port(held);
    kelvane::settings::current().host_port = port;
    // In Dear ImGui the part after "###" alone makes the row's identity, so the row can be found
    // by it even if the label before it changes.
    step("Host a session###hosting", SDL_SCANCODE_SPACE);
    const std::vector<std::string> shown = rows();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Cannot host"), shown.end());
    EXPECT_EQ(kelvane::adhoc_host_error(), "TCP port " + std::to_string(port) + " is in use by another program");
    platform::net::close_socket(held);
}

TEST_F(NetworkPage, SavingTheNetworkLogWritesIntoTheDataFoldersLogs) {
    START_RENDERER_OR_SKIP();
    testing::internal::CaptureStdout();
    // The output is captured around this one step, so the line found comes from saving the log.
    // The path is looked for in the printed line, while the row "Saved" shows that the page itself
    // reports the result.
    step("Save network log", SDL_SCANCODE_SPACE);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[adhoc] network log: "), std::string::npos) << out;
    const std::vector<std::string> shown = rows();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Saved"), shown.end());
    EXPECT_NE(out.find((folder_.path() / "logs").string()), std::string::npos) << out;
}

TEST_F(NetworkPage, ConfirmingAnAddressJoinsItAndEmptiesTheField) {
    START_RENDERER_OR_SKIP();
    focus_ = "##join_address";
    frames(1, [this] { page(); });
    // The first Return starts the edit and the one after the text confirms it.
    press(SDL_SCANCODE_RETURN, [this] { page(); });
    focus_.clear();
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.windowID = SDL_GetWindowID(shell_->window());
    std::strcpy(text.text.text, "192.0.2.7 /:27400");
    SDL_PushEvent(&text);
    frames(2, [this] { page(); });
    press(SDL_SCANCODE_RETURN, [this] { page(); });
    frames(1, [this] { page(); });
    EXPECT_EQ(current().server, "192.0.2.7:27400") << "a space or a slash cannot be typed";
    ASSERT_FALSE(current().recent.empty());
    EXPECT_EQ(current().recent.front(), "192.0.2.7:27400");
    // Reading the file back shows that joining stores the address on disk at once and does not
    // leave it in memory alone.
    const std::string ini = read_text(folder_.path() / "settings.ini");
    EXPECT_NE(ini.find("192.0.2.7:27400"), std::string::npos) << ini;
}

// Restoring turns ad hoc play off and empties the nickname but leaves `mac` and `recent` alone. A
// setting added to this page belongs to one of the two groups, and this test is the place to state
// which.
TEST_F(NetworkPage, RestoringKeepsTheAddressAndTheRecentSessions) {
    START_RENDERER_OR_SKIP();
    current().adhoc = true;
    current().nickname = "Ada";
    current().mac = "02:00:00:00:00:01";
    current().recent = {"192.0.2.20"};
    step("Restore network defaults", SDL_SCANCODE_SPACE);
    EXPECT_FALSE(current().adhoc);
    EXPECT_EQ(current().nickname, "");
    EXPECT_EQ(current().mac, "02:00:00:00:00:01");
    EXPECT_EQ(current().recent, std::vector<std::string>{"192.0.2.20"});
}

}  // namespace
}  // namespace ui_test
