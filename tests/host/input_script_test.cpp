/*
 * Checks the text side of input scripts: parsing a step, loading steps from the environment,
 * polling a live file that grows during the run, and the helpers for counts, save answers and
 * dropped files. The loading tests share a Steps value, whose queue stays ordered by frame and
 * whose live fields remember how far the file has been read. load() marks the end of an existing
 * live file, and read_live() later takes the complete lines added since, counting their frames
 * from the base it is given. No step is carried out here, so queued steps pile up from poll to
 * poll. Messages are compared as well, which is why std::cout is captured around the calls.
 */
#include "host/input_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace kelvane::host::script {
namespace {

using test_support::Captured;
using test_support::ScopedEnv;

TEST(InputScriptStep, Parse) {
    struct Case {
        const char* line;
        bool parses;
        uint64_t frame;
        const char* verb;
        const char* args;
    };
    // The number is added to the base of 1000, so 120 becomes 1120 and -5 becomes 995. Reading it
    // is lenient: it stops at the first character that does not fit, so 12abc is 12 and x is 0.
    // The colon is what makes a line a step. Spaces and tabs are trimmed at the ends, but only a
    // space separates the verb from its arguments.
    const Case cases[] = {
        {"120: pad start", true, 1120, "pad", "start"},
        {"600:quit", true, 1600, "quit", ""},
        {" \t30:\t pad   a+b 10 \t", true, 1030, "pad", "a+b 10"},
        {"x: quit", true, 1000, "quit", ""},
        {"-5: quit", true, 1000 - 5, "quit", ""},
        {"  7 : shot title", true, 1007, "shot", "title"},
        {"12abc: save newest", true, 1012, "save", "newest"},
        {"1: pad\ta", true, 1001, "pad\ta", ""},  // a tab does not end the verb
        {"5: quit\r", true, 1005, "quit\r", ""},
        {"", false, 0, "", ""},
        {"  \t ", false, 0, "", ""},
        {"pad start", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        // Filled with marker values to show that a line that does not parse leaves the verb as it
        // was.
        Step step{99, "kept", "kept"};
        EXPECT_EQ(parse_step(c.line, 1000, step), c.parses) << c.line;
        if (c.parses) {
            EXPECT_EQ(step.frame, c.frame) << c.line;
            EXPECT_EQ(step.verb, c.verb) << c.line;
            EXPECT_EQ(step.args, c.args) << c.line;
        } else {
            EXPECT_EQ(step.verb, "kept");
        }
    }
}

TEST(InputScriptStep, CountSuffix) {
    struct Case {
        const char* text;
        const char* name;
        uint64_t frames;
    };
    // The text is split at its last space, and only if plain digits follow; otherwise the whole
    // text is the name and the default of 4 applies. So "a  3" keeps one space in its name, "a -3"
    // and "x 5y" stay whole, and a lone "12" is a name. A count of 0 is raised to 1.
    const Case cases[] = {{"a+b 10", "a+b", 10}, {"a b", "a b", 4},     {"Return 0", "Return", 1},
                          {"a", "a", 4},         {"a  3", "a ", 3},     {"", "", 4},
                          {"x 5y", "x 5y", 4},   {"a -3", "a -3", 4},   {"12", "12", 4}};
    for (const Case& c : cases) {
        const auto [name, frames] = name_and_frames(c.text, 4);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(frames, c.frames) << c.text;
    }
    EXPECT_EQ(trim(" \t a b \t"), "a b");
    EXPECT_EQ(trim("\na\n"), "\na\n");  // only spaces and tabs
    EXPECT_TRUE(mouse_step("click"));
    EXPECT_FALSE(mouse_step("Mouse"));
}

class InputScriptLoad : public ::testing::Test {
protected:
    InputScriptLoad() {
        // Both variables start unset, so a test sees only the input it sets itself.
        environment_.set("VESK_INPUT_SCRIPT", std::nullopt).set("VESK_INPUT_LIVE", std::nullopt);
    }

    std::string live_path() const { return (folder_ / "live.txt").string(); }
    void append(const std::string& text) {
        // Binary mode keeps the byte count equal to the text's length, which the offset checks
        // rely on. The stream closes on return, so the next poll sees everything.
        std::ofstream file(live_path(), std::ios::binary | std::ios::app);
        file << text;
    }
    // Renders the queue in its stored order as "frame verb", so one comparison covers both sorting
    // and content.
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const Step& step : steps_.queue) {
            out.push_back(std::to_string(step.frame) + " " + step.verb);
        }
        return out;
    }

    test_support::TempFolder folder_{"vesk-script"};
    ScopedEnv environment_;
    Steps steps_;
};

TEST_F(InputScriptLoad, InlineSteps) {
    struct Case {
        const char* script;
        std::vector<std::string> steps;
        bool wants_pad;
        bool wants_mouse;
    };
    // Steps are sorted by frame, and those on the same frame keep their written order, as key,
    // mouse and text on 5 show. Pieces that are empty or have no colon are skipped and left out of
    // the printed count. pad and axis ask for a pad, mouse and click for a mouse.
    const Case cases[] = {
        {"120: pad start; 400: shot title;600:quit", {"120 pad", "400 shot", "600 quit"}, true, false},
        {"50: quit;10: pad a", {"10 pad", "50 quit"}, true, false},
        {"5: key A;5: mouse 1 2;5: text hi;", {"5 key", "5 mouse", "5 text"}, false, true},
        {"3: axis leftx 1;;nonsense;2: click left", {"2 click", "3 axis"}, true, true},
        {"", {}, false, false},
    };
    for (const Case& c : cases) {
        // Scoped to one pass, so the variable is unset again for the check after the loop.
        ScopedEnv variables;
        variables.set("VESK_INPUT_SCRIPT", c.script);
        steps_ = Steps{};
        // Both flags start true to show that load() clears them when no step needs the device.
        bool wants_pad = true;
        bool wants_mouse = true;
        Captured out(std::cout);
        load(steps_, wants_pad, wants_mouse);
        EXPECT_EQ(verbs(), c.steps) << c.script;
        EXPECT_EQ(wants_pad, c.wants_pad) << c.script;
        EXPECT_EQ(wants_mouse, c.wants_mouse) << c.script;
        EXPECT_EQ(out.str(), "[script] " + std::to_string(c.steps.size()) + " steps\n");
    }
    // Without the variable nothing is loaded or printed.
    steps_ = Steps{};
    bool wants_pad = true;
    bool wants_mouse = true;
    Captured out(std::cout);
    load(steps_, wants_pad, wants_mouse);
    EXPECT_TRUE(steps_.queue.empty());
    EXPECT_FALSE(wants_pad);
    EXPECT_EQ(out.str(), "");
}

TEST_F(InputScriptLoad, LiveFileTakesOnlyNewCompleteLines) {
    append("0: quit\n");  // already there when the run starts: never run
    environment_.set("VESK_INPUT_LIVE", live_path());
    bool wants_pad = false;
    bool wants_mouse = false;
    {
        Captured out(std::cout);
        load(steps_, wants_pad, wants_mouse);
        EXPECT_EQ(out.str(), "[script] reading live input from " + live_path() + "\n");
    }
    // A live file may bring any step later, so both devices are wanted from the start.
    EXPECT_TRUE(wants_pad);
    EXPECT_TRUE(wants_mouse);
    // The 8 bytes of "0: quit" and its newline are already counted as read.
    EXPECT_EQ(steps_.live_offset, 8u);

    struct Poll {
        const char* appended;  // nullptr: the file is replaced by `replacement`
        const char* replacement;
        uint64_t base;
        std::vector<std::string> queue;  // after the poll
    };
    // A line belongs to the poll that sees its newline: the shot begun at base 20 is queued as 30
    // + 0. The line without a colon is dropped, and later steps are sorted in among the waiting
    // ones, so 41 comes before 43. When the file has become shorter than the stored offset,
    // reading starts again at its beginning.
    const Poll polls[] = {
        {"", nullptr, 10, {}},
        {"0: shot now", nullptr, 20, {}},  // no newline yet
        {"\n5: pad a\r\nbad line\n", nullptr, 30, {"30 shot", "35 pad"}},
        {"3: quit\n1: save free\n", nullptr, 40, {"30 shot", "35 pad", "41 save", "43 quit"}},
        {nullptr, "2: quit\n", 50, {"30 shot", "35 pad", "41 save", "43 quit", "52 quit"}},  // shorter file
    };
    for (const Poll& poll : polls) {
        if (poll.appended != nullptr) {
            append(poll.appended);
        } else {
            std::ofstream(live_path(), std::ios::binary | std::ios::trunc) << poll.replacement;
        }
        read_live(steps_, poll.base);
        EXPECT_EQ(verbs(), poll.queue) << poll.base;
    }
    EXPECT_EQ(steps_.queue[1].args, "a\r");  // a carriage return stays with the last word
}

// Binary bytes appended to the live file are no steps: each such line is
// refused with one short line, the first few only, and nothing is queued. A
// long text step is announced to a line's worth.
TEST_F(InputScriptLoad, BinaryLiveLinesAreRefusedWithOneShortLineEach) {
    // Set directly instead of through load(), so the offset stays at 0 and the whole file is read.
    steps_.live_path = live_path();
    std::string binary;
    for (int line = 0; line < 30; ++line) {
        // The prefix alone would parse as a step for frame 7, so it is the bytes after it that
        // must cause the refusal.
        binary += "7:";
        for (int i = 0; i < 3000; ++i) {
            // Steps of 7 run through all 256 byte values several times in 3000 bytes. The newline
            // value is replaced by 0, so each pass of the outer loop makes exactly one line.
            binary += static_cast<char>((line * 31 + i * 7) % 256 == '\n' ? 0 : (line * 31 + i * 7) % 256);
        }
        binary += '\n';
    }
    append(binary);
    std::string printed;
    {
        Captured out(std::cout);
        read_live(steps_, 0);
        printed = out.str();
    }
    EXPECT_TRUE(steps_.queue.empty());
    // Every refused line is counted, including those that are no longer reported.
    EXPECT_EQ(steps_.live_refused, 30u);
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The extra line is the closing notice that further refusals are silent.
    ASSERT_EQ(lines.size(), kReportedRefusedLines + 1) << printed.substr(0, 500);
    for (size_t i = 0; i < kReportedRefusedLines; ++i) {
        EXPECT_TRUE(lines[i].starts_with("[script] " + live_path() + ": a line that is not text is skipped: 7:"))
            << lines[i];
        EXPECT_LT(lines[i].size(), 400u) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" more bytes)")) << lines[i];
    }
    EXPECT_EQ(lines.back(), "[script] " + live_path() + ": further lines that are not text are skipped without a word");

    // A text step of any length is announced, cut.
    append("9: " + std::string(5000, 'w') + "\n");
    read_live(steps_, 0);
    ASSERT_EQ(steps_.queue.size(), 1u);
    Captured out(std::cout);
    announce_step(9, steps_.queue.front());
    EXPECT_EQ(out.str(), "[script] frame 9: " + std::string(200, 'w') + "... (4800 more bytes)\n");
}

// A FIFO named as the live input would hold the emulation at every poll
// until something wrote to it: it is refused at once, with a line at the
// start.
TEST_F(InputScriptLoad, ALiveInputThatIsAFifoIsRefusedAtOnce) {
    const test_support::Fifo fifo(folder_ / "live.fifo");
    environment_.set("VESK_INPUT_LIVE", fifo.path().string());
    std::string printed;
    // Opening a FIFO for reading normally waits for a writer, so both the load and a later poll
    // are run inside the timed call.
    EXPECT_TRUE(fifo.returns_promptly([&] {
        bool wants_pad = false;
        bool wants_mouse = false;
        Captured out(std::cout);
        load(steps_, wants_pad, wants_mouse);
        read_live(steps_, 10);
        printed = out.str();
    }));
    EXPECT_TRUE(steps_.queue.empty());
    EXPECT_NE(printed.find("[script] cannot read live input from " + fifo.path().string() +
                           ": it is not a regular file (a FIFO, a device or a socket)\n"),
              std::string::npos)
        << printed;
}

TEST_F(InputScriptLoad, LiveFileWithoutNewlineCannotGrowWithoutBound) {
    steps_.live_path = live_path();
    // Ten bytes over the limit and no newline, so the line can neither be completed nor kept
    // waiting.
    append(std::string(kLongestLiveLine + 10, 'x'));
    {
        Captured out(std::cout);
        read_live(steps_, 0);
        EXPECT_NE(out.str().find("[script] " + live_path() + ": a line longer than"), std::string::npos)
            << out.str();
    }
    // The bytes read so far are given up and the offset moves past them, but the line has not
    // ended yet. This flag carries that over to the next poll.
    EXPECT_TRUE(steps_.live_skipping);
    const uint64_t skipped_to = steps_.live_offset;
    EXPECT_GT(skipped_to, kLongestLiveLine);
    // The y bytes still belong to the overlong line and are dropped silently up to its newline.
    // Reading resumes after it, so the quit lands on 100 + 7.
    append(std::string(1000, 'y') + "\n7: quit\n");
    {
        Captured out(std::cout);
        read_live(steps_, 100);
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(verbs(), std::vector<std::string>{"107 quit"});
    EXPECT_FALSE(steps_.live_skipping);

    // A missing file is simply not read.
    std::filesystem::remove(live_path());
    read_live(steps_, 200);
    EXPECT_EQ(steps_.queue.size(), 1u);
}

TEST(InputScriptSaveAnswers, FirstInFirstOut) {
    // The queue outlives a single test, so it is emptied before the order is checked.
    while (take_save_answer()) {
    }
    push_save_answer("newest");
    push_save_answer("2");
    EXPECT_EQ(take_save_answer(), "newest");
    EXPECT_EQ(take_save_answer(), "2");
    EXPECT_EQ(take_save_answer(), std::nullopt);
}

}  // namespace
}  // namespace kelvane::host::script

namespace kelvane::host::script {
namespace {

TEST(InputScriptDrop, OnlyAnExistingRegularFileIsDropped) {
    test_support::TempFolder folder;
    const std::filesystem::path file = folder.path() / "pack.zip";
    // The temporary stream closes at once, leaving a regular file of one byte.
    std::ofstream(file) << "x";
    struct Case {
        std::string args;
        bool dropped;
    };
    // A folder, a missing path and an empty argument are each refused, and each refusal must print
    // a line.
    const Case cases[] = {
        {file.string(), true},
        {folder.path().string(), false},
        {(folder.path() / "missing.zip").string(), false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::optional<std::string> path;
        std::string said;
        {
            // The block ends the capture before the expectations run, so their own output is not
            // swallowed.
            test_support::Captured out(std::cout);
            path = drop_path(c.args);
            said = out.str();
        }
        EXPECT_EQ(path.has_value(), c.dropped) << c.args;
        if (c.dropped) {
            EXPECT_EQ(*path, c.args);
            EXPECT_EQ(said, "");
        } else {
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(said.rfind("[script] ", 0), 0u) << said;
        }
    }
}

}  // namespace
}  // namespace kelvane::host::script
