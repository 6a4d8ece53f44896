/*
 * Checks how the input script's text turns into SDL events. Typed text is cut into pieces that fit
 * one event; the driver tests put a script in the environment, attach it, advance it tick by tick
 * and take the pushed events off SDL's queue after each tick. The environment has to be set before
 * attach, and the driver's process-wide state is reset around each driver test. Captured output
 * covers the steps that push no event.
 */
#include "ui/script.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>

#include "host/window_input.h"
#include "tests/common/scoped_process_state.h"

namespace ui_test {
namespace {

using kelvane::ui::script::split_text;

TEST(ScriptText, SplitsOnCodePointsWithinTheEventsSize) {
    const std::string ascii(40, 'a');
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "\xC3\xA9";  // U+00E9
        return s;
    }();
    const std::string kana = [] {
        std::string s;
        for (int i = 0; i < 11; ++i) s += "\xE3\x81\x82";  // U+3042
        return s;
    }();
    // An SDL 2 text event holds 32 bytes with the closing zero, so a piece carries at most 31.
    // Cuts fall between code points: 15 two-byte letters make 30 bytes, and a sixteenth would need
    // 32. In the last case 1 + 4 + 25 bytes make 30, so the closing four-byte character moves
    // whole to the next piece.
    struct Case {
        std::string text;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {3}},
        {std::string(31, 'x'), {31}},
        {ascii, {31, 9}},
        {accented, {30, 10}},
        {kana, {30, 3}},
        {"a\xF0\x9F\x98\x80" + std::string(25, 'b') + "\xF0\x9F\x98\x80", {30, 4}},
    };
    // Right sizes alone would not show lost or reordered bytes, so the joined text is compared
    // too.
    for (const Case& c : cases) {
        const std::vector<std::string> pieces = split_text(c.text);
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string& piece : pieces) {
            sizes.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(sizes, c.sizes) << c.text;
        EXPECT_EQ(joined, c.text);
    }
}


// The driver's events read back from SDL's queue, tick by tick; no window
// is needed to push and take them.
class ScriptDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        kelvane::ui::script::reset_for_tests();
    }
    void TearDown() override {
        kelvane::ui::script::reset_for_tests();
        SDL_Quit();
    }
    // The events of each tick, by tick number from 1.
    std::map<int, std::vector<SDL_Event>> run(int ticks) {
        // Tick numbers restart at 1 with each call, so they match the script's frames when a test
        // calls this once after attach. A tick without events gets no entry until a test indexes
        // it, which then yields an empty vector.
        std::map<int, std::vector<SDL_Event>> events;
        for (int tick = 1; tick <= ticks; ++tick) {
            kelvane::ui::script::tick();
            SDL_PumpEvents();
            SDL_Event event;
            while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
                events[tick].push_back(event);
            }
        }
        return events;
    }
    test_support::ScopedEnv environment_;
};

TEST_F(ScriptDriver, StepsBecomeEventsAndHoldsEndOnTheirFrames) {
    const std::string long_text(40, 't');
    environment_.set("VESK_INPUT_LIVE", std::nullopt);
    // A hold ends on its start plus its length: Escape goes down at 10 and up at 12, the click
    // goes down at 10 and up at 14. An unknown button, key or action prints a line and pushes
    // nothing.
    environment_.set("VESK_INPUT_SCRIPT",
                     "10: key Escape 2;10: click right;10: click 3;11: mouse 5 -3;12: text " + long_text +
                         ";13: mouse x;13: key NoSuchKey;14: wave");
    test_support::Captured out(std::cout);
    kelvane::ui::script::attach();
    kelvane::ui::script::attach();  // once per process
    auto events = run(15);

    ASSERT_EQ(events[10].size(), 2u);
    EXPECT_EQ(events[10][0].type, SDL_KEYDOWN);
    EXPECT_EQ(events[10][0].key.keysym.sym, SDLK_ESCAPE);
    EXPECT_EQ(events[10][1].type, SDL_MOUSEBUTTONDOWN);
    EXPECT_EQ(events[10][1].button.button, SDL_BUTTON_RIGHT);
    EXPECT_EQ(events[10][1].button.which, kelvane::host::kScriptMouseId);

    ASSERT_EQ(events[11].size(), 1u);
    EXPECT_EQ(events[11][0].type, SDL_MOUSEMOTION);
    EXPECT_EQ(events[11][0].motion.xrel, 5);
    EXPECT_EQ(events[11][0].motion.yrel, -3);
    EXPECT_EQ(events[11][0].motion.which, kelvane::host::kScriptMouseId);

    // The release that falls due comes ahead of the tick's own step; the 40 bytes of text then
    // arrive as 31 and 9.
    ASSERT_EQ(events[12].size(), 3u);
    EXPECT_EQ(events[12][0].type, SDL_KEYUP) << "Escape held 2 frames";
    EXPECT_EQ(events[12][1].type, SDL_TEXTINPUT);
    EXPECT_EQ(std::string(events[12][1].text.text) + events[12][2].text.text, long_text);
    EXPECT_EQ(std::strlen(events[12][1].text.text), 31u);

    ASSERT_EQ(events[13].size(), 1u);
    EXPECT_EQ(events[13][0].motion.xrel, 0) << "an unreadable number is 0";
    ASSERT_EQ(events[14].size(), 1u);
    EXPECT_EQ(events[14][0].type, SDL_MOUSEBUTTONUP) << "a click holds 4 frames";
    EXPECT_TRUE(events[15].empty());

    const std::string printed = out.str();
    EXPECT_NE(printed.find("[script] frame 10: key Escape 2\n"), std::string::npos);
    EXPECT_NE(printed.find("[script] unknown mouse button 3\n"), std::string::npos);
    EXPECT_NE(printed.find("[script] unknown key NoSuchKey\n"), std::string::npos);
    EXPECT_NE(printed.find("[script] unknown action wave\n"), std::string::npos);
}

TEST_F(ScriptDriver, PadStepsWithoutAVirtualGamepadAndDropsOfNothing) {
    environment_.set("VESK_INPUT_LIVE", std::nullopt);
    // The second path exists on Linux but is a device, so existence alone does not make a path
    // droppable.
    environment_.set("VESK_INPUT_SCRIPT", "1: drop /no/such/file.iso;1: drop /dev/null;2: quit");
    test_support::Captured out(std::cout);
    kelvane::ui::script::attach();
    auto events = run(2);
    EXPECT_TRUE(events[1].empty()) << "only an existing regular file or folder is dropped";
    ASSERT_EQ(events[2].size(), 1u);
    EXPECT_EQ(events[2][0].type, SDL_QUIT);
    EXPECT_NE(out.str().find("[script] drop needs an existing file or folder: /no/such/file.iso\n"), std::string::npos);
    EXPECT_NE(out.str().find("[script] drop needs an existing file or folder: /dev/null\n"), std::string::npos);
}

}  // namespace
}  // namespace ui_test
