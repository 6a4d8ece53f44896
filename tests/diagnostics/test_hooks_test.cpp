// The test switches: in VeskNative runs of race_hooks, a stand-in race whose
// seed and random functions and their call sites sit at the game's
// addresses, and in the process on a runtime whose guest memory the test
// fills, for the cases a run cannot reach.
#include "diagnostics/test_hooks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/allegrex_context.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "output_search.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/kernel/kernel_fixture.h"
#include "tests/program/window_run.h"

namespace {

namespace fs = std::filesystem;
using diagnostics_test::count_of;
using diagnostics_test::has;
using program_test::ProgramResult;
using program_test::RunSetup;
using program_test::TempFolder;
using test_support::Captured;
using test_support::ScopedEnv;

// SetUp unsets each of these before an in-process test, so a variable left in the developer's
// shell cannot turn a hook on and change the expected output.
constexpr const char* kSwitches[] = {
    "VESK_TEST_RACE_CLOCK", "VESK_TEST_UNLOCK_ALL", "VESK_TEST_NO_DAMAGE", "VESK_TRACE_CALLS",
    "VESK_TRACE_RAND",      "VESK_WATCH_WORDS",     "VESK_WATCH_RAND",     "VESK_WATCH_SHIP",
    "VESK_WATCH_GRID",      "VESK_VFPU_DOT",
};

// The report words of race_hooks.c, in the order the runs watch them.
const std::string kReportWords =
    "0x08A20000,0x08A20008,0x08A2000C,0x08A20010,0x08A20014,0x08A20018,0x08A2001C,0x08A20020,0x08A20024,"
    "0x08A20028,0x08A2002C,0x08A20030,0x08A20034,0x08A20038,0x08A2003C";
// Indexes into Flip::words that hold when the run watches kReportWords in its order: kRegs is 3,
// so the ten register words are 3 to 12, from 0x08A20010 to 0x08A20034. A run that watches other
// addresses must not use them.
enum Word { kTime, kGpi, kSeed, kRegs };  // kRegs: ten words, two random calls of five

struct Flip {
    uint64_t t = 0;
    std::vector<uint32_t> words;
};

// Reads the words lines of a run back into a map keyed by flip number. A line that departs from
// the format is passed over and shows up as a missing flip, and a second line for the same flip
// would append its words to the first, which the tests' size checks catch.
std::map<uint64_t, Flip> watched_words(const std::string& out) {
    std::map<uint64_t, Flip> flips;
    // Group 3 takes the whole list of words: a repeated capture group keeps just its last
    // repetition, so the inner group does not capture and the list is split afterwards.
    const std::regex line(R"(\[vesk\] words frame (\d+) t=(\d+):((?: 0x[0-9A-F]{8})*)\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        Flip& flip = flips[std::stoull((*it)[1])];
        flip.t = std::stoull((*it)[2]);
        std::istringstream words((*it)[3].str());
        std::string word;
        while (words >> word) {
            flip.words.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
        }
    }
    return flips;
}

class TestHooksRun : public ::testing::Test {
protected:
    ProgramResult run(std::map<std::string, std::string> env) {
        // A second run in the same test finds the game folder of the first and uses it again, so
        // the two runs differ in their switches and not in the game.
        const fs::path game =
            fs::exists(temp / "game") ? temp / "game" : program_test::kit_game_folder(temp, "race_hooks");
        fs::create_directories(temp / "scratch");
        RunSetup s;
        s.data_dir = temp / "data";
        s.env = std::move(env);
        const ProgramResult r = program_test::run_program({game.string()}, s, temp / "scratch");
        EXPECT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
        return r;
    }

    fs::path race_clock(const std::string& text) {
        const fs::path path = temp / "race_clock.txt";
        program_test::write_file(path, text);
        return path;
    }

    TempFolder temp{"vesk-test-hooks"};
};

// The numbers are in three bases on purpose: 0x1234 is hexadecimal, 22136 is decimal for 0x5678,
// and the leading zero of the last frame line makes it octal. Three frame lines give two answers,
// since the first is the origin the others are measured from.
const std::string kReference =
    "# the reference run\n"
    "team 0x1234\n"
    "race 22136\n"
    "frame 1000000\n"
    "frame 1016000\n"
    "frame 01000000000\n"
    "unlocked 1\n";

TEST_F(TestHooksRun, TheRaceClockPinsTheSeedsReplaysTheFrameTimesAndUnlocks) {
    // 01000000000 is octal for 134217728: the second answer comes that far
    // past the first frame time.
    const fs::path file = race_clock(kReference);
    // The call list holds one import that is bound, one that is not, and one entry without a
    // colon. The second must be reported and the third passed over in silence.
    const ProgramResult r = run({{"VESK_TEST_RACE_CLOCK", file.string()},
                                 {"VESK_WATCH_WORDS", kReportWords},
                                 {"VESK_TRACE_CALLS", "ThreadManForUser:82BC5777,nope:1,no colon"}});
    EXPECT_TRUE(has(r.out, "[vesk] TEST SWITCH: race clock (VESK_TEST_RACE_CLOCK=" + file.string() +
                               ": the AI team pick's seed 0x00001234, the race's seed 0x00005678, 2 frame times; "
                               "a scorecard instrument, never for play)\n"));
    EXPECT_TRUE(has(r.out, "[vesk] VESK_TEST_RACE_CLOCK: unlocked 1 (the reference's route), so sceKernelGetGPI "
                           "returns 1\n"));
    EXPECT_TRUE(has(r.out, "[vesk] TEST SWITCH: unlock all (VESK_TEST_UNLOCK_ALL=1: "));
    EXPECT_TRUE(has(r.out, "[vesk] TRACE_CALLS: nothing bound for nope:1\n"));
    EXPECT_FALSE(has(r.out, "no colon"));
    // The address of the call decides which pinned value replaces the game's seed: this site gets
    // the team line's, the one at 0x08860150 the race line's.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\[vesk\] srand from 0x0880E160 t=\d+ seed 0x0000AAAA pinned to 0x00001234\n)")));
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\[vesk\] srand from 0x08860150 t=\d+ seed 0x0000BBBB pinned to 0x00005678\n)")));
    EXPECT_EQ(count_of(r.out, "[vesk] frame times replayed from here: 2 answers\n"), 1u);

    const std::map<uint64_t, Flip> flips = watched_words(r.out);
    // An ASSERT, because the at() calls below would throw on a missing flip and hide the real
    // failure.
    ASSERT_EQ(flips.size(), 34u);
    for (const auto& [n, flip] : flips) {
        ASSERT_EQ(flip.words.size(), 15u);
        EXPECT_EQ(flip.words[kGpi], 1u) << "flip " << n;
    }
    // Shows that the pinned seed reached the game's own state, not just the log line.
    EXPECT_EQ(flips.at(2).words[kSeed], 0x5678u);
    // Before the race's seed the answer is the clock; the base is the last
    // answer before it, frame 2's.
    EXPECT_EQ(flips.at(1).words[kTime], flips.at(1).t);
    const uint64_t base = flips.at(2).words[kTime];
    EXPECT_EQ(base, flips.at(2).t);
    // 1016000 - 1000000 = 16000 past the base. The report words are 32 bits wide and t is 64, so
    // the expected sums are cut to 32 bits in the same way.
    EXPECT_EQ(flips.at(3).words[kTime], static_cast<uint32_t>(base + 16000));
    // That is base + 133217728. Were the file's line read as decimal, the answer would be base +
    // 999000000.
    EXPECT_EQ(flips.at(4).words[kTime], static_cast<uint32_t>(base + 134217728 - 1000000));
    // Run out: the last answer moved on by the clock.
    const std::regex ran_out(R"(\[vesk\] frame times: the replay ran out at t=(\d+); the port's own from here\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, ran_out));
    EXPECT_EQ(std::stoull(m[1]), flips.at(5).t);
    EXPECT_EQ(count_of(r.out, "the replay ran out"), 1u);
    // From flip 5 each answer is the one before plus the clock's own step: if t grows by 16000, so
    // does the answer. Flip 5 starts from the replay's last answer, so the game's time does not
    // jump back when the replay ends.
    for (uint64_t n = 5; n <= 34; ++n) {
        EXPECT_EQ(flips.at(n).words[kTime],
                  static_cast<uint32_t>(flips.at(n - 1).words[kTime] + flips.at(n).t - flips.at(n - 1).t))
            << "flip " << n;
    }
    // The traced call logs what the game got.
    const std::regex call(R"(\[call\] ThreadManForUser:82BC5777 a0=[0-9a-f]+ a1=[0-9a-f]+ a2=[0-9a-f]+ a3=[0-9a-f]+ v0=([0-9a-f]+) t=(\d+)\n)");
    std::vector<uint32_t> answers;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), call), end; it != end; ++it) {
        answers.push_back(static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    }
    // One traced call per flip is what lets answers[n - 1] be paired with flip n below: the vector
    // counts from 0, the flips from 1.
    ASSERT_EQ(answers.size(), 34u);
    for (uint64_t n = 1; n <= 34; ++n) {
        EXPECT_EQ(answers[n - 1], flips.at(n).words[kTime]) << "flip " << n;
    }
}

// The counting copy leaves every register as the game's own function does,
// and lists its callers per flip.
TEST_F(TestHooksRun, TheCountingRandomFunctionActsAsTheGamesOwn) {
    // Both runs pin the same race seed, so they draw the same numbers and any difference in the
    // register words comes from the counting copy.
    const fs::path file = race_clock("race 0x5678\n");
    const ProgramResult own = run({{"VESK_TEST_RACE_CLOCK", file.string()}, {"VESK_WATCH_WORDS", kReportWords}});
    const ProgramResult counted = run({{"VESK_TEST_RACE_CLOCK", file.string()},
                                       {"VESK_WATCH_WORDS", kReportWords},
                                       {"VESK_TRACE_RAND", "1"}});
    const std::map<uint64_t, Flip> a = watched_words(own.out);
    const std::map<uint64_t, Flip> b = watched_words(counted.out);
    ASSERT_EQ(a.size(), 34u);
    ASSERT_EQ(b.size(), 34u);
    // Stops at 32 because from flip 33 the random state lies outside RAM, where the copy no longer
    // works on the real seed.
    for (uint64_t n = 1; n <= 32; ++n) {
        for (int w = kRegs; w < kRegs + 10; ++w) {
            EXPECT_EQ(a.at(n).words[w], b.at(n).words[w]) << "flip " << n << " word " << w;
        }
    }
    EXPECT_FALSE(has(counted.out, "[vesk] rand calls frame 1:"));
    for (uint64_t n = 2; n <= 34; ++n) {
        // Flips 33 and 34 are included: a call is counted even when its seed is skipped.
        EXPECT_TRUE(has(counted.out, "[vesk] rand calls frame " + std::to_string(n) + ": 0x08860218*2\n")) << n;
    }
    EXPECT_FALSE(has(own.out, "rand calls"));
    // Frame 33 points the state past the end of RAM: the seed hook skips it,
    // saying so once, and the run goes on.
    EXPECT_EQ(count_of(counted.err, "[vesk] test hooks: the random seed at 0x0A000018 lies outside guest memory; "
                                    "skipped\n"),
              1u)
        << counted.err;
}

TEST_F(TestHooksRun, TheWatchesFollowTheShipsTheGridTheSeedAndRefillTheShield) {
    const fs::path file = race_clock("race 0x5678\n");
    // The first and last watched addresses are the player object's words at offsets 60 and 248,
    // the latter its shield. The middle one is refused, so each flip carries two words, not three.
    const ProgramResult r = run({{"VESK_TEST_RACE_CLOCK", file.string()},
                                 {"VESK_WATCH_WORDS", "0x08A1003C,0x0C000000,0x08A100F8"},
                                 {"VESK_WATCH_SHIP", "1"},
                                 {"VESK_WATCH_GRID", "yes"},
                                 {"VESK_WATCH_RAND", "1"},
                                 {"VESK_TEST_NO_DAMAGE", "1"}});
    EXPECT_TRUE(has(r.out, "[vesk] TEST SWITCH: no damage (VESK_TEST_NO_DAMAGE=1: "));
    // The decoy below the player is an AI ship.
    EXPECT_TRUE(has(r.out, "[vesk] ship frame 1 player object 0x08A10000 index 3\n"));
    EXPECT_EQ(count_of(r.err, "[vesk] VESK_WATCH_WORDS: 0x0C000000 lies outside guest memory; left out\n"), 1u);
    const std::map<uint64_t, Flip> flips = watched_words(r.out);
    ASSERT_EQ(flips.size(), 34u);
    EXPECT_EQ(flips.at(1).words, (std::vector<uint32_t>{0x08AC259Cu, std::bit_cast<uint32_t>(10.0f)}));
    // Refilled from the ship's maximum at the end of flip 1.
    EXPECT_EQ(flips.at(2).words, (std::vector<uint32_t>{0x08AC259Cu, std::bit_cast<uint32_t>(100.0f)}));
    // The speed follows from the velocity: length 1.0 times 3.6 gives 3.600, and 2.0 gives 7.200
    // in the next line. The shield still reads 10 here because the refill comes after the report.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] ship frame 1 t=\d+ clock=7\.250 pos=1\.000,2\.000,3\.000 vel=1\.000,0\.000,0\.000 kmh=3\.600 dist=100\.500 lap=2 shield=10\.000\n)")));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] ship frame 2 t=\d+ clock=7\.250 pos=1\.000,2\.000,3\.000 vel=2\.000,0\.000,0\.000 kmh=7\.200 dist=100\.500 lap=2 shield=100\.000\n)")));
    // All eight at the first flip, then only the ship that moves.
    EXPECT_EQ(count_of(r.out, "[vesk] grid frame 1 k="), 8u);
    EXPECT_TRUE(has(r.out, "[vesk] grid frame 1 k=5 clock=7.250 pos=1.000,2.000,3.000 vel=0.000,0.000,0.000 "
                           "dist=100.500 lap=2\n"));
    EXPECT_EQ(count_of(r.out, "[vesk] grid frame 2 k="), 1u);
    EXPECT_TRUE(has(r.out, "[vesk] grid frame 2 k=3 "));
    // Flip 4 loses the player; the search waits 30 flips, and the grid,
    // having forgotten its lines, prints all eight again.
    for (int n = 4; n < 31; ++n) {
        EXPECT_FALSE(has(r.out, "[vesk] grid frame " + std::to_string(n) + " ")) << n;
    }
    // The second find comes 30 flips after the first, at 1 + 30 = 31, and not 30 flips after the
    // loss at flip 4.
    EXPECT_TRUE(has(r.out, "[vesk] ship frame 31 player object 0x08A10000 index 3\n"));
    EXPECT_EQ(count_of(r.out, "[vesk] grid frame 31 k="), 8u);
    // The seed changes every flip (the game draws two numbers); the clock is
    // the race clock's float.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] rand frame 1 t=\d+ state=0x[0-9A-F]{8} clock=13\.000 \(0x41500000\)\n)")));
    EXPECT_EQ(count_of(r.out, "[vesk] rand frame "), 33u);  // none at 33, whose state is past RAM
    // Frame 33 points the ship tuning past RAM, frame 34 the race clock.
    EXPECT_EQ(count_of(r.err, "[vesk] test hooks: the ship tuning at 0x0A000064 lies outside guest memory; "
                              "skipped\n"),
              1u)
        << r.err;
    // A race clock that cannot be read is printed as 0, and the line still appears because the
    // state has changed.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] rand frame 34 t=\d+ state=0x[0-9A-F]{8} clock=0\.000 \(0x00000000\)\n)")));
    EXPECT_EQ(count_of(r.err, "[vesk] test hooks: the race clock at 0x0A000034 lies outside guest memory; "
                              "skipped\n"),
              1u);
}

// --- in the process ---

class TestHooks : public kernel_test::KernelTest {
protected:
    // The hooks and the dot mode are state of the whole process, so both are put back to their
    // defaults here and again in TearDown. Otherwise one test's switches would carry over into the
    // next.
    void SetUp() override {
        KernelTest::SetUp();
        for (const char* name : kSwitches) {
            env.set(name, std::nullopt);
        }
        kernel_test::add_builtin_nids(r());
        registrar = std::make_unique<kelvane::HleRegistrar>(r());
        kelvane::test_hooks::reset_for_tests();
        ambrel::AllegrexContext::vfpu_dot_mode() = 0;
    }
    void TearDown() override {
        kelvane::test_hooks::reset_for_tests();
        ambrel::AllegrexContext::vfpu_dot_mode() = 0;
        KernelTest::TearDown();
    }

    // Installs the hooks and returns what they printed to standard output. It also sets
    // unlock_all, so a test must call this before it looks at that member.
    std::string install() {
        Captured out(std::cout);
        unlock_all = kelvane::test_hooks::install(*registrar).unlock_all;
        return out.str();
    }

    // Returns the standard output of this one flip. Messages on standard error are not in it and
    // need a capture of their own.
    std::string flip(uint64_t n) {
        Captured out(std::cout);
        kelvane::test_hooks::flip(r(), n);
        return out.str();
    }

    ScopedEnv env;
    std::unique_ptr<kelvane::HleRegistrar> registrar;
    bool unlock_all = false;
    TempFolder temp{"vesk-test-hooks"};
};

// Goes through files that yield nothing to pin or replay, and compares the whole output, so any
// further line, such as a switch announcement, fails the test.
TEST_F(TestHooks, RaceClockFilesThatHoldTooLittleAreIgnored) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: no such file
        std::string line;
        // The dot mode expected after install: 1 once the file could be read, even if its content
        // is then ignored, and 0 when it could not.
        uint8_t dot_mode;
        bool fifo = false;  // a FIFO is read at once as unreadable, never waited on
    };
    const Case cases[] = {
        {"comments only", "# team 0x1\n  # race 2\n", " holds no seed and no frame times; ignored\n", 1},
        {"one frame time", "frame 100\nwords without\n", " holds no seed and no frame times; ignored\n", 1},
        {"unreadable", std::nullopt, ": cannot read it; ignored\n", 0},
        {"a FIFO", std::nullopt, ": cannot read it; ignored\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvane::test_hooks::reset_for_tests();
        ambrel::AllegrexContext::vfpu_dot_mode() = 0;
        const fs::path path = temp / "clock.txt";
        // The cases share one path, so the file of the case before must go: the unreadable case
        // needs nothing there, and the FIFO is made at the same place.
        fs::remove(path);
        if (c.text) {
            program_test::write_file(path, *c.text);
        }
        env.set("VESK_TEST_RACE_CLOCK", path.string());
        std::string out;
        if (c.fifo) {
            const test_support::Fifo fifo(path);
            EXPECT_TRUE(fifo.returns_promptly([&] { out = install(); }));
        } else {
            out = install();
        }
        EXPECT_EQ(out, "[vesk] VESK_TEST_RACE_CLOCK=" + path.string() + c.line);
        EXPECT_EQ(ambrel::AllegrexContext::vfpu_dot_mode(), c.dot_mode);
        EXPECT_FALSE(unlock_all);
    }
}

// The first character decides, so "01" is off although its value is one. An empty value counts as
// off too.
TEST_F(TestHooks, UnlockAllIsOnWhenItsVariableDoesNotStartWithZero) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : {Case{"1", true}, Case{"yes", true}, Case{"0", false}, Case{"01", false}, Case{"", false}}) {
        SCOPED_TRACE(c.value);
        kelvane::test_hooks::reset_for_tests();
        env.set("VESK_TEST_UNLOCK_ALL", c.value);
        const std::string out = install();
        EXPECT_EQ(unlock_all, c.on);
        EXPECT_EQ(has(out, "TEST SWITCH: unlock all"), c.on);
    }
}

TEST_F(TestHooks, TheVfpuDotSwitchChoosesTheModeAtTheFirstFlip) {
    struct Case {
        std::optional<std::string> value;
        uint8_t before;
        uint8_t after;
    };
    // The first two cases start from the opposite mode, so the change is visible. Unset and empty
    // start from 1, so a hook that wrote a default of 0 would be caught.
    const Case cases[] = {{"fused", 0, 1}, {"psp", 1, 0}, {std::nullopt, 1, 1}, {"", 1, 1}};
    for (const Case& c : cases) {
        kelvane::test_hooks::reset_for_tests();
        env.set("VESK_VFPU_DOT", c.value);
        ambrel::AllegrexContext::vfpu_dot_mode() = c.before;
        flip(1);
        EXPECT_EQ(ambrel::AllegrexContext::vfpu_dot_mode(), c.after) << c.value.value_or("(unset)");
    }
}

TEST_F(TestHooks, TheRandWatchPrintsOnChangeOrEveryFlipWithTwo) {
    ambrel::GuestMemory& m = r().memory;
    m.store32(0x08AB1A6C, 0x08A00000);
    // The state word lies 88 bytes past the address the game's pointer holds, here at 0x08A00058.
    // It stays the same for all three flips, so "1" prints one line and "2" prints three.
    m.store32(0x08A00000 + 88, 0x1234);
    for (const auto& [value, lines] : {std::pair{"1", 1u}, {"2", 3u}}) {
        // Makes the hooks forget the state they last printed and the old value of the variable, so
        // the second round starts afresh.
        kelvane::test_hooks::reset_for_tests();
        env.set("VESK_WATCH_RAND", value);
        std::string out;
        for (uint64_t n = 1; n <= 3; ++n) {
            out += flip(n);
        }
        EXPECT_EQ(count_of(out, "[vesk] rand frame "), lines) << value << "\n" << out;
        EXPECT_TRUE(has(out, "[vesk] rand frame 1 t=0 state=0x00001234 clock=0.000 (0x00000000)\n")) << out;
    }
}

TEST_F(TestHooks, AShieldMaximumThatIsNotPositiveAndFiniteIsNotStored) {
    ambrel::GuestMemory& m = r().memory;
    constexpr uint32_t kPlayer = 0x08A10000;
    // Builds the least the hook needs to find the player and its maximum: the word at 60 that
    // marks the object, then the pointer at 200 to a block whose pointer at 116 leads to the
    // tuning, with the maximum at 132.
    m.store32(kPlayer + 60, 0x08AC259C);
    m.store32(kPlayer + 200, 0x08A11000);
    m.store32(0x08A11000 + 116, 0x08A12000);
    env.set("VESK_TEST_NO_DAMAGE", "1");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float maximum;
        float shield_after;
    };
    uint64_t n = 0;
    // NaN needs a case of its own: every ordered comparison with it is false, so a test such as
    // maximum <= 0 would let it through.
    for (const Case& c : {Case{50.0f, 50.0f}, Case{0.0f, 5.0f}, Case{-1.0f, 5.0f}, Case{inf, 5.0f}, Case{nan, 5.0f}}) {
        // Put back to 5 for each case, since the first one raises it to 50.
        m.store32(kPlayer + 248, std::bit_cast<uint32_t>(5.0f));
        m.store32(0x08A12000 + 132, std::bit_cast<uint32_t>(c.maximum));
        flip(++n);
        EXPECT_EQ(std::bit_cast<float>(m.load32(kPlayer + 248)), c.shield_after) << c.maximum;
    }
}

// The counting copy reads and stores the seed through a pointer the game
// keeps: past the end of RAM it skips both, says so once, and still leaves
// the registers as the game's function would have with a seed of 0.
TEST_F(TestHooks, TheCountingCopySkipsASeedPastTheEndOfRam) {
    ambrel::GuestMemory& m = r().memory;
    // The pointer itself is inside RAM, but 88 bytes on is 0x0A000018, past the end at 0x0A000000.
    m.store32(0x08AB1A6C, 0x09FFFFC0);
    env.set("VESK_TRACE_RAND", "1");
    // The copy is put in place by the first flip, so this must come before the calls or they would
    // not be counted.
    flip(1);
    ambrel::AllegrexContext& c = call_from(0x08860218);
    std::string err;
    {
        Captured captured(std::cerr);
        ASSERT_TRUE(r().invoke_isolated_aot(0x088E0568, c));
        ASSERT_TRUE(r().invoke_isolated_aot(0x088E0568, c));
        err = captured.str();
    }
    EXPECT_EQ(c.pc, 0x08860218u);
    // a0 keeps the game's pointer, not the address of the seed. With a seed of 0, a2 is 0 and the
    // result in v0 is just the 12345 that a1 holds.
    EXPECT_EQ(c.gpr[kernel_test::kA0], 0x09FFFFC0u);
    EXPECT_EQ(c.gpr[kernel_test::kA1], 12345u);
    EXPECT_EQ(c.gpr[kernel_test::kA2], 0u);
    EXPECT_EQ(c.gpr[kernel_test::kV0], 12345u);
    EXPECT_EQ(flip(2), "[vesk] rand calls frame 2: 0x08860218*2\n");
}

}  // namespace
