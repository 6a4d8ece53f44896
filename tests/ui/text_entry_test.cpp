/*
 * Drives the text entry frame by frame with made-up keyboard, gamepad and click input, and checks
 * its text, cursor, selection and final answer. An entry is opened with a request and a callback,
 * each frame applies one input to the single shared state, and confirming or cancelling closes it
 * and calls the callback with the text or with nothing. Separate tests cover the character
 * filters, UTF-8 conversion and key layout underneath. Since the state, input source, shell
 * pointer and SDL hint outlive a test, the fixture resets them afterwards.
 */
#include "ui/text_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/sdl_adapter.h"
#include "tests/common/stub_shell.h"
#include "ui/layer.h"

namespace kelvane::ui {
namespace {

// A window shell that records how the entry holds and gives back the game.
class WindowShell : public test_support::StubShell {
public:
    bool has_window() override { return true; }
    void set_game_input(bool on) override { calls.push_back(on ? "input on" : "input off"); }
    void hold_frame(bool hold) override { calls.push_back(hold ? "hold" : "release"); }
    // Input and hold calls share one list so that a test can check their order relative to each
    // other.
    std::vector<std::string> calls;
};

// Every answer the entry gave, in order; "-" for nothing.
struct Answers {
    // The callback keeps a pointer to this object, which therefore has to outlive the open entry.
    // A confirmed empty text is recorded as an empty string, distinct from the "-" of a cancel.
    TextInputDone callback() {
        return [this](std::optional<std::string> text) { got.push_back(text.value_or("-")); };
    }
    std::vector<std::string> got;
};

TextInputRequest request(std::string initial, uint64_t max_length = 16,
                         std::function<bool(char32_t)> filter = {}) {
    TextInputRequest r;
    r.title = "Name";
    r.initial_text = std::move(initial);
    r.max_length = max_length;
    r.filter = std::move(filter);
    return r;
}

class TextEntry : public ::testing::Test {
protected:
    // The cancel comes while the fixture's answers still exist, because ending an open entry calls
    // its callback.
    void TearDown() override {
        cancel_text_input();
        set_text_input_source({});
        Layer::get().shell = nullptr;
        host::sdl::reset_hint("SDL_ENABLE_SCREEN_KEYBOARD");
    }

    static void frame(EntryInput input) { text_input_frame(input); }
    static EntryInput keys(std::vector<EntryKey> pressed) {
        EntryInput input;
        input.keys = std::move(pressed);
        return input;
    }
    // With confirm_south the south button (face_down) presses the selected key; without it south
    // deletes and east (face_right) presses.
    static EntryInput pad(std::vector<EntryButton> pressed, bool confirm_south = true) {
        EntryInput input;
        input.nav_armed = true;
        input.confirm_south = confirm_south;
        input.buttons = std::move(pressed);
        return input;
    }
    static std::string text() { return encode_utf8(text_input_state().text); }

    Answers answers;
};

TEST(TextEntryFilter, NameCharactersAndPrintableAscii) {
    struct Case {
        char32_t c;
        bool name;
        bool ascii;
    };
    // The name filter is the narrower one: the quote, percent sign, backslash, bar and backtick
    // are printable but refused in names. Control characters and anything beyond ASCII fail both.
    const Case cases[] = {
        {U'0', true, true},  {U'Z', true, true},  {U'z', true, true},   {U' ', true, true},
        {U'~', true, true},  {U'@', true, true},  {U'"', false, true},  {U'%', false, true},
        {U'\\', false, true}, {U'|', false, true}, {U'`', false, true},  {0x1F, false, false},
        {0x7F, false, false}, {0xE9, false, false}, {0x1F600, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name_character(c.c), c.name) << static_cast<uint32_t>(c.c);
        EXPECT_EQ(printable_ascii(c.c), c.ascii) << static_cast<uint32_t>(c.c);
    }
}

TEST(TextEntryUtf8, LenientDecodingAndStandardEncoding) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
    };
    // The last literal is split because A is a hex digit and would otherwise join the escape. Its
    // value comes from the low five bits of 0xC3, 3 << 6 = 0xC0, joined with the low six bits of
    // 'A' (0x41), 1, giving 0xC1.
    const Case cases[] = {
        {"Ab", U"Ab"},
        {"\xC3\xA9", U"\u00E9"},
        {"\xE2\x82\xAC", U"\u20AC"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\x80z", U"\x80z"},       // a stray continuation byte stands alone
        {"\xE2\x82", {0x82}},      // cut off: the bits gathered so far (0x2 << 6 | 0x02)
        {"\xC3" "A", {0xC1}},      // the follower's form is not checked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8(c.bytes), c.decoded) << c.bytes;
    }
    EXPECT_EQ(encode_utf8(U"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TextEntryLayout, RowsAndControlRow) {
    const std::vector<KeyRow> letters = keyboard_rows(false, false);
    ASSERT_EQ(letters.size(), 5u);
    EXPECT_EQ(letters[1][0].normal, U'q');
    EXPECT_EQ(letters[1][0].shifted, U'Q');
    EXPECT_EQ(letters[2][9].shifted, U'\'');
    const std::vector<KeyRow> symbols = keyboard_rows(true, false);
    EXPECT_EQ(symbols[2][8].normal, U'\\');
    EXPECT_EQ(symbols[2][9].normal, U'|');
    EXPECT_EQ(symbols[3][3].normal, U'`');
    ASSERT_EQ(letters[4].size(), 6u);
    EXPECT_EQ(letters[4][2].kind, KeyKind::space);
    EXPECT_EQ(letters[4][5].kind, KeyKind::ok);
    // The extra key takes column 4 of the control row, the place of Cancel in the six-key row. The
    // column numbers used in the tests below hold for the six-key row.
    const std::vector<KeyRow> with_screen = keyboard_rows(false, true);
    ASSERT_EQ(with_screen[4].size(), 7u);
    EXPECT_EQ(with_screen[4][4].kind, KeyKind::screen_keyboard);
}

TEST_F(TextEntry, InitialTextKeepsAcceptedCharactersUpToTheLimit) {
    // The filter runs before the limit counts: % and * are dropped and the next five characters
    // fit. Cutting to five first would leave just "abc". Characters dropped from the initial text
    // do not count as a rejection.
    open_text_input(request("a%b*cdefg", 5, name_character), answers.callback());
    EXPECT_EQ(text(), "abcde");
    EXPECT_EQ(text_input_state().cursor, 5u);
    EXPECT_EQ(text_input_state().rejected_at, 0);
}

TEST_F(TextEntry, TypingAndEditingKeys) {
    open_text_input(request("ac"), answers.callback());
    // The cursor starts behind the "c", so Left puts it between the two letters. The typing waits
    // for its own frame, so the result does not depend on whether a frame handles keys or text
    // first.
    EntryInput typed = keys({EntryKey::left});
    frame(typed);
    typed = EntryInput{};
    // The two control characters are dropped even without a filter, and they leave no rejection
    // mark.
    typed.typed = u"b\x01\x7F";
    frame(typed);
    EXPECT_EQ(text(), "abc");
    EXPECT_EQ(text_input_state().rejected_at, 0);
    // Keys apply in list order: Home and Delete turn "abc" into "bc", End and Backspace leave "b",
    // and Right at the end keeps the cursor at 1.
    frame(keys({EntryKey::home, EntryKey::del, EntryKey::end, EntryKey::backspace, EntryKey::right}));
    EXPECT_EQ(text(), "b");
    EXPECT_EQ(text_input_state().cursor, 1u);
    frame(keys({EntryKey::enter}));
    EXPECT_FALSE(text_input_open());
    EXPECT_EQ(answers.got, std::vector<std::string>{"b"});
}

TEST_F(TextEntry, NothingFitsInALimitOfZero) {
    open_text_input(request("abc", 0), answers.callback());
    EXPECT_EQ(text(), "");
    EntryInput typed;
    typed.typed = u"x";
    frame(typed);
    // A character refused for lack of room does set the rejection mark, unlike the dropped control
    // characters above.
    EXPECT_NE(text_input_state().rejected_at, 0);
    // face_up types a space, which the limit has to stop as well.
    frame(pad({EntryButton::face_up}));
    EXPECT_EQ(text(), "");
    frame(pad({EntryButton::start}));
    EXPECT_EQ(answers.got, std::vector<std::string>{""});
}

TEST_F(TextEntry, GamepadTypesTheSelectedKeyWithOneShotShiftAndCapsLock) {
    open_text_input(request(""), answers.callback());
    // Row 1, column 0 is q.
    frame(pad({EntryButton::face_left, EntryButton::face_down, EntryButton::face_down}));
    EXPECT_EQ(text(), "Qq");
    EXPECT_EQ(text_input_state().shift, 0);
    // Two Shift presses in a row lock capitals: both letters come out large and shift stays at 2.
    // Right moves from q to w.
    frame(pad({EntryButton::face_left, EntryButton::face_left, EntryButton::right, EntryButton::face_down,
               EntryButton::face_down}));
    EXPECT_EQ(text(), "QqWW");
    EXPECT_EQ(text_input_state().shift, 2);
    // Confirm on the east button: south deletes, east presses; the layout
    // switched in one frame is the one the next frame types from.
    frame(pad({EntryButton::face_down, EntryButton::back}, false));
    frame(pad({EntryButton::face_right}, false));
    // South removed the last W, and Back changed the layout while keeping the selection, so row 1,
    // column 1 now types "?".
    EXPECT_TRUE(text_input_state().symbols);
    EXPECT_EQ(text(), "QqW?");
    // shoulder_left steps the cursor back over the "?", so the space lands in front of it.
    frame(pad({EntryButton::shoulder_left, EntryButton::face_up}));
    EXPECT_EQ(text(), "QqW ?");
    // Without navigation armed the pad does nothing.
    EntryInput idle = pad({EntryButton::face_down});
    idle.nav_armed = false;
    frame(idle);
    EXPECT_EQ(text(), "QqW ?");
}

TEST_F(TextEntry, SelectionWrapsAndMovesUnderTheCentre) {
    open_text_input(request(""), answers.callback());
    struct Move {
        int32_t dx;
        int32_t dy;
        int32_t row;
        int32_t column;
    };
    // Each move starts where the one before ended, beginning at row 1, column 0, so the order of
    // the entries matters. Vertical moves look for the key under the centre of the current one,
    // not the same column number: Space in column 2 leads to column 4, and OK in column 5 leads up
    // to column 9.
    const Move moves[] = {
        {0, 1, 2, 0},   {0, 1, 3, 0},  {0, 1, 4, 0},   // down to Shift
        {1, 0, 4, 1},   {1, 0, 4, 2},                  // Space
        {0, 1, 0, 4},                                  // wraps to the digit row, under Space: 5
        {0, -1, 4, 2},                                 // and back up to Space
        {-1, 0, 4, 1},  {-1, 0, 4, 0}, {-1, 0, 4, 5},  // wraps to OK
        {0, -1, 3, 9},  {1, 0, 3, 0},
    };
    for (const Move& m : moves) {
        move_text_input_selection(m.dx, m.dy);
        EXPECT_EQ(text_input_state().selected_row, m.row) << m.dx << "," << m.dy;
        EXPECT_EQ(text_input_state().selected_column, m.column) << m.dx << "," << m.dy;
    }
}

TEST_F(TextEntry, ClickedKeysAndTheWaysOut) {
    open_text_input(request("ab"), answers.callback());
    EntryInput click;
    // The digit row starts at 1, so column 4 holds 5. A click also moves the selection to its key.
    click.clicked = KeyPosition{0, 4};
    frame(click);
    EXPECT_EQ(text(), "ab5");
    EXPECT_EQ(text_input_state().selected_row, 0);
    EXPECT_EQ(text_input_state().selected_column, 4);
    click.clicked = KeyPosition{4, 3};  // Delete
    frame(click);
    // A position outside the layout changes nothing; the "ab" confirmed by the next click shows
    // it.
    click.clicked = KeyPosition{9, 9};  // no such key
    frame(click);
    click.clicked = KeyPosition{4, 5};  // OK
    frame(click);
    open_text_input(request("cd"), answers.callback());
    click.clicked = KeyPosition{4, 4};  // Cancel
    frame(click);
    open_text_input(request("ef"), answers.callback());
    EntryInput back;
    back.back = true;
    frame(back);
    open_text_input(request("gh"), answers.callback());
    cancel_text_input();
    EXPECT_EQ(answers.got, (std::vector<std::string>{"ab", "-", "-", "-"}));
}

TEST_F(TextEntry, ANewEntryEndsTheOldOneFirst) {
    std::vector<std::string> order;
    // The first callback sees the entry already closed, so the old one has fully ended before the
    // new one opens. Both callbacks refer to the local list, so the last entry has to end inside
    // the test body.
    open_text_input(request("one"), [&](std::optional<std::string> text) {
        order.push_back("first " + text.value_or("-") + (text_input_open() ? " open" : " closed"));
    });
    open_text_input(request("two"), [&](std::optional<std::string> text) {
        order.push_back("second " + text.value_or("-"));
    });
    EXPECT_EQ(text(), "two");
    frame(keys({EntryKey::enter}));
    EXPECT_EQ(order, (std::vector<std::string>{"first - closed", "second two"}));
}

TEST_F(TextEntry, TheGameEntryNeedsAWindowAndGivesTheGameBack) {
    bool called = false;
    // A refused game entry returns false without calling the callback, so its caller gets no
    // answer to wait for.
    EXPECT_FALSE(open_game_text_input(request("x"), [&](std::optional<std::string>) { called = true; }));
    test_support::StubShell headless;
    Layer::get().shell = &headless;
    EXPECT_FALSE(open_game_text_input(request("x"), [&](std::optional<std::string>) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(text_input_open());

    WindowShell shell;
    Layer::get().shell = &shell;
    ASSERT_TRUE(open_game_text_input(request("Ren"), answers.callback()));
    EXPECT_TRUE(text_input_state().for_game);
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"hold", "input off"}));
    frame(keys({EntryKey::enter}));
    // The game is given back in reverse order: input returns before the held frame is released.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"hold", "input off", "input on", "release"}));
    EXPECT_EQ(answers.got, std::vector<std::string>{"Ren"});
}

TEST_F(TextEntry, WithoutAnInterfaceTheNextFrameConfirms) {
    open_text_input(request("Ren"), answers.callback());
    // With no input source nobody could type or confirm, so the frame accepts the initial text
    // rather than leaving the caller waiting.
    text_input_frame();
    EXPECT_FALSE(text_input_open());
    EXPECT_EQ(answers.got, std::vector<std::string>{"Ren"});

    open_text_input(request("Ren"), answers.callback());
    // Once a source is set, the same call takes its input from there and the entry stays open.
    set_text_input_source([] {
        EntryInput input;
        input.typed = u"a";
        return input;
    });
    text_input_frame();
    EXPECT_EQ(text(), "Rena");
    EXPECT_TRUE(text_input_open());
}

TEST_F(TextEntry, TheScreenKeyboardHintComesBack) {
    host::sdl::set_hint("SDL_ENABLE_SCREEN_KEYBOARD", "1");
    open_text_input(request(""), answers.callback());
    EXPECT_EQ(text_input_state().saved_hint, "1");
    cancel_text_input();
    EXPECT_EQ(host::sdl::hint("SDL_ENABLE_SCREEN_KEYBOARD"), std::optional<std::string>("1"));
    // A hint that was unset before the entry has to come back as unset, not as some default value.
    host::sdl::reset_hint("SDL_ENABLE_SCREEN_KEYBOARD");
    open_text_input(request(""), answers.callback());
    cancel_text_input();
    EXPECT_EQ(host::sdl::hint("SDL_ENABLE_SCREEN_KEYBOARD"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::ui
